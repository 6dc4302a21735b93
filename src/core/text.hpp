#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// UTF-8 text helpers. "Characters" are code points everywhere in the program.
namespace vt::text {

// Decodes one code point at s[i]; on a broken sequence returns U+FFFD and advances one byte.
char32_t decodeRune(std::string_view s, std::size_t& i);
void appendRune(std::string& out, char32_t r);

bool isValidUTF8(std::string_view s);
// Replaces every broken sequence with U+FFFD (one per bad byte, as the decoder sees them).
std::string fixUTF8(std::string_view s);

std::size_t runeCount(std::string_view s);
// Keeps the first n code points; never splits a sequence.
std::string cut(std::string_view s, std::size_t n);
// Line breaks (CR LF, LF or CR) become single spaces: the text on one line.
std::string oneLine(std::string_view s);

// Unicode white space, including U+3000 (the full-width space of Chinese input).
bool isSpace(char32_t r);
std::string trim(std::string_view s);

char32_t toLowerRune(char32_t r);
std::string toLower(std::string_view s);
// Equal when compared as lower-case text.
bool equalFold(std::string_view a, std::string_view b);

// Go-style %q: double quotes; printable Unicode stays, controls and quotes are escaped.
std::string quote(std::string_view s);
// Go-style duration: 15s, 1m30s, 1h0m0s, 1.5s, 250ms.
std::string duration(std::chrono::nanoseconds d);

bool hasPrefix(std::string_view s, std::string_view p);
bool hasSuffix(std::string_view s, std::string_view p);

}  // namespace vt::text
