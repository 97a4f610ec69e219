#pragma once
// Content types of served files: by the name's extension, or, when that says nothing, by the first bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvessa::inline utils {

// The content type for a file name's extension (letter case ignored), from the system's /etc/mime.types
// with a small built-in table for the common web types the system file may lack. Text types carry
// "; charset=utf-8". Empty when the extension is unknown or the name has none.
std::string ContentTypeByExtension(std::string_view filename);

// The content type recognised in the first bytes of a file (only the first 512 are looked at), with the
// character set found for text ("text/plain; charset=us-ascii"). "application/octet-stream" when nothing
// better is recognised; "text/plain; charset=utf-8" for no bytes at all. Safe from any thread.
std::string SniffContentType(std::string_view head);

// True for a well-formed media type as a header carries it: type "/" subtype, each a token, then any
// parameters "; name=value" with a token or quoted-string value. Control bytes and bytes past ASCII
// are never part of one.
bool IsMediaType(std::string_view s);

// How many leading bytes SniffContentType looks at.
inline constexpr std::size_t kSniffLength = 512;

}  // namespace corvessa::inline utils
