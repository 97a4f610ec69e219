#pragma once
// Request helpers shared by all handlers: paging, the client address, folder-path cleaning and the
// e-mail shape check.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/context.hpp"
#include "utils/text.hpp"

namespace corvessa {

struct PageQuery {
  std::int64_t page = 1;
  std::int64_t pageSize = 20;
};

// "page": a positive decimal integer, else 1. "page_size": 1 to 100, else 20 (so 101 gives 20, not 100).
PageQuery ParsePage(const http::Context& c);

// "X-Real-IP", else "X-Forwarded-For": of the first one that is set, the text before its first comma,
// trimmed, when that is not empty; otherwise the peer address.
std::string ClientIP(const http::Context& c);

// A relative folder path: backslashes become slashes, pieces are trimmed, empty and "." pieces dropped,
// ".." removes the previous piece. Never starts or ends with a slash; may be empty.
std::string SanitizePath(std::string_view p);

// The first "@" is neither first nor last, and the first "." of what follows it is neither the first nor
// the last character there. Nothing more.
bool IsEmail(std::string_view s);

}  // namespace corvessa
