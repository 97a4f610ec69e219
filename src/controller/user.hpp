#pragma once
// Handlers of the calling user's own profile under /api/v1/user.
#include "controller/base.hpp"
#include "http/context.hpp"

namespace corvessa::controller {

struct UserController : Base {
  explicit UserController(service::Services* s) : Base{s} {}

  void GetProfile(http::Context& c);
  void UpdateProfile(http::Context& c);
  void ChangePassword(http::Context& c);
};

}  // namespace corvessa::controller
