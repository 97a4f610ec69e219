#pragma once
// Text helpers that know nothing of HTTP: UTF-8 aware trimming, cutting and counting, ASCII lower-casing,
// strict decimal parsing, hex digits, and the shape checks of folder paths and e-mail addresses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvessa::inline utils {

// Removes leading and trailing white space, Unicode spaces such as U+3000 included.
std::string_view TrimSpace(std::string_view s);

// The longest prefix of s of at most maxBytes bytes that does not end inside a UTF-8 character, so
// valid text stays valid. Bytes that form no character are cut like single characters.
std::string_view CutUTF8(std::string_view s, std::size_t maxBytes);

// Number of UTF-8 characters in s. A byte that starts no well-formed character counts as one, so a
// malformed text can never pass for a shorter one.
std::size_t CountChars(std::string_view s);

// The length of the well-formed UTF-8 character starting at s[i] (1 to 4), or 0 when the bytes there form
// none (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short).
std::size_t UTF8CharLength(std::string_view s, std::size_t i);

// True when every byte of s belongs to a well-formed UTF-8 character (an empty text included).
bool IsUTF8(std::string_view s);

// ASCII letters in lower case; every other byte, those of multi-byte characters included, unchanged.
std::string AsciiLower(std::string_view s);
char AsciiLower(char ch);
// Equal but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// Each byte as two lower-case hexadecimal digits.
std::string ToHex(std::string_view bytes);
// The bytes ToHex wrote; nullopt for anything else (upper-case digits included).
std::optional<std::string> FromHex(std::string_view hex);

// What follows the last "/" (all of it without one).
std::string_view BaseName(std::string_view path);

// The text without one pair of double quotes around it (an entity tag as sent); as it is otherwise.
std::string_view Unquoted(std::string_view s);

// A relative folder path: backslashes become slashes, pieces are trimmed, empty and "." pieces dropped,
// ".." removes the previous piece. Never starts or ends with a slash; may be empty.
std::string SanitizePath(std::string_view p);

// The first "@" is neither first nor last, and the first "." of what follows it is neither the first nor
// the last character there. Nothing more.
bool IsEmail(std::string_view s);

// Decimal text to number, strictly: digits only for unsigned values, an optional "+" or "-" before the
// digits of signed ones, no blanks, no other bases; nullopt when empty, malformed or out of range.
std::optional<std::uint64_t> ParseUint64(std::string_view s);
std::optional<std::int64_t> ParseInt64(std::string_view s);

// The decimal integer at the start of a text such as a setting's value: blanks (spaces, tabs) first, then
// an optional sign, then digits; what follows the digits is ignored ("  +123abc" is 123). nullopt without
// digits or beyond 64 bits.
std::optional<std::int64_t> LeadingInt64(std::string_view s);

}  // namespace corvessa::inline utils
