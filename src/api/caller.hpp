#pragma once
// Who is calling: the context values the authentication guard sets, and the questions handlers and
// later guards ask of them.
#include <cstdint>
#include <string_view>

#include "http/context.hpp"
#include "service/auth.hpp"

namespace corvessa::api {

// Context keys set by the authentication guard.
inline constexpr std::string_view kAuthUser = "authUser";                // model::User, role and permissions loaded
inline constexpr std::string_view kAuthUserID = "authUserID";            // std::uint64_t
inline constexpr std::string_view kAuthUsername = "authUsername";        // std::string
inline constexpr std::string_view kAuthRoleCode = "authRoleCode";        // std::string, empty without a role
inline constexpr std::string_view kAuthPermissions = "authPermissions";  // service::PermissionSet

// Records the caller in the context under the keys above.
void SetCaller(http::Context& c, model::User user);

// The caller's user ID; 0 when the request is not authenticated.
std::uint64_t CurrentUserID(const http::Context& c);

// True for the roles "super_admin" and "admin".
bool IsAdmin(const http::Context& c);
// True for the role "super_admin" only.
bool IsSuperAdmin(const http::Context& c);

// True when the caller's codes hold `code` or the wildcard "*".
bool HasPermission(const http::Context& c, std::string_view code);

}  // namespace corvessa::api
