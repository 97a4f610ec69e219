#pragma once
// The guards of the caller: the authentication guard that establishes who is calling, and the
// permission guard that checks the codes of the caller's role. Handlers read the caller back through
// api/caller.hpp.
#include <string>

#include "http/context.hpp"

namespace corvessa::service {
class AuthService;
}  // namespace corvessa::service

namespace corvessa::middleware {

// The authentication guard. A header "Authorization" starting with exactly "Bearer " carries a token;
// otherwise the request must be signed with an API key ("X-Access-Key", "X-Timestamp", "X-Nonce",
// "X-Signature"). The caller is read from the database at every request, so a disabled account or a
// changed role counts at once, whatever the token says. On success the caller's context values are
// set; every refusal answers 401 and stops the chain.
http::Handler Auth(service::AuthService& authSvc);

// Lets through callers whose permissions hold `code` or the wildcard "*": 401 "未认证" without the
// authentication guard in front, 403 otherwise.
http::Handler RequirePermission(std::string code);

}  // namespace corvessa::middleware
