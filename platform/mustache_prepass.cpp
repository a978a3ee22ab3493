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
// template is read here first, with kainjow's own tag syntax: the lines that stand alone by the
// mustache rules lose their blanks and line ending, and a marker byte follows every section tag,
// which keeps kainjow's rule from ever firing; the markers are dropped from the output.

namespace QELM::mustache {
namespace {

constexpr std::string::size_type npos = std::string::npos;

std::string trim(const std::string& text) {
    std::string::size_type begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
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

struct Piece {
    Kind kind;
    std::string_view raw;  // as written, a tag with its delimiters: a part of the template text
    std::string name;      // a partial's name
    std::string open;      // the delimiters a partial tag was written with
    std::string close;
};

bool is_delimiter(const std::string& text) {
    for (unsigned char c : text)
        if (c == '=' || std::isspace(c) || c == SECTION_MARK) return false;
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

Kind kind_of(const std::string& contents, bool triple) {
    if (triple || contents.empty()) return Kind::variable;
    switch (contents[0]) {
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

class Scanner {
public:
    explicit Scanner(const std::string& text) : text_(text) {}

    // The 1-based line of the tag that made scan fail.
    int error_line() const {
        return 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + error_at_, '\n'));
    }

    // False with EINVAL for a tag that does not close, a bad delimiter change, a partial name
    // that is no file name, or sections that do not pair up.
    bool scan(std::vector<Piece>& pieces) {
        // Every piece but plain text is a line ending or a tag, with at most one run of text
        // before it: room for them all (while the delimiters stay), so that the pieces are not
        // moved again and again as they are scanned.
        std::string::size_type marks = std::count(text_.begin(), text_.end(), '\n');
        for (std::string::size_type at = text_.find(delimiters_.open); at != npos;
             at = text_.find(delimiters_.open, at + delimiters_.open.size()))
            ++marks;
        pieces.reserve(2 * marks + 1);
        if (!scan_pieces(pieces)) return false;
        if (open_sections_.empty()) return true;
        error_at_ = open_sections_.back().second;
        errno = EINVAL;
        return false;
    }

private:
    bool scan_pieces(std::vector<Piece>& pieces) {
        std::string::size_type text_start = 0;
        while (pos_ < text_.size()) {
            std::string::size_type newline = newline_length();
            bool tag = text_.compare(pos_, delimiters_.open.size(), delimiters_.open) == 0;
            if (!tag && newline == 0) {
                skip_plain_text();
                continue;
            }
            add_text(text_start, pieces);
            error_at_ = pos_;
            if (tag && !scan_tag(pieces)) {
                errno = EINVAL;
                return false;
            }
            if (tag) next_open_ = 0;  // the tag may have changed the delimiters
            if (!tag) pieces.push_back(Piece{Kind::newline, take(newline), {}, {}, {}});
            text_start = pos_;
        }
        add_text(text_start, pieces);
        return true;
    }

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
        return text_.compare(pos_, 2, "\r\n") == 0 ? 2 : 0;
    }

    std::string_view take(std::string::size_type length) {
        const std::string_view taken = std::string_view(text_).substr(pos_, length);
        pos_ += length;
        return taken;
    }

    void add_text(std::string::size_type start, std::vector<Piece>& pieces) const {
        if (pos_ > start)
            pieces.push_back(
                Piece{Kind::text, std::string_view(text_).substr(start, pos_ - start), {}, {}, {}});
    }

    bool scan_tag(std::vector<Piece>& pieces) {
        // As in kainjow, "{{{" opens a triple mustache only while the delimiters are braces.
        const bool triple =
            delimiters_.are_braces() && pos_ + 2 < text_.size() && text_[pos_ + 2] == '{';
        const std::string::size_type contents_start =
            pos_ + delimiters_.open.size() + (triple ? 1 : 0);
        const std::string close = triple ? "}}}" : delimiters_.close;
        const std::string::size_type close_start = text_.find(close, contents_start);
        if (close_start == npos) return false;
        const std::string contents =
            trim(text_.substr(contents_start, close_start - contents_start));
        Piece piece{kind_of(contents, triple), take(close_start + close.size() - pos_), {}, {}, {}};
        if (!contents.empty() && contents[0] == '=') {
            piece.kind = Kind::delimiters;
            if (!parse_delimiters(contents, delimiters_)) return false;
        } else if (piece.kind == Kind::partial) {
            piece.name = trim(contents.substr(1));
            piece.open = delimiters_.open;
            piece.close = delimiters_.close;
            if (!is_partial_name(piece.name)) return false;
        } else if (!pair_section(piece.kind, contents)) {
            return false;
        }
        pieces.push_back(piece);
        return true;
    }

    // kainjow rejects the same templates, but only by a position in the rewritten text; here
    // the line is known.
    bool pair_section(Kind kind, const std::string& contents) {
        if (kind == Kind::section) open_sections_.emplace_back(trim(contents.substr(1)), error_at_);
        if (kind != Kind::section_end) return true;
        if (open_sections_.empty() || open_sections_.back().first != trim(contents.substr(1)))
            return false;
        open_sections_.pop_back();
        return true;
    }

    const std::string& text_;
    std::string::size_type pos_ = 0;
    std::string::size_type error_at_ = 0;
    // Where skip_plain_text found the next "\n" and the next delimiter's first character (npos:
    // none); 0 before it looked, as every search starts past the first character.
    std::string::size_type next_newline_ = 0;
    std::string::size_type next_open_ = 0;
    Delimiters delimiters_;
    std::vector<std::pair<std::string, std::string::size_type>> open_sections_;
};

// ---- Standalone lines ----

// The one section, comment, partial or delimiter change on a line that holds nothing else but
// blanks, or npos.
std::size_t standalone_tag(const std::vector<Piece>& pieces, std::size_t begin, std::size_t end) {
    std::size_t tag = npos;
    for (std::size_t i = begin; i < end; ++i) {
        if (pieces[i].kind == Kind::text) {
            if (!is_blank(pieces[i].raw)) return npos;
        } else if (tag != npos || pieces[i].kind == Kind::variable) {
            return npos;
        } else {
            tag = i;
        }
    }
    return tag;
}

class Emitter {
public:
    Emitter(int base, const PartialNamer& name_partial)
        : base_(base), name_partial_(name_partial) {}

    // False with errno set when sections nest too deep.
    bool emit(const std::vector<Piece>& pieces, std::string& out) {
        for (std::size_t begin = 0; begin < pieces.size();) {
            std::size_t end = begin;
            while (end < pieces.size() && pieces[end].kind != Kind::newline) ++end;
            const std::size_t tag = standalone_tag(pieces, begin, end);
            bool emitted = tag == npos
                               ? emit_line(pieces, begin, std::min(end + 1, pieces.size()), out)
                               : emit_tag(pieces[tag], indent_of(pieces, begin, tag), out);
            if (!emitted) return false;
            begin = end + 1;
        }
        return true;
    }

private:
    static std::string indent_of(const std::vector<Piece>& pieces, std::size_t begin,
                                 std::size_t tag) {
        std::string indent;
        for (std::size_t i = begin; i < tag; ++i) indent += pieces[i].raw;
        return indent;
    }

    bool emit_line(const std::vector<Piece>& pieces, std::size_t begin, std::size_t end,
                   std::string& out) {
        for (std::size_t i = begin; i < end; ++i)
            if (!emit_tag(pieces[i], std::string(), out)) return false;
        return true;
    }

    bool emit_tag(const Piece& piece, const std::string& indent, std::string& out) {
        if (piece.kind == Kind::partial) {
            const std::string name = name_partial_(PartialRef{piece.name, indent, base_ + depth_});
            out += piece.open + ">" + name + piece.close;
            return true;
        }
        out += piece.raw;
        if (piece.kind == Kind::section_end) {
            depth_ = depth_ > 0 ? depth_ - 1 : 0;
        } else if (piece.kind == Kind::section && base_ + ++depth_ > MAX_NESTING) {
            errno = ELOOP;
            return false;
        }
        if (piece.kind == Kind::section || piece.kind == Kind::section_end) out += SECTION_MARK;
        return true;
    }

    const int base_;
    const PartialNamer& name_partial_;
    int depth_ = 0;
};

}  // namespace

bool prepare_template(const std::string& text, int base, const PartialNamer& name_partial,
                      std::string& prepared, int& syntax_line) {
    std::vector<Piece> pieces;
    Scanner scanner(text);
    if (!scanner.scan(pieces)) {
        syntax_line = scanner.error_line();
        return false;
    }
    prepared.reserve(prepared.size() + text.size() + pieces.size());
    return Emitter(base, name_partial).emit(pieces, prepared);
}

}  // namespace QELM::mustache
