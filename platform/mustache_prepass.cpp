#include "mustache_prepass.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_name.hpp"

// kainjow drops a line only when it held a section tag and rendered to blanks. That keeps the
// lines of standalone comments, delimiter changes and partials, does not indent standalone
// partials, and leaves a blank line where a false section stood on lines of its own. So the
// template is read here first, with kainjow's own tag syntax, and the lines that stand alone by the
// mustache rules lose their blanks and line ending. kainjow then sees nothing but the tags of
// sections and partials (see RefTable): no text of its own to buffer by lines, and so no line of
// its own to drop.

namespace QELM::mustache {
namespace {

constexpr std::size_t npos = std::string::npos;

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// [begin, end) of text less the blanks around it, as kainjow trims a tag's contents and names.
std::pair<std::size_t, std::size_t> trimmed(const std::string& text, std::size_t begin,
                                            std::size_t end) {
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return {begin, end};
}

std::string trim(const std::string& text) {
    const auto [begin, end] = trimmed(text, 0, text.size());
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t") == npos; }

// ---- The template as kainjow reads it ----

struct Delimiters {
    std::string open = "{{";
    std::string close = "}}";
    bool are_braces() const { return open == "{{" && close == "}}"; }
};

enum class Kind { text, newline, variable, section, section_end, comment, partial, delimiters };

// A piece of the template: places in its text, so that no piece copies what it holds.
struct Piece {
    Kind kind = Kind::text;
    std::size_t begin = 0;  // as written, a tag with its delimiters
    std::size_t end = 0;
    std::size_t name_begin = 0;  // a variable's, section's or partial's name
    std::size_t name_end = 0;
    bool inverted = false;  // a section opened with "^"
};

bool is_delimiter(const std::string& text) {
    for (unsigned char c : text)
        if (c == '=' || std::isspace(c)) return false;
    return !text.empty();
}

// "=<% %>=": two delimiters apart, as kainjow splits them.
bool parse_delimiters(const std::string& contents, Delimiters& delimiters) {
    if (contents.size() < 5 || contents.back() != '=') return false;
    const std::string inner = trim(contents.substr(1, contents.size() - 2));
    const std::string::size_type space = inner.find(' ');
    if (space == npos) return false;
    Delimiters parsed{inner.substr(0, space), inner.substr(inner.find_first_not_of(' ', space))};
    if (!is_delimiter(parsed.open) || !is_delimiter(parsed.close)) return false;
    delimiters = parsed;
    return true;
}

Kind kind_of(char first, bool empty, bool triple) {
    if (triple || empty) return Kind::variable;
    switch (first) {
        case '#':
        case '^': return Kind::section;
        case '/': return Kind::section_end;
        case '!': return Kind::comment;
        case '>': return Kind::partial;
        default: return Kind::variable;
    }
}

// A partial is a file of the template's own directory, never a path to somewhere else.
bool is_partial_name(const std::string& name) {
    return IsFileName(name, DotNames::refuse);
}

// The template's pieces one by one, so that a large template never has them all at once.
class Scanner {
public:
    explicit Scanner(const std::string& text) : text_(text) {}

    // The next piece; false at the end of the text and when a tag does not close, a delimiter
    // change is bad, a partial name is no file name, or sections do not pair up (failed()).
    bool next(Piece& piece) {
        if (failed_) return false;
        if (pos_ >= text_.size()) {
            if (open_sections_.empty()) return false;
            error_at_ = open_sections_.back().at;
            failed_ = true;
            return false;
        }
        const std::string::size_type newline = newline_length();
        const bool tag = at_tag();
        piece = Piece{};
        piece.begin = pos_;
        if (newline != 0) {
            piece.kind = Kind::newline;
            pos_ += newline;
        } else if (tag) {
            error_at_ = pos_;
            next_open_ = 0;  // the tag may change the delimiters
            if (!scan_tag(piece)) {
                failed_ = true;
                return false;
            }
        } else {
            // A run of plain text ends only at a tag or a line ending.
            do skip_plain_text();
            while (pos_ < text_.size() && newline_length() == 0 && !at_tag());
        }
        piece.end = pos_;
        return true;
    }

    bool failed() const { return failed_; }

    // The 1-based line of the tag that made next fail.
    int error_line() const {
        return 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + error_at_, '\n'));
    }

private:
    struct OpenSection {
        std::string_view name;
        std::string::size_type at;
    };

