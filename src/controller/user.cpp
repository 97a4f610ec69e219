#include "controller/user.hpp"

#include "http/engine.hpp"

namespace corvessa {

// Placeholders until these handlers are written: the routes answer 404 meanwhile.
void UserController::GetProfile(http::Context& c) { http::NotFoundText(c); }
void UserController::UpdateProfile(http::Context& c) { http::NotFoundText(c); }
void UserController::ChangePassword(http::Context& c) { http::NotFoundText(c); }

}  // namespace corvessa
