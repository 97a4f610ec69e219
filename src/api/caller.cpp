/*
 * Spreads the signed-in user over several typed context values, so that the questions below need a
 * single lookup by key and type instead of the whole user. A lookup that gives null, as for a
 * request without a caller, is answered with 0 or false.
 */
#include "api/caller.hpp"

#include <string>
#include <utility>

namespace corvessa::api {

void SetCaller(http::Context& c, model::User user) {
  c.Set(std::string(kAuthUserID), user.ID);
  c.Set(std::string(kAuthUsername), user.Username);
  c.Set(std::string(kAuthRoleCode), user.Role ? user.Role->Code : std::string());
  c.Set(std::string(kAuthPermissions), service::AuthService::PermissionCodesOf(&user));
  // Moved last, because the lines above still read from user.
  c.Set(std::string(kAuthUser), std::move(user));
}

std::uint64_t CurrentUserID(const http::Context& c) {
  const auto* id = c.GetAs<std::uint64_t>(kAuthUserID);
  return id ? *id : 0;
}

bool IsAdmin(const http::Context& c) {
  const auto* role = c.GetAs<std::string>(kAuthRoleCode);
  return role && (*role == "super_admin" || *role == "admin");
}

bool IsSuperAdmin(const http::Context& c) {
  const auto* role = c.GetAs<std::string>(kAuthRoleCode);
  return role && *role == "super_admin";
}

bool HasPermission(const http::Context& c, std::string_view code) {
  const auto* codes = c.GetAs<service::PermissionSet>(kAuthPermissions);
  return codes != nullptr && (codes->contains("*") || codes->contains(std::string(code)));
}

}  // namespace corvessa::api
