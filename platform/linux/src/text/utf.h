// UTF-8 and UTF-16, the one converter of the Linux layer: the ANSI code page conversions
// (MultiByteToWideChar, WideCharToMultiByte) and the layer's own names and paths use it.
// Malformed input (overlong forms, surrogates in UTF-8, lone surrogates in UTF-16, values
// above U+10FFFF) is never decoded into a character.
#pragma once

#include <cstddef>
#include <string>

namespace zwin::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the UTF-8 sequence at s[i] (n bytes in all) into cp and advances i past it.
// False for a malformed sequence, of which one byte is consumed.
bool DecodeUtf8(const unsigned char* s, size_t n, size_t& i, char32_t& cp);

// Decodes the UTF-16 character at s[i] (n units in all; a surrogate pair counts as one)
// into cp and advances i past it.  False for a lone surrogate, which is consumed.
bool DecodeUtf16(const char16_t* s, size_t n, size_t& i, char32_t& cp);

// Writes the code point's units into out (room for 4 bytes, 2 units); gives their number.
int EncodeUtf8(char32_t cp, char* out);
int EncodeUtf16(char32_t cp, char16_t* out);

// Whole strings, for names and paths: a malformed sequence becomes U+FFFD.
std::string Narrow(const char16_t* text);  // NUL-terminated; null gives ""
std::u16string Widen(const std::string& text);

}  // namespace zwin::text
