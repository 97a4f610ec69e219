#include "middleware/auth.hpp"

#include <string>

namespace corvessa {

std::uint64_t CurrentUserID(const http::Context& c) {
  const auto* id = c.GetAs<std::uint64_t>(kAuthUserID);
  return id ? *id : 0;
}

bool IsAdmin(const http::Context& c) {
  const auto* role = c.GetAs<std::string>(kAuthRoleCode);
  return role && (*role == "super_admin" || *role == "admin");
}

}  // namespace corvessa
