// A service's mustache template and a partial beside it, rendered for each level the way the
// library renders them: from text and from a file. Both ways agree, a failed render leaves the
// previous output file alone, and the output stays within its bound.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include <qelmtls/paths.hpp>

#include "mustache_render.hpp"
#include "support/fuzz_root.hpp"

namespace {

using fuzzroot::check;

const char* const LEVEL_KEYS[] = {"mozilla_modern", "mozilla_intermediate", "mozilla_old"};
const char PREVIOUS_OUTPUT[] = "previous output\n";

std::string templates_dir() { return fuzzroot::work_dir() + "/templates"; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzroot::reset();
    std::filesystem::create_directories(templates_dir());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    Json::Value level;
    level[LEVEL_KEYS[input.ConsumeIntegralInRange<int>(0, 2)]] = true;
    std::vector<Json::Value> context{level};
    const std::string partial = input.ConsumeRandomLengthString(size);
    const std::string text = input.ConsumeRemainingBytesAsString();

    const std::string dir = templates_dir();
    const std::string template_path = dir + "/service.mustache";
    const std::string output_path = std::string(qelmtls::CONFIG_DIR) + "service.conf";
    fuzzroot::write_file(dir + "/p", partial);
    fuzzroot::write_file(dir + "/service.mustache", text);
    fuzzroot::write_file(output_path, PREVIOUS_OUTPUT);

    std::string from_text;
    const bool text_rendered = QELM::RenderMustacheText(text, context, dir, from_text);
    const bool file_rendered = QELM::RenderMustacheToFile(template_path, context, output_path);
    check(text_rendered == file_rendered, "text and file rendering agree on success");
    const std::string written = fuzzroot::read_file(output_path);
    if (file_rendered)
        check(written == from_text, "the file holds what the text rendering gave");
    else
        check(written == PREVIOUS_OUTPUT, "a failed render leaves the previous output");
    check(from_text.size() <= (16u << 20), "the output stays within its bound");
    return 0;
}
