#include "middleware/auth.hpp"

#include <string>
#include <utility>

#include "apperr/apperr.hpp"
#include "service/auth.hpp"
#include "utils/response.hpp"
#include "utils/security.hpp"

namespace corvessa {
namespace {

// Only this exact spelling names a bearer token; any other scheme falls through to the API-key path.
constexpr std::string_view kBearerPrefix = "Bearer ";

// The caller for the token, or the client has been answered.
std::optional<User> FromToken(http::Context& c, AuthService& authSvc, std::string_view token) {
  auto claims = ParseToken(token);
  if (!claims) {
    Unauthorized(c, "Token无效或已过期");
    return std::nullopt;
  }
  auto user = authSvc.LoadUserByID(claims->UserID);
  if (!user) {
    // Gone, disabled or unreadable: the client is not told which.
    Unauthorized(c, apperr::ErrUnauthorized.What());
    return std::nullopt;
  }
  return std::move(*user);
}

// The owner of the key that signed the request, or the client has been answered.
std::optional<User> FromSignature(http::Context& c, AuthService& authSvc) {
  const std::string accessKey(c.Header("X-Access-Key"));
  if (accessKey.empty()) {
    Unauthorized(c, "缺少认证信息");
    return std::nullopt;
  }
  auto user = authSvc.VerifyAPIKeySignature(accessKey, std::string(c.Header("X-Timestamp")),
                                            std::string(c.Header("X-Nonce")), std::string(c.Header("X-Signature")),
                                            c.Method(), c.Path());
  if (!user) {
    Unauthorized(c, user.error().What());
    return std::nullopt;
  }
  return std::move(*user);
}

}  // namespace

std::uint64_t CurrentUserID(const http::Context& c) {
  const auto* id = c.GetAs<std::uint64_t>(kAuthUserID);
  return id ? *id : 0;
}

bool IsAdmin(const http::Context& c) {
  const auto* role = c.GetAs<std::string>(kAuthRoleCode);
  return role && (*role == "super_admin" || *role == "admin");
}

http::Handler Auth(AuthService& authSvc) {
  return [&authSvc](http::Context& c) {
    const std::string_view header = c.Header("Authorization");
    auto user = header.starts_with(kBearerPrefix) ? FromToken(c, authSvc, header.substr(kBearerPrefix.size()))
                                                  : FromSignature(c, authSvc);
    if (!user) return;
    c.Set(std::string(kAuthUserID), user->ID);
    c.Set(std::string(kAuthUsername), user->Username);
    c.Set(std::string(kAuthRoleCode), user->Role ? user->Role->Code : std::string());
    c.Set(std::string(kAuthPermissions), AuthService::PermissionCodesOf(&*user));
    c.Set(std::string(kAuthUser), std::move(*user));
    c.Next();
  };
}

http::Handler RequirePermission(std::string code) {
  return [code = std::move(code)](http::Context& c) {
    const std::any* value = c.Get(kAuthPermissions);
    if (value == nullptr) {
      Unauthorized(c, "未认证");
      return;
    }
    const auto* codes = std::any_cast<PermissionSet>(value);
    if (codes == nullptr) {
      Forbidden(c, "权限信息异常");
      return;
    }
    if (codes->contains("*") || codes->contains(code)) {
      c.Next();
      return;
    }
    Forbidden(c, "没有操作权限: " + code);
  };
}

}  // namespace corvessa
