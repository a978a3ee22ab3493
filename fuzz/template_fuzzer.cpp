// A service's mustache template and a partial beside it, rendered for each level the way the
// library renders them: from text and from a file. Both ways agree, a failed render leaves the
// previous output file alone, and the output stays within its bound.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include <qelmtls/paths.hpp>

#include "mustache_render.hpp"
#include "support/fuzz_root.hpp"
#include "walked_directories.hpp"

namespace {

using fuzzroot::check;

const char* const LEVEL_KEYS[] = {"mozilla_modern", "mozilla_intermediate", "mozilla_old"};
const char PREVIOUS_OUTPUT[] = "previous output\n";

std::string templates_dir() { return fuzzroot::work_dir() + "/templates"; }

// The directories the target writes its files into, opened once: a write by the full path would
// walk the deep scratch paths three times per input. Nothing here replaces them.
struct WrittenDirs {
    fuzzroot::Fd templates;
    fuzzroot::Fd config;
};

int open_directory(const char* path) { return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

WrittenDirs& written_dirs() {
    static WrittenDirs dirs{fuzzroot::Fd(open_directory(templates_dir().c_str())),
                            fuzzroot::Fd(open_directory(qelmtls::CONFIG_DIR))};
    return dirs;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzroot::reset();
    std::filesystem::create_directories(templates_dir());
    check(written_dirs().templates.valid() && written_dirs().config.valid(),
          "the target's directories can be kept open");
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
    const WrittenDirs& dirs = written_dirs();
    fuzzroot::write_file_at(dirs.templates.get(), "p", partial);
    fuzzroot::write_file_at(dirs.templates.get(), "service.mustache", text);
    fuzzroot::write_file_at(dirs.config.get(), "service.conf", PREVIOUS_OUTPUT);

    std::string from_text;
    bool text_rendered = false, file_rendered = false;
    {
        // The two renderings walk the same directories: the first walks them whole, the second
        // finds them held, as the renderings of one run of the library do.
        const QELM::WalkedDirectories walked;
        text_rendered = QELM::RenderMustacheText(text, context, dir, from_text);
        file_rendered = QELM::RenderMustacheToFile(template_path, context, output_path);
    }
    check(text_rendered == file_rendered, "text and file rendering agree on success");
    const std::string written = fuzzroot::read_file_at(dirs.config.get(), "service.conf");
    if (file_rendered)
        check(written == from_text, "the file holds what the text rendering gave");
    else
        check(written == PREVIOUS_OUTPUT, "a failed render leaves the previous output");
    check(from_text.size() <= (16u << 20), "the output stays within its bound");
    return 0;
}
