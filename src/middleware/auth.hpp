#pragma once
// The caller of a request: the authentication guard that establishes it, the permission guard that
// checks its role's codes, and the helpers that read it back from the request context.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace corvessa {

class AuthService;

// Context keys set by the authentication guard.
inline constexpr std::string_view kAuthUser = "authUser";                // User, role and permissions loaded
inline constexpr std::string_view kAuthUserID = "authUserID";            // std::uint64_t
inline constexpr std::string_view kAuthUsername = "authUsername";        // std::string
inline constexpr std::string_view kAuthRoleCode = "authRoleCode";        // std::string, empty without a role
inline constexpr std::string_view kAuthPermissions = "authPermissions";  // PermissionSet (service/auth.hpp)

// The caller's user ID; 0 when the request is not authenticated.
std::uint64_t CurrentUserID(const http::Context& c);

// True for the roles "super_admin" and "admin".
bool IsAdmin(const http::Context& c);

// The authentication guard. A header "Authorization" starting with exactly "Bearer " carries a token;
// otherwise the request must be signed with an API key ("X-Access-Key", "X-Timestamp", "X-Nonce",
// "X-Signature"). The caller is read from the database at every request, so a disabled account or a
// changed role counts at once, whatever the token says. On success the five context values above are
// set; every refusal answers 401 and stops the chain.
http::Handler Auth(AuthService& authSvc);

// Lets through callers whose `authPermissions` hold `code` or the wildcard "*": 401 "未认证" without the
// authentication guard in front, 403 otherwise.
http::Handler RequirePermission(std::string code);

}  // namespace corvessa
