#pragma once
// The most a route takes of a request body, decided before anything of it is read: a body announced
// larger is answered 413 at once, and reads past the cap fail the same way.
#include <cstdint>

#include "http/context.hpp"

namespace corvessa::middleware {

// Logins, registrations and other small JSON.
inline constexpr std::uint64_t kSmallBody = 64 * 1024;
// Any other JSON body.
inline constexpr std::uint64_t kJSONBody = 1024 * 1024;

// Caps the body of the requests it guards at `max` bytes; 0 lifts the cap (uploads apply their own).
// Put after a broader cap, it replaces it.
http::Handler BodyLimit(std::uint64_t max);

}  // namespace corvessa::middleware