    // Only a delimiter's first character or a line ending can end a run of plain text; comparing
    // the whole delimiter at every position made this scan cost half as much as kainjow's parse.
    // Each of the two is searched for once (memchr) and kept until the scan passes it; a "\r"
    // ends the run only before a "\n".
    void skip_plain_text() {
        const std::string::size_type from = pos_ + 1;
        std::string::size_type line_end = next_of('\n', from, next_newline_);
        if (line_end != npos && line_end > from && text_[line_end - 1] == '\r') --line_end;
        pos_ = std::min({next_of(delimiters_.open[0], from, next_open_), line_end, text_.size()});
    }

    // The first c at or after from; found: the last answer, searched again only once passed.
    std::string::size_type next_of(char c, std::string::size_type from,
                                   std::string::size_type& found) const {
        if (found < from) found = text_.find(c, from);
        return found;
    }

    std::string::size_type newline_length() const {
        if (text_[pos_] == '\n') return 1;
        return text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n' ? 2 : 0;
    }

    bool at_tag() const {
        return text_[pos_] == delimiters_.open[0] &&
               text_.compare(pos_, delimiters_.open.size(), delimiters_.open) == 0;
    }

    std::string_view view(std::size_t begin, std::size_t end) const {
        return std::string_view(text_).substr(begin, end - begin);
    }

    bool scan_tag(Piece& piece) {
        // As in kainjow, "{{{" opens a triple mustache only while the delimiters are braces.
        const bool triple =
            delimiters_.are_braces() && pos_ + 2 < text_.size() && text_[pos_ + 2] == '{';
        const std::string::size_type contents_start =
            pos_ + delimiters_.open.size() + (triple ? 1 : 0);
        const std::string close = triple ? "}}}" : delimiters_.close;
        const std::string::size_type close_start = text_.find(close, contents_start);
        if (close_start == npos) return false;
        pos_ = close_start + close.size();
        const auto [begin, end] = trimmed(text_, contents_start, close_start);
        const char first = begin < end ? text_[begin] : '\0';
        piece.kind = kind_of(first, begin == end, triple);
        std::tie(piece.name_begin, piece.name_end) =
            piece.kind == Kind::variable && (triple || first != '&')
                ? std::make_pair(begin, end)
                : trimmed(text_, std::min(begin + 1, end), end);
        if (first == '=') {
            piece.kind = Kind::delimiters;
            return parse_delimiters(text_.substr(begin, end - begin), delimiters_);
        }
        if (piece.kind == Kind::partial)
            return is_partial_name(
                text_.substr(piece.name_begin, piece.name_end - piece.name_begin));
        piece.inverted = first == '^';
        return pair_section(piece);
    }

    // kainjow rejects the same templates, but only by a place in the rewritten text; here the
    // line is known.
    bool pair_section(const Piece& piece) {
        const std::string_view name = view(piece.name_begin, piece.name_end);
        if (piece.kind == Kind::section) open_sections_.push_back(OpenSection{name, error_at_});
        if (piece.kind != Kind::section_end) return true;
        if (open_sections_.empty() || open_sections_.back().name != name) return false;
        open_sections_.pop_back();
        return true;
    }

    const std::string& text_;
    std::string::size_type pos_ = 0;
    std::string::size_type error_at_ = 0;
    bool failed_ = false;
    // Where skip_plain_text found the next "\n" and the next delimiter's first character (npos:
    // none); 0 before it looked, as every search starts past the first character.
    std::string::size_type next_newline_ = 0;
    std::string::size_type next_open_ = 0;
    Delimiters delimiters_;
    std::vector<OpenSection> open_sections_;
};

// ---- The text kainjow reads, and the table beside it ----

// kainjow copies the text of every section, and of every section within it, and keeps an object
// for each tag of a text while it renders it: a text of many sections, or of sections nested deep,
// cost up to 90 bytes a byte. So a section's body becomes a text of its own, included as a
// partial ("{{>*N}}": texts[N]) that kainjow parses only when it renders the section, and a text
// of more than CHUNK tags becomes the inclusion of chunks of at most CHUNK, each parsed in turn.
constexpr int CHUNK = 256;

class Emitter {
public:
    Emitter(const std::string& text, int base, const PartialNamer& name_partial, RefTable& table)
        : text_(text), base_(base), name_partial_(name_partial), table_(table),
          run_first_(table.items.size()), frames_(1) {}

