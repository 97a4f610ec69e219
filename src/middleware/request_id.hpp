#pragma once
// Gives every request an identifier: the client's own "X-Request-Id" when it sent one, else 8 random
// hexadecimal digits. Stored as "requestID" and echoed in the response header.
#include <string_view>

#include "http/context.hpp"

namespace corvessa::middleware {

inline constexpr std::string_view kRequestIDKey = "requestID";  // std::string
inline constexpr std::string_view kRequestIDHeader = "X-Request-Id";

http::Handler RequestID();

}  // namespace corvessa::middleware
