#pragma once
// The caller of a request as the authentication guard leaves it in the request context.
#include <cstdint>
#include <string_view>

#include "http/context.hpp"

namespace corvessa {

// Context keys set by the authentication guard.
inline constexpr std::string_view kAuthUser = "authUser";                // User, role and permissions loaded
inline constexpr std::string_view kAuthUserID = "authUserID";            // std::uint64_t
inline constexpr std::string_view kAuthUsername = "authUsername";        // std::string
inline constexpr std::string_view kAuthRoleCode = "authRoleCode";        // std::string, empty without a role
inline constexpr std::string_view kAuthPermissions = "authPermissions";  // the caller's permission codes

// The caller's user ID; 0 when the request is not authenticated.
std::uint64_t CurrentUserID(const http::Context& c);

// True for the roles "super_admin" and "admin".
bool IsAdmin(const http::Context& c);

}  // namespace corvessa