    // False with errno set when sections nest too deep. indent: the blanks before a partial
    // tag that stands alone on its line.
    bool emit(const Piece& piece, std::string_view indent = {}) {
        switch (piece.kind) {
            case Kind::text:
            case Kind::newline: add_text(piece.begin, piece.end); return true;
            case Kind::variable: add_name(piece.name_begin, piece.name_end); return true;
            case Kind::section: return open_section(piece);
            case Kind::section_end: close_section(); return true;
            case Kind::partial: add_partial(piece, indent); return true;
            default: return true;  // comments and delimiter changes leave nothing
        }
    }

    // The text kainjow parses, once the template is read.
    std::string finish() {
        end_run();
        return finish_frame(frames_.back());
    }

private:
    // The text being written for the template or for one section's body.
    struct Frame {
        std::string text;
        int tags = 0;
        std::vector<std::size_t> chunks;  // texts written out already, in order
        std::size_t body = 0;             // the section's body: its place in texts
    };

    bool run_is_open() const { return table_.items.size() > run_first_; }

    void add_text(std::size_t begin, std::size_t end) {
        if (begin == end) return;
        // A line and its ending, and the lines after it, are one piece of the run.
        if (run_is_open()) {
            RefTable::Item& last = table_.items.back();
            if (!last.is_name() && last.at + last.size == begin) {
                last.size += static_cast<std::uint32_t>(end - begin);
                return;
            }
        }
        table_.items.push_back(RefTable::Item{static_cast<std::uint32_t>(begin),
                                              static_cast<std::uint32_t>(end - begin)});
    }

    void add_name(std::size_t begin, std::size_t end) {
        table_.items.push_back(RefTable::Item{
            static_cast<std::uint32_t>(begin),
            static_cast<std::uint32_t>(end - begin) | RefTable::Item::NAME});
    }

    void end_run() {
        if (!run_is_open()) return;
        table_.runs.push_back(RefTable::Run{&text_, run_first_, table_.items.size()});
        run_first_ = table_.items.size();
        write("{{+" + std::to_string(table_.runs.size() - 1) + "}}");
    }

    // One tag, or a section with its body, into the current text.
    void write(const std::string& tags) {
        Frame& frame = frames_.back();
        frame.text += tags;
        if (++frame.tags < CHUNK) return;
        frame.chunks.push_back(keep(std::move(frame.text)));
        frame.text.clear();
        frame.tags = 0;
    }

    std::size_t keep(std::string text) {
        table_.texts.push_back(std::move(text));
        return table_.texts.size() - 1;
    }

    static std::string includes(const std::vector<std::size_t>& texts, std::size_t begin,
                                std::size_t end) {
        std::string out;
        for (std::size_t i = begin; i < end; ++i) out += "{{>*" + std::to_string(texts[i]) + "}}";
        return out;
    }

    // The frame's text whole, or the inclusion of its chunks, CHUNK at a time at most.
    std::string finish_frame(Frame& frame) {
        if (frame.chunks.empty()) return std::move(frame.text);
        if (!frame.text.empty()) frame.chunks.push_back(keep(std::move(frame.text)));
        std::vector<std::size_t> chunks = std::move(frame.chunks);
        while (chunks.size() > static_cast<std::size_t>(CHUNK)) {
            std::vector<std::size_t> grouped;
            for (std::size_t begin = 0; begin < chunks.size(); begin += CHUNK)
                grouped.push_back(
                    keep(includes(chunks, begin, std::min(chunks.size(), begin + CHUNK))));
            chunks.swap(grouped);
        }
        return includes(chunks, 0, chunks.size());
    }

    bool open_section(const Piece& piece) {
        end_run();
        if (base_ + static_cast<int>(frames_.size()) > MAX_NESTING) {
            errno = ELOOP;
            return false;
        }
        const std::size_t name = table_.sections.size();
        table_.sections.push_back(
            RefTable::Name{&text_, static_cast<std::uint32_t>(piece.name_begin),
                           static_cast<std::uint32_t>(piece.name_end - piece.name_begin)});
        const std::size_t body = keep(std::string());
        const std::string number = std::to_string(name);
        write((piece.inverted ? "{{^" : "{{#") + number + "}}{{>*" + std::to_string(body) +
              "}}{{/" + number + "}}");
        frames_.emplace_back();
        frames_.back().body = body;
        return true;
    }

