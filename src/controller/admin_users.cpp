#include "controller/admin.hpp"

#include "http/engine.hpp"

namespace corvessa {

// Placeholders until these handlers are written: the routes answer 404 meanwhile.
void AdminController::ListUsers(http::Context& c) { http::NotFoundText(c); }
void AdminController::GetUser(http::Context& c) { http::NotFoundText(c); }
void AdminController::CreateUser(http::Context& c) { http::NotFoundText(c); }
void AdminController::UpdateUser(http::Context& c) { http::NotFoundText(c); }
void AdminController::DeleteUser(http::Context& c) { http::NotFoundText(c); }
void AdminController::SetUserStatus(http::Context& c) { http::NotFoundText(c); }
void AdminController::AssignRole(http::Context& c) { http::NotFoundText(c); }
void AdminController::ResetPassword(http::Context& c) { http::NotFoundText(c); }

}  // namespace corvessa
