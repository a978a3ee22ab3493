// Rendering one large template (render_service_text, which writes nothing) beside reading its
// text, the bare work the rendering wraps: the peak heap per byte of template shows what parsing
// costs, for the kinds of text that once cost most (a line ending, a tag, a blank each made
// kainjow an object of some 140 bytes, and a section a copy of its text besides).
#include <qelmtls/api_provider.hpp>
#include <qelmtls/outcomes.hpp>
#include <qelmtls/paths.hpp>

#include "bench_root.hpp"
#include "cases.hpp"
#include "direct_ops.hpp"
#include "paired_cases.hpp"

namespace bench {
namespace {

struct TemplateKind {
    const char* operation;
    const char* unit;  // repeated to fill the template
    // One call's peak heap per byte of template, at most: the text read (1), the output, and the
    // table: an item of 8 bytes for each 5-byte tag; for a section, its body and its name.
    double heap_per_byte_target;
    // Library / floor time, at most. Reading the text is a copy; a parse visits every byte and
    // builds the table, some 50 to 100 times the time, and kainjow parses each section's body
    // again as it renders it.
    double time_target;
};

const TemplateKind KINDS[] = {
    {"parse_newlines", "\n", 3, 150},
    {"parse_tags", "{{a}}", 4, 150},
    {"parse_plain_text", "ssl_ciphers HIGH:!aNULL:!MD5; ", 3, 150},
    {"parse_sections", "{{#mozilla_modern}}{{a}}{{/mozilla_modern}}\n", 6, 350},
};

// Up to the renderer's cap on a template (4 MiB).
const int SIZES_KIB[] = {1024, 2048, 4096};

std::string large_template_path() { return template_path() + ".large"; }

std::string template_text(const TemplateKind& kind, int kib) {
    const std::string unit = kind.unit;
    const std::string::size_type size = static_cast<std::string::size_type>(kib) << 10;
    std::string text;
    text.reserve(size);
    while (text.size() + unit.size() <= size) text += unit;
    return text + std::string(size - text.size(), 'x');
}

// One service whose descriptor names a large template of the kind.
std::function<void()> service_with_large_template(const TemplateKind& kind, int kib) {
    return [&kind, kib] {
        clear_library_files();
        write_plain(qelmtls::DATASTORE_PATH, direct::json_text(stored_services_document(1)));
        Json::Value descriptor(Json::objectValue);
        descriptor["service"] = stored_service_name(0);
        descriptor["display-name"] = "Stored service 0";
        descriptor["mustache-path"] = large_template_path();
        write_plain(qelmtls::descriptor_path(stored_service_name(0)),
                    direct::json_text(descriptor));
        write_plain(large_template_path(), template_text(kind, kib));
        flush_to_disk();
    };
}

bool library_render() {
    std::string text;
    qelmtls::RenderOutcome outcome;
    return qelmtls::APIProvider().render_service_text(stored_service_name(0), text, outcome) == 0;
}

bool direct_read() {
    std::string text;
    return direct::read_file(large_template_path(), text);
}

}  // namespace

void register_template_parse_cases() {
    for (const TemplateKind& kind : KINDS)
        for (int kib : SIZES_KIB) {
            PairPlan plan{kind.operation, kib, "KiB", kind.time_target, 3, 9};
            plan.heap_per_byte_target = kind.heap_per_byte_target;
            register_pair(plan, {service_with_large_template(kind, kib), nullptr, library_render,
                                 direct_read});
        }
}

}  // namespace bench