    // The scanner pairs every section end with its start: one is open.
    void close_section() {
        end_run();
        const std::size_t body = frames_.back().body;
        std::string text = finish_frame(frames_.back());
        frames_.pop_back();
        table_.texts[body] = std::move(text);
    }

    void add_partial(const Piece& piece, std::string_view indent) {
        end_run();
        const std::string name =
            text_.substr(piece.name_begin, piece.name_end - piece.name_begin);
        const int level = base_ + static_cast<int>(frames_.size()) - 1;
        write("{{>" + name_partial_(PartialRef{name, std::string(indent), level}) + "}}");
    }

    const std::string& text_;
    const int base_;
    const PartialNamer& name_partial_;
    RefTable& table_;
    std::size_t run_first_;     // the first item of the run being gathered
    std::vector<Frame> frames_;  // the template's, then one for each section open
};

// ---- Standalone lines ----

// Holds the start of each line back while it may still be one that stands alone: blanks, one
// section, comment, partial or delimiter change, blanks. Such a line passes on its tag alone; any
// other line passes on whole. A text piece runs to the next tag or line ending, so at most three
// pieces are ever held.
class Lines {
public:
    explicit Lines(Emitter& emitter) : emitter_(emitter) {}

    // False with errno set when the emitter fails.
    bool add(const Piece& piece, const std::string& text) {
        if (piece.kind == Kind::newline) return end_line(&piece, text);
        if (!holding_) return emitter_.emit(piece);
        held_.push_back(piece);
        if (may_stand_alone(text)) return true;
        holding_ = false;
        return release();
    }

    // The last line, which has no line ending.
    bool finish(const std::string& text) { return end_line(nullptr, text); }

private:
    bool may_stand_alone(const std::string& text) const {
        int tags = 0;
        for (const Piece& piece : held_) {
            if (piece.kind == Kind::text) {
                if (!is_blank(std::string_view(text).substr(piece.begin, piece.end - piece.begin)))
                    return false;
            } else if (piece.kind == Kind::variable || ++tags > 1) {
                return false;
            }
        }
        return true;
    }

    bool end_line(const Piece* newline, const std::string& text) {
        std::size_t tag = 0;
        while (tag < held_.size() && held_[tag].kind == Kind::text) ++tag;
        bool done;
        if (holding_ && tag < held_.size()) {
            const std::string_view indent =
                tag == 0 ? std::string_view()
                         : std::string_view(text).substr(held_[0].begin,
                                                         held_[0].end - held_[0].begin);
            done = emitter_.emit(held_[tag], indent);
        } else {
            done = release() && (newline == nullptr || emitter_.emit(*newline));
        }
        held_.clear();
        holding_ = true;
        return done;
    }

    bool release() {
        for (const Piece& piece : held_)
            if (!emitter_.emit(piece)) return false;
        held_.clear();
        return true;
    }

    Emitter& emitter_;
    std::vector<Piece> held_;
    bool holding_ = true;
};

}  // namespace

bool prepare_template(const std::string& text, int base, const PartialNamer& name_partial,
                      RefTable& table, std::string& prepared, int& syntax_line) {
    if (text.size() > MAX_TEXT_SIZE) {
        errno = EFBIG;
        return false;
    }
    Scanner scanner(text);
    Emitter emitter(text, base, name_partial, table);
    Lines lines(emitter);
    // A syntax error anywhere in the text is told before any other failure, so the whole text
    // is scanned even once the emitter has failed.
    int emit_error = 0;
    Piece piece;
    while (scanner.next(piece))
        if (emit_error == 0 && !lines.add(piece, text)) emit_error = errno;
    if (scanner.failed()) {
        syntax_line = scanner.error_line();
        errno = EINVAL;
        return false;
    }
    if (emit_error == 0 && !lines.finish(text)) emit_error = errno;
    if (emit_error != 0) {
        errno = emit_error;
        return false;
    }
    prepared = emitter.finish();
    return true;
}

}  // namespace QELM::mustache
