#include "controller/role.hpp"

#include "http/engine.hpp"

namespace corvessa {

// Placeholders until these handlers are written: the routes answer 404 meanwhile.
void RoleController::ListRoles(http::Context& c) { http::NotFoundText(c); }
void RoleController::GetRole(http::Context& c) { http::NotFoundText(c); }
void RoleController::CreateRole(http::Context& c) { http::NotFoundText(c); }
void RoleController::UpdateRole(http::Context& c) { http::NotFoundText(c); }
void RoleController::DeleteRole(http::Context& c) { http::NotFoundText(c); }
void RoleController::SetPermissions(http::Context& c) { http::NotFoundText(c); }
void RoleController::ListPermissions(http::Context& c) { http::NotFoundText(c); }

}  // namespace corvessa
