/*
 * Both public functions walk the text from left to right and ask one strict UTF-8 decoder how long
 * the character at each position is. A length of 0 makes them replace a single byte and try again
 * at the next, so a bad byte never swallows valid text after it.
 */
#include "escaped_text.hpp"

namespace tls_profile {
namespace {

// The length of the UTF-8 character at text[i], or 0 when the bytes there are not one
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8_length(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char first = byte(i);
    if (first < 0x80) return 1;
    // Continuation bytes (0x80 to 0xBF) cannot start a character, and 0xC0 and 0xC1 could only
    // start overlong forms, so all of them give 0.
    std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC2 ? 2 : 0;
    // A character cut off by the end of the text is refused here, before its later bytes are read.
    if (length == 0 || first > 0xF4 || i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    const unsigned char second = byte(i + 1);
    if (first == 0xE0 && second < 0xA0) return 0;
    // ED A0 80 would decode to U+D800, the first surrogate.
    if (first == 0xED && second > 0x9F) return 0;
    if (first == 0xF0 && second < 0x90) return 0;
    if (first == 0xF4 && second > 0x8F) return 0;
    return length;
}

std::string hex_byte(unsigned char c) {
    const char digits[] = "0123456789abcdef";
    return std::string("\\x") + digits[c >> 4] + digits[c & 15];
}

}  // namespace

std::string printable(const std::string& name) {
    std::string text;
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const std::size_t length = utf8_length(name, i);
        // Doubling the backslash keeps a literal \n in a name distinct from an escaped newline.
        if (c == '\\') {
            text += "\\\\";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\t') {
            text += "\\t";
        } else if (length == 0 || c < 0x20 || c == 0x7F) {
            text += hex_byte(c);
        } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0) {
            // C1 controls steer terminals as well as the C0 ones do.
            text += hex_byte(c) + hex_byte(static_cast<unsigned char>(name[i + 1]));
            i += 2;
            continue;
        } else {
            text.append(name, i, length);
            i += length;
            continue;
        }
        ++i;
    }
    return text;
}

std::string valid_utf8(const std::string& text) {
    std::string valid;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_length(text, i);
        if (length == 0) {
            // A truncated E2 82 yields two replacement characters, one per byte.
            valid += "\xEF\xBF\xBD";
            ++i;
        } else {
            valid.append(text, i, length);
            i += length;
        }
    }
    return valid;
}

}  // namespace tls_profile
