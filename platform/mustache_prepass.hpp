// The pass that makes kainjow render by the mustache standard, run over every template and partial
// before kainjow parses it.
#ifndef QELM_PLATFORM_MUSTACHE_PREPASS_HPP
#define QELM_PLATFORM_MUSTACHE_PREPASS_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <deque>
#include <vector>

namespace QELM::mustache {

// Sections and partial inclusions nest at most this deep, counted together: a template that
// includes itself fails here instead of overflowing the stack of the service that renders it.
constexpr int MAX_NESTING = 64;

// The longest text prepare_template takes: a place in it fits the 31 bits a Run::Item keeps.
constexpr std::size_t MAX_TEXT_SIZE = 0x7fffffff;

// Where a prepared template includes a partial: the partial's lines take indent, and the partial's
// own sections and partials nest below level.
struct PartialRef {
    std::string name;
    std::string indent;
    int level;
};

// The name a prepared template gives a partial inclusion in place of the one it was written with:
// digits only.
using PartialNamer = std::function<std::string(const PartialRef&)>;

// What prepared templates refer to outside the text kainjow parses. kainjow makes an object of
// some 140 bytes for every line ending, every blank and every tag it reads, so the prepared text
// holds nothing but the tags of sections and partials: each stretch between them, plain text and
// variables alike, is one tag "{{+N}}" that stands for runs[N], which the renderer writes itself.
// A section tag "{{#N}}", "{{^N}}", "{{/N}}" stands for the name sections[N], and "{{>*N}}" for
// the prepared text texts[N] (a section's body, or a part of a long text) as a partial. One table
// serves a whole rendering, the template and every partial it loads, so the numbers never clash.
struct RefTable {
    // A piece of a run: text (the bytes at..at+size of the run's text), or with the top bit of
    // size set, a variable whose name is those bytes less that bit.
    struct Item {
        std::uint32_t at;
        std::uint32_t size;
        static constexpr std::uint32_t NAME = 0x80000000;
        bool is_name() const { return (size & NAME) != 0; }
        std::uint32_t length() const { return size & ~NAME; }
    };
    struct Run {
        const std::string* text;  // the template or partial text the items are places of
        std::size_t first;        // items[first, end)
        std::size_t end;
    };
    struct Name {
        const std::string* text;
        std::uint32_t at;
        std::uint32_t size;
        std::string_view view() const { return std::string_view(*text).substr(at, size); }
    };
    // Deques: a large template's table grows block by block, never copied whole to grow.
    std::deque<Item> items;
    std::deque<Run> runs;
    std::deque<Name> sections;
    std::deque<std::string> texts;

    std::string_view view(const Run& run, const Item& item) const {
        return std::string_view(*run.text).substr(item.at, item.length());
    }
};

// The template rewritten for kainjow, its sections and partials nesting below base, every partial
// renamed by name_partial, its text and variables entered in table; false with errno set when it
// cannot be (EINVAL for a syntax error or a partial name that is no plain file name, ELOOP for
// nesting deeper than MAX_NESTING, EFBIG for a text over MAX_TEXT_SIZE). text must stay where it
// is, unchanged, for as long as table is used: the runs point into it.
// syntax_line: the 1-based line of a syntax error, else left alone.
bool prepare_template(const std::string& text, int base, const PartialNamer& name_partial,
                      RefTable& table, std::string& prepared, int& syntax_line);

}  // namespace QELM::mustache

#endif
