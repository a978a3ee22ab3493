#include "mustache_render.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include <kainjow/mustache.hpp>

#include "atomic_file.hpp"

// kainjow drops a line only when it held a section tag and rendered to blanks. That keeps the
// lines of standalone comments, delimiter changes and partials, does not indent standalone
// partials, and leaves a blank line where a false section stood on lines of its own. So the
// template is read here first, with kainjow's own tag syntax: the lines that stand alone by the
// mustache rules lose their blanks and line ending, and a marker byte follows every section tag,
// which keeps kainjow's rule from ever firing; the markers are dropped from the output.

namespace QELM {
namespace {

using Data = kainjow::mustache::data;

constexpr std::string::size_type npos = std::string::npos;

// Sections and partial inclusions nest at most this deep, counted together: a template that
// includes itself fails here instead of overflowing the stack of the service that renders it.
constexpr int MAX_NESTING = 64;
// A template that multiplies its output through partials must not exhaust the service's memory.
constexpr std::string::size_type MAX_OUTPUT = 16 << 20;
// Nor its time: a few partials that each include the next twice expand exponentially. kainjow keeps
// a line's output to itself until the line ends, so the output cap alone comes too late; every
// inclusion is counted, and the text of every included partial counts towards the output.
constexpr long MAX_PARTIAL_EXPANSIONS = 100000;
// A NUL never belongs in a configuration file, so it can mark section tags for the output to drop.
constexpr char SECTION_MARK = '\0';

std::string trim(const std::string& text) {
    std::string::size_type begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

bool is_blank(const std::string& text) { return text.find_first_not_of(" \t") == npos; }

// ---- The template as kainjow reads it ----

struct Delimiters {
    std::string open = "{{";
    std::string close = "}}";
    bool are_braces() const { return open == "{{" && close == "}}"; }
};

enum class Kind { text, newline, variable, section, section_end, comment, partial, delimiters };

struct Piece {
    Kind kind;
    std::string raw;        // as written, a tag with its delimiters
    std::string name;       // a partial's name
    Delimiters delimiters;  // those a partial tag was written with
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
    return !name.empty() && name != "." && name != ".." && name.find('/') == npos &&
           name.find('\0') == npos;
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
            if (!tag) pieces.push_back(Piece{Kind::newline, take(newline), {}, {}});
            text_start = pos_;
        }
        add_text(text_start, pieces);
        return true;
    }

    // Only a delimiter's first character or a line ending can end a run of plain text; comparing
    // the whole delimiter at every position made this scan cost half as much as kainjow's parse.
    void skip_plain_text() {
        const char open = delimiters_.open[0];
        do ++pos_;
        while (pos_ < text_.size() && text_[pos_] != open && text_[pos_] != '\n' && text_[pos_] != '\r');
    }

    std::string::size_type newline_length() const {
        if (text_[pos_] == '\n') return 1;
        return text_.compare(pos_, 2, "\r\n") == 0 ? 2 : 0;
    }

    std::string take(std::string::size_type length) {
        std::string taken = text_.substr(pos_, length);
        pos_ += length;
        return taken;
    }

