#include "middleware/auth.hpp"

#include <string>
#include <utility>

#include "api/answer.hpp"
#include "api/caller.hpp"
#include "apperr/apperr.hpp"
#include "service/auth.hpp"
#include "utils/text.hpp"

namespace corvessa::middleware {
namespace {

// The scheme's name is case-insensitive (RFC 9110 section 11.1); any other scheme falls through to the
// API-key path.
constexpr std::string_view kBearerPrefix = "Bearer ";

bool IsBearer(std::string_view header) {
  return header.size() >= kBearerPrefix.size() && EqualFold(header.substr(0, kBearerPrefix.size()), kBearerPrefix);
}

void Refuse(http::Context& c, std::string message) {
  api::Fail(c, As(ErrorKind::Unauthenticated, std::move(message)));
}

// The caller for the token, or the client has been answered.
std::optional<User> FromToken(http::Context& c, service::AuthService& authSvc, std::string_view token) {
  auto claims = authSvc.Tokens().ParseToken(token);
  if (!claims) {
    Refuse(c, "Token无效或已过期");
    return std::nullopt;
  }
  auto user = authSvc.LoadUserForToken(*claims);
  if (!user) {
    if (user.error().Is(service::ErrTokenSuperseded)) {
      Refuse(c, "Token无效或已过期");
      return std::nullopt;
    }
    // Gone, disabled or unreadable: the client is not told which.
    Refuse(c, apperr::ErrUnauthorized.What());
    return std::nullopt;
  }
  return std::move(*user);
}

// The owner of the key that signed the request, or the client has been answered.
std::optional<User> FromSignature(http::Context& c, service::AuthService& authSvc) {
  const std::string accessKey(c.Header("X-Access-Key"));
  if (accessKey.empty()) {
    Refuse(c, "缺少认证信息");
    return std::nullopt;
  }
  auto user = authSvc.VerifyAPIKeySignature(accessKey, std::string(c.Header("X-Timestamp")),
                                            std::string(c.Header("X-Nonce")), std::string(c.Header("X-Signature")),
                                            c.Method(), c.Path());
  if (!user) {
    Refuse(c, user.error().What());
    return std::nullopt;
  }
  return std::move(*user);
}

}  // namespace

http::Handler Auth(service::AuthService& authSvc) {
  return [&authSvc](http::Context& c) {
    const std::string_view header = c.Header("Authorization");
    auto user = IsBearer(header) ? FromToken(c, authSvc, header.substr(kBearerPrefix.size()))
                                                  : FromSignature(c, authSvc);
    if (!user) return;
    api::SetCaller(c, std::move(*user));
    c.Next();
  };
}

http::Handler RequirePermission(std::string code) {
  return [code = std::move(code)](http::Context& c) {
    const std::any* value = c.Get(api::kAuthPermissions);
    if (value == nullptr) {
      api::Fail(c, As(ErrorKind::Unauthenticated, "未认证"));
      return;
    }
    if (std::any_cast<service::PermissionSet>(value) == nullptr) {
      api::Fail(c, As(ErrorKind::Forbidden, "权限信息异常"));
      return;
    }
    if (api::HasPermission(c, code)) {
      c.Next();
      return;
    }
    api::Fail(c, As(ErrorKind::Forbidden, "没有操作权限: " + code));
  };
}

}  // namespace corvessa::middleware
