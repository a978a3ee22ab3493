#include "mustache_render.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <kainjow/mustache.hpp>

#include "atomic_file.hpp"
#include "loaded_templates.hpp"
#include "mustache_prepass.hpp"
#include "template_directory.hpp"
#include "trusted_file.hpp"

// The rendering: templates and partials prepared by the pre-pass (mustache_prepass.cpp), the
// partials they include read on demand into a book, values looked up in the JSON context stack as
// the mustache rules say, and the output bounded and kept free of the section marks.

namespace QELM {
namespace {

using Data = kainjow::mustache::data;
using mustache::MAX_NESTING;
using mustache::PartialRef;

constexpr std::string::size_type npos = std::string::npos;

// A template that multiplies its output through partials must not exhaust the service's memory.
constexpr std::string::size_type MAX_OUTPUT = 16 << 20;
// Nor its time: a few partials that each include the next twice expand exponentially, and kainjow
// parses a partial's text again at every inclusion. Every inclusion is counted, and the text of
// every included partial counts towards the output.
constexpr long MAX_PARTIAL_EXPANSIONS = 100000;

// ---- Partials ----

// A prepared template names a partial by its index in the book, in decimal: every partial tag is
// rewritten so, so kainjow never looks up a name the template wrote.
std::string ref_name(std::size_t index) { return std::to_string(index); }

bool ref_index(const std::string& name, std::size_t& index) {
    if (name.empty() || name.size() > 18) return false;
    index = 0;
    for (char digit : name) {
        if (digit < '0' || digit > '9') return false;
        index = index * 10 + static_cast<std::size_t>(digit - '0');
    }
    return true;
}

// The size of text with indent before each of its lines, counted before it is made: a partial of
// many short lines with a long indentation grows many times over.
std::size_t indented_size(const std::string& text, const std::string& indent) {
    if (text.empty()) return 0;
    const auto lines = 1 + std::count(text.begin(), text.end() - 1, '\n');
    return text.size() + static_cast<std::size_t>(lines) * indent.size();
}

// The mustache rule for a standalone partial: each of its lines takes the tag's indentation.
std::string indented(const std::string& text, const std::string& indent) {
    if (indent.empty()) return text;
    std::string out;
    out.reserve(indented_size(text, indent));
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        if (i == 0 || text[i - 1] == '\n') out += indent;
        out += text[i];
    }
    return out;
}

std::string join_path(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// Why a read of path failed: the trust rule said no, or the read did.
RenderFailure read_failure(const TrustFailure& why, int error, const std::string& path) {
    RenderFailure failure{error == EFBIG ? RenderFailure::Stage::limit : RenderFailure::Stage::read,
                          error, path, 0};
    if (IsDistrust(why)) {
        failure.stage = RenderFailure::Stage::untrusted;
        failure.trust = why;
    }
    return failure;
}

class PartialBook {
public:
    explicit PartialBook(TemplateDirectory& directory) : directory_(&directory) {}

    // The template prepared for kainjow, its partials entered in this book and its text and
    // variables in the table (see mustache::prepare_template).
    bool prepare(const std::string& text, int base, std::string& prepared, int& syntax_line) {
        return mustache::prepare_template(
            text, base, [this](const PartialRef& ref) { return add(ref); }, table_, prepared,
            syntax_line);
    }

    // What the prepared template and partials refer to.
    const mustache::RefTable& table() const { return table_; }

    // The prepared partial, or nullptr for a partial that does not exist and on failure.
    const Data* include(const std::string& name) {
        std::size_t index = 0;
        if (error_ != 0 || !ref_index(name, index) || index >= refs_.size()) return nullptr;
        const PartialRef ref = refs_[index];  // loading adds to refs_
        const int base = ref.level + 1;
        if (base > MAX_NESTING) {
            error_ = ELOOP;
            failure_ = RenderFailure{RenderFailure::Stage::limit, ELOOP, ref.name, 0};
            return nullptr;
        }
        if (++expansions_ > MAX_PARTIAL_EXPANSIONS) {
            error_ = E2BIG;
            failure_ = RenderFailure{RenderFailure::Stage::limit, E2BIG, ref.name, 0};
            return nullptr;
        }
        const auto key = std::make_tuple(ref.name, ref.indent, base);
        auto found = loaded_.find(key);
        if (found == loaded_.end()) found = loaded_.emplace(key, load(ref, base)).first;
        included_bytes_ += found->second.size;
        if (included_bytes_ > MAX_OUTPUT) {
            error_ = EFBIG;
            if (failure_.stage == RenderFailure::Stage::none)
                failure_ = RenderFailure{RenderFailure::Stage::limit, EFBIG, ref.name, 0};
            return nullptr;
        }
        return found->second.data.get();
    }

    // errno of the first failure, or 0.
    int error() const { return error_; }
    // What failed, where the book knows it; stage none when it does not.
    const RenderFailure& failure() const { return failure_; }

private:
    struct Loaded {
        std::unique_ptr<const std::string> text;  // where the table's runs point: never moves
        std::unique_ptr<Data> data;
        std::string::size_type size;
    };

    // The name that stands for ref in a prepared template.
    std::string add(const PartialRef& ref) {
        refs_.push_back(ref);
        return ref_name(refs_.size() - 1);
    }

    // A partial's file as this rendering first read it, or why it could not be read.
    struct Read {
        bool read = false;
        int error = 0;
        TrustFailure why;
        std::string text;
    };

    // A partial included at several depths or indentations is one file: it is checked by the
    // trust rule and read once for the whole rendering, and every inclusion sees the same text.
    const Read& read_once(const std::string& name) {
        auto found = reads_.find(name);
        if (found != reads_.end()) {
            errno = found->second.error;
            return found->second;
        }
        Read read;
        // A link could copy any file root may read into a file others may read.
        read.read = directory_->read(name, FinalLink::refuse, read.text, read.why);
        read.error = read.read ? 0 : errno;
        const Read& kept = reads_.emplace(name, std::move(read)).first->second;
        errno = kept.error;
        return kept;
    }

    Loaded load(const PartialRef& ref, int base) {
        const std::string path = join_path(directory_->path(), ref.name);
        const Read& read = read_once(ref.name);
        if (!read.read) {
            // The mustache rules render a partial that does not exist as nothing.
            if (read.error != ENOENT) {
                error_ = read.error;
                failure_ = read_failure(read.why, read.error, path);
            }
            return Loaded{};
        }
        return prepare_partial(ref, base, path, read.text);
    }

    // The partial's text, read from path, indented and prepared; within the bounds on the size
    // of one partial and of all partials read for this rendering.
    Loaded prepare_partial(const PartialRef& ref, int base, const std::string& path,
                           const std::string& text) {
        const std::size_t size = indented_size(text, ref.indent);
        partial_bytes_ += size;
        if (text.size() > MAX_TEMPLATE_SIZE || partial_bytes_ > MAX_PARTIALS_SIZE) {
            error_ = EFBIG;
            failure_ = RenderFailure{RenderFailure::Stage::limit, EFBIG, path, 0};
            return Loaded{};
        }
        auto kept = std::make_unique<const std::string>(indented(text, ref.indent));
        std::string prepared;
        int syntax_line = 0;
        if (!prepare(*kept, base, prepared, syntax_line)) {
            error_ = errno;
            if (failure_.stage == RenderFailure::Stage::none)
                failure_ = RenderFailure{syntax_line > 0 ? RenderFailure::Stage::syntax
                                                         : RenderFailure::Stage::limit,
                                         errno, path, syntax_line};
            return Loaded{};
        }
        return Loaded{std::move(kept), std::make_unique<Data>(prepared), size};
    }

    TemplateDirectory* directory_;
    std::vector<PartialRef> refs_;
    mustache::RefTable table_;
    std::map<std::tuple<std::string, std::string, int>, Loaded> loaded_;
    std::map<std::string, Read> reads_;
    long expansions_ = 0;
    std::string::size_type included_bytes_ = 0;
    std::size_t partial_bytes_ = 0;
    int error_ = 0;
    RenderFailure failure_;
};

// ---- Values ----

std::string number_text(const Json::Value& value) {
    if (value.type() == Json::intValue) return std::to_string(value.asLargestInt());
    if (value.type() == Json::uintValue) return std::to_string(value.asLargestUInt());
    // The shortest text that reads back as the same double: 1.5 gives "1.5", 100.0 gives "100".
    char buffer[32];
    const std::to_chars_result result =
        std::to_chars(buffer, buffer + sizeof buffer, value.asDouble());
    return std::string(buffer, result.ptr);
}

Data to_data(const Json::Value& value) {
    switch (value.type()) {
        case Json::booleanValue: return Data(value.asBool());
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue: return Data(number_text(value));
        case Json::stringValue: return Data(value.asString());
        case Json::arrayValue: {
            Data list(Data::type::list);
            for (const Json::Value& item : value) list.push_back(to_data(item));
            return list;
        }
        case Json::objectValue: {
            Data object;
            for (auto member = value.begin(); member != value.end(); ++member)
                object.set(member.name(), to_data(*member));
            return object;
        }
        default: return Data(false);  // null: false in a section, nothing in text
    }
}

// ---- Rendering ----

struct OutputTooLarge {};

// The rendered text, bounded; NUL bytes, which never belong in a configuration file, stay out.
class Output {
public:
    void append(std::string_view piece) {
        if (text_.size() + piece.size() > MAX_OUTPUT) throw OutputTooLarge();
        // The runs between NULs, whole: most pieces hold none at all.
        for (std::string_view::size_type start = 0; start < piece.size();) {
            std::string_view::size_type nul = piece.find('\0', start);
            if (nul == npos) nul = piece.size();
            text_.append(piece, start, nul - start);
            start = nul + 1;
        }
    }
    // Where kainjow writes: it has no text of its own to write (see mustache::RefTable), but
    // what it would write goes the same way.
    Output& operator<<(const std::string& piece) {
        append(piece);
        return *this;
    }
    std::string& text() { return text_; }

private:
    std::string text_;
};

// kainjow's own context looks a dotted name up whole in each layer; mustache looks its first
// part up from the top of the stack and the rest only inside what that found. The names kainjow
// asks for are those of a prepared template: a section's by its number in the table, and "+N" for
// the run of text and variables N, which is written here, in its place, and found as nothing.
// Partials are the book's, and the parts of prepared texts (see mustache::RefTable).
class LayerContext final : public kainjow::mustache::basic_context<std::string> {
public:
    LayerContext(const std::vector<Data>& layers, PartialBook& book, Output& out)
        : book_(&book), out_(&out),
          part_(kainjow::mustache::partial([this] { return book_->table().texts[part_index_]; })) {
        for (const Data& layer : layers) stack_.push_back(&layer);
    }

    void push(const Data* data) override { stack_.push_back(data); }
    void pop() override { stack_.pop_back(); }

    const Data* get(const std::string& name) const override {
        const mustache::RefTable& table = book_->table();
        std::size_t index = 0;
        if (!name.empty() && name[0] == '+') {
            if (ref_index(name.substr(1), index) && index < table.runs.size())
                write_run(table, table.runs[index]);
            return nullptr;
        }
        if (!ref_index(name, index) || index >= table.sections.size()) return nullptr;
        return find(table.sections[index].view());
    }

    // "*N": a part of a prepared text, which kainjow takes from part_ at once (a copy).
    const Data* get_partial(const std::string& name) const override {
        if (name.empty() || name[0] != '*') return book_->include(name);
        if (!ref_index(name.substr(1), part_index_) || part_index_ >= book_->table().texts.size())
            return nullptr;
        return &part_;
    }

private:
    // As kainjow renders a variable: a string as it is, anything else as nothing.
    void write_run(const mustache::RefTable& table, const mustache::RefTable::Run& run) const {
        for (std::size_t i = run.first; i < run.end; ++i) {
            const mustache::RefTable::Item& item = table.items[i];
            if (!item.is_name()) {
                out_->append(table.view(run, item));
            } else if (const Data* value = find(table.view(run, item));
                       value != nullptr && value->is_string()) {
                out_->append(value->string_value());
            }
        }
    }

    const Data* find(std::string_view name) const {
        if (name == ".") return stack_.empty() ? nullptr : stack_.back();
        // A name with an empty part finds nothing, whatever the layers hold.
        if (name.empty() || name.front() == '.' || name.back() == '.' ||
            name.find("..") != std::string_view::npos)
            return nullptr;
        std::string_view::size_type dot = name.find('.');
        key_.assign(name.substr(0, dot));
        const Data* found = nullptr;
        for (auto layer = stack_.rbegin(); layer != stack_.rend() && found == nullptr; ++layer)
            found = (*layer)->get(key_);
        while (found != nullptr && dot != npos) {
            const std::string_view::size_type start = dot + 1;
            dot = name.find('.', start);
            key_.assign(name.substr(start, dot == npos ? npos : dot - start));
            found = found->get(key_);
        }
        return found;
    }

    std::vector<const Data*> stack_;  // the top layer last
    PartialBook* book_;
    Output* out_;
    mutable std::string key_;  // one part of a name, kept to spare an allocation per lookup
    mutable std::size_t part_index_ = 0;
    const Data part_;
};

// template_file names the template in failure.
bool render(const std::string& template_text, const std::vector<Json::Value>& context,
            TemplateDirectory& partial_dir, std::string& output, const std::string& template_file,
            RenderFailure& failure) {
    // Checked before any work, as every partial is (PartialBook::prepare_partial).
    if (template_text.size() > MAX_TEMPLATE_SIZE) {
        errno = EFBIG;
        failure = RenderFailure{RenderFailure::Stage::limit, EFBIG, template_file, 0};
        return false;
    }
    PartialBook book(partial_dir);
    std::string prepared;
    int syntax_line = 0;
    if (!book.prepare(template_text, 0, prepared, syntax_line)) {
        failure = RenderFailure{syntax_line > 0 ? RenderFailure::Stage::syntax
                                                : RenderFailure::Stage::limit,
                                errno, template_file, syntax_line};
        return false;
    }
    kainjow::mustache::mustache renderer(prepared);
    // Configuration files, not HTML: values go in as they are.
    renderer.set_custom_escape([](const std::string& text) { return text; });
    std::vector<Data> layers;
    for (const Json::Value& layer : context) layers.push_back(to_data(layer));
    Output out;
    LayerContext lookup(layers, book, out);
    if (renderer.is_valid()) renderer.render(lookup, out);
    if (book.error() != 0 || !renderer.is_valid()) {
        errno = book.error() != 0 ? book.error() : EINVAL;
        failure = book.failure();
        if (failure.stage == RenderFailure::Stage::none)
            failure = RenderFailure{book.error() != 0 ? RenderFailure::Stage::limit
                                                      : RenderFailure::Stage::syntax,
                                    errno, template_file, 0};
        return false;
    }
    output.swap(out.text());
    return true;
}

std::string directory_of(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool render_text(const std::string& template_text, const std::vector<Json::Value>& context,
                 TemplateDirectory& partial_dir, std::string& output,
                 const std::string& template_file, RenderFailure& failure) {
    try {
        return render(template_text, context, partial_dir, output, template_file, failure);
    } catch (const OutputTooLarge&) {
        errno = EFBIG;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    } catch (...) {
        errno = EINVAL;
    }
    failure = RenderFailure{RenderFailure::Stage::limit, errno, template_file, 0};
    return false;
}

// The template at template_path as read now, or as templates kept it from an earlier rendering of
// the run, its directory looked at afresh; unkept owns it when templates does not keep it. nullptr
// with failure set when it cannot be read.
LoadedTemplate* loaded_template(const std::string& template_path, LoadedTemplates* templates,
                                std::unique_ptr<LoadedTemplate>& unkept, RenderFailure& failure) {
    if (templates != nullptr) {
        if (LoadedTemplate* kept = templates->find(template_path)) {
            TrustFailure why;
            if (kept->directory.restart(kept->mode, why)) return kept;
            // Read afresh below, and refused or not as any first read is.
            templates->drop(template_path);
        }
    }
    const std::string::size_type slash = template_path.rfind('/');
    const std::string name = slash == npos ? template_path : template_path.substr(slash + 1);
    unkept = std::make_unique<LoadedTemplate>(directory_of(template_path));
    TrustFailure why;
    if (!unkept->directory.read(name, FinalLink::follow, unkept->text, why)) {
        failure = read_failure(why, errno, template_path);
        return nullptr;
    }
    unkept->mode = unkept->directory.mode();
    LoadedTemplate* kept = templates != nullptr ? templates->keep(template_path, unkept) : nullptr;
    return kept != nullptr ? kept : unkept.get();
}

bool render_file(const std::string& template_path, const std::vector<Json::Value>& context,
                 std::string& output, mode_t& mode, RenderFailure& failure,
                 LoadedTemplates* templates = nullptr) {
    std::unique_ptr<LoadedTemplate> unkept;
    LoadedTemplate* loaded = loaded_template(template_path, templates, unkept, failure);
    if (loaded == nullptr) return false;
    if (!render_text(loaded->text, context, loaded->directory, output, template_path, failure))
        return false;
    // The template and every partial read for it.
    mode = loaded->directory.mode();
    return true;
}

}  // namespace

bool RenderMustacheText(const std::string& template_text, const std::vector<Json::Value>& context,
                        const std::string& partial_dir, std::string& output) {
    RenderFailure failure;
    TemplateDirectory directory(partial_dir);
    return render_text(template_text, context, directory, output, std::string(), failure);
}

bool RenderMustacheToFile(const std::string& template_path, std::vector<Json::Value>& context,
                          const std::string& output_path) {
    RenderFailure failure;
    return RenderMustacheToFile(template_path, context, output_path, failure);
}

bool RenderMustacheToFile(const std::string& template_path, std::vector<Json::Value>& context,
                          const std::string& output_path, RenderFailure& failure) {
    try {
        std::string output;
        mode_t read_mode = 0;
        if (!render_file(template_path, context, output, read_mode, failure)) return false;
        // The output holds what the template and its partials hold: no one who may not read one
        // of them reads it.
        if (WriteFileAtomic(output_path, output, FileMode{read_mode & 0644, false})) return true;
        failure = RenderFailure{RenderFailure::Stage::write, errno, output_path, 0};
    } catch (...) {
        errno = ENOMEM;  // only allocations throw here
        failure = RenderFailure{RenderFailure::Stage::limit, ENOMEM, template_path, 0};
    }
    return false;
}

bool RenderMustacheFileToText(const std::string& template_path,
                              const std::vector<Json::Value>& context, std::string& output,
                              RenderFailure& failure) {
    return RenderMustacheFileToText(template_path, context, output, failure, nullptr);
}

bool RenderMustacheFileToText(const std::string& template_path,
                              const std::vector<Json::Value>& context, std::string& output,
                              RenderFailure& failure, LoadedTemplates* templates) {
    try {
        std::string rendered;
        mode_t template_mode = 0;
        if (!render_file(template_path, context, rendered, template_mode, failure, templates))
            return false;
        output.swap(rendered);
        return true;
    } catch (...) {
        errno = ENOMEM;
        failure = RenderFailure{RenderFailure::Stage::limit, ENOMEM, template_path, 0};
        return false;
    }
}

}  // namespace QELM