    void add_text(std::string::size_type start, std::vector<Piece>& pieces) const {
        if (pos_ > start)
            pieces.push_back(Piece{Kind::text, text_.substr(start, pos_ - start), {}, {}});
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
        Piece piece{kind_of(contents, triple), take(close_start + close.size() - pos_), {}, {}};
        if (!contents.empty() && contents[0] == '=') {
            piece.kind = Kind::delimiters;
            if (!parse_delimiters(contents, delimiters_)) return false;
        } else if (piece.kind == Kind::partial) {
            piece.name = trim(contents.substr(1));
            piece.delimiters = delimiters_;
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
    Delimiters delimiters_;
    std::vector<std::pair<std::string, std::string::size_type>> open_sections_;
};

// ---- Partials ----

// Where a prepared template includes a partial: the partial's lines take indent, and the
// partial's own sections and partials nest below level.
struct PartialRef {
    std::string name;
    std::string indent;
    int level;
};

// A prepared template names a partial by its index in the book, written with "=", blanks and
// tabs only. No delimiter can hold those, so the closing delimiter cannot cut the name short; and
// every partial tag is rewritten so, so kainjow never looks up a name the template wrote.
std::string ref_name(std::size_t index) {
    std::string name = "=";
    do {
        name += (index & 1) != 0 ? '\t' : ' ';
        index >>= 1;
    } while (index != 0);
    return name + "=";
}

bool ref_index(const std::string& name, std::size_t& index) {
    if (name.size() < 3 || name.size() > 66 || name.front() != '=' || name.back() != '=')
        return false;
    index = 0;
    for (std::string::size_type i = name.size() - 2; i > 0; --i) {
        if (name[i] != ' ' && name[i] != '\t') return false;
        index = index * 2 + (name[i] == '\t' ? 1 : 0);
    }
    return true;
}

// The mustache rule for a standalone partial: each of its lines takes the tag's indentation.
std::string indented(const std::string& text, const std::string& indent) {
    if (indent.empty()) return text;
    std::string out;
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

class PartialBook;
bool prepare(const std::string& text, int base, PartialBook& book, std::string& prepared,
             int& syntax_line);

class PartialBook {
public:
    explicit PartialBook(const std::string& directory) : directory_(directory) {}

    // The name that stands for ref in a prepared template.
    std::string add(const PartialRef& ref) {
        refs_.push_back(ref);
        return ref_name(refs_.size() - 1);
    }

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
        std::unique_ptr<Data> data;
        std::string::size_type size;
    };

    Loaded load(const PartialRef& ref, int base) {
        std::string text, prepared;
        mode_t mode = 0;
        const std::string path = join_path(directory_, ref.name);
        // A link could copy any file root may read into a file others may read.
        if (!ReadFileText(path, text, Links::refuse, mode)) {
            // The mustache rules render a partial that does not exist as nothing.
            if (errno != ENOENT) {
                error_ = errno;
                failure_ = RenderFailure{RenderFailure::Stage::read, errno, path, 0};
            }
            return Loaded{nullptr, 0};
        }
        int syntax_line = 0;
        if (!prepare(indented(text, ref.indent), base, *this, prepared, syntax_line)) {
            error_ = errno;
            if (failure_.stage == RenderFailure::Stage::none)
                failure_ = RenderFailure{syntax_line > 0 ? RenderFailure::Stage::syntax
                                                         : RenderFailure::Stage::limit,
                                         errno, path, syntax_line};
            return Loaded{nullptr, 0};
        }
        return Loaded{std::make_unique<Data>(prepared), prepared.size()};
    }

    std::string directory_;
    std::vector<PartialRef> refs_;
    std::map<std::tuple<std::string, std::string, int>, Loaded> loaded_;
    long expansions_ = 0;
    std::string::size_type included_bytes_ = 0;
    int error_ = 0;
    RenderFailure failure_;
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
    Emitter(int base, PartialBook& book) : base_(base), book_(book) {}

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
            const std::string name = book_.add(PartialRef{piece.name, indent, base_ + depth_});
            out += piece.delimiters.open + ">" + name + piece.delimiters.close;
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
    PartialBook& book_;
    int depth_ = 0;
};

// The template rewritten for kainjow, its sections and partials nesting below base; false with
// errno set when it cannot be.
// syntax_line: the line of a syntax error, else left alone.
bool prepare(const std::string& text, int base, PartialBook& book, std::string& prepared,
             int& syntax_line) {
    std::vector<Piece> pieces;
    Scanner scanner(text);
    if (!scanner.scan(pieces)) {
        syntax_line = scanner.error_line();
        return false;
    }
    return Emitter(base, book).emit(pieces, prepared);
}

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

// kainjow's own context looks a dotted name up whole in each layer; mustache looks its first
// part up from the top of the stack and the rest only inside what that found.
class LayerContext final : public kainjow::mustache::basic_context<std::string> {
public:
    LayerContext(const std::vector<Data>& layers, PartialBook& book) : book_(&book) {
        for (const Data& layer : layers) stack_.push_back(&layer);
    }

    void push(const Data* data) override { stack_.push_back(data); }
    void pop() override { stack_.pop_back(); }

    const Data* get(const std::string& name) const override {
        if (name == ".") return stack_.empty() ? nullptr : stack_.back();
        std::vector<std::string> parts;
        if (!split_dotted(name, parts)) return nullptr;
        const Data* found = nullptr;
        for (auto layer = stack_.rbegin(); layer != stack_.rend() && found == nullptr; ++layer)
            found = (*layer)->get(parts[0]);
        for (std::size_t i = 1; found != nullptr && i < parts.size(); ++i)
            found = found->get(parts[i]);
        return found;
    }

    const Data* get_partial(const std::string& name) const override { return book_->include(name); }

private:
    static bool split_dotted(const std::string& name, std::vector<std::string>& parts) {
        std::string::size_type start = 0;
        for (;;) {
            const std::string::size_type dot = name.find('.', start);
            parts.push_back(name.substr(start, dot == npos ? npos : dot - start));
            if (parts.back().empty()) return false;
            if (dot == npos) return true;
            start = dot + 1;
        }
    }

    std::vector<const Data*> stack_;  // the top layer last
    PartialBook* book_;
};

// ---- Rendering ----

struct OutputTooLarge {};

// Where kainjow writes; the section marks stay out.
class Output {
public:
    Output& operator<<(const std::string& piece) {
        if (text_.size() + piece.size() > MAX_OUTPUT) throw OutputTooLarge();
        for (char c : piece)
            if (c != SECTION_MARK) text_ += c;
        return *this;
    }
    std::string& text() { return text_; }

private:
    std::string text_;
};

// template_file names the template in failure.
bool render(const std::string& template_text, const std::vector<Json::Value>& context,
            const std::string& partial_dir, std::string& output, const std::string& template_file,
            RenderFailure& failure) {
    PartialBook book(partial_dir);
    std::string prepared;
    int syntax_line = 0;
    if (!prepare(template_text, 0, book, prepared, syntax_line)) {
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
    LayerContext lookup(layers, book);
    Output out;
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
                 const std::string& partial_dir, std::string& output,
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

bool render_file(const std::string& template_path, const std::vector<Json::Value>& context,
                 std::string& output, mode_t& template_mode, RenderFailure& failure) {
    std::string text;
    if (!ReadFileText(template_path, text, Links::follow, template_mode)) {
        failure = RenderFailure{RenderFailure::Stage::read, errno, template_path, 0};
        return false;
    }
    return render_text(text, context, directory_of(template_path), output, template_path, failure);
}

}  // namespace

bool RenderMustacheText(const std::string& template_text, const std::vector<Json::Value>& context,
                        const std::string& partial_dir, std::string& output) {
    RenderFailure failure;
    return render_text(template_text, context, partial_dir, output, std::string(), failure);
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
        mode_t template_mode = 0;
        if (!render_file(template_path, context, output, template_mode, failure)) return false;
        // The output holds what the template holds: no one who may not read one reads the other.
        if (WriteFileAtomic(output_path, output, FileMode{template_mode & 0644, false})) return true;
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
    try {
        std::string rendered;
        mode_t template_mode = 0;
        if (!render_file(template_path, context, rendered, template_mode, failure)) return false;
        output.swap(rendered);
        return true;
    } catch (...) {
        errno = ENOMEM;
        failure = RenderFailure{RenderFailure::Stage::limit, ENOMEM, template_path, 0};
        return false;
    }
}

}  // namespace QELM
