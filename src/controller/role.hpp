/*
 * Declares handlers that keep no members of their own: each works through the services given to
 * Base and leaves its result in the context passed in.
 */
#pragma once
// Handlers of roles and permissions under /api/v1/admin.
#include "controller/base.hpp"
#include "http/context.hpp"

namespace corvessa::controller {

struct RoleController : Base {
  explicit RoleController(service::Services* s) : Base{s} {}

  void ListRoles(http::Context& c);
  void GetRole(http::Context& c);
  void CreateRole(http::Context& c);
  void UpdateRole(http::Context& c);
  void DeleteRole(http::Context& c);
  void SetPermissions(http::Context& c);
  void ListPermissions(http::Context& c);
};

}  // namespace corvessa::controller
