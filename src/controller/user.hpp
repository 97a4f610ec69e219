#pragma once
// Handlers of the calling user's own profile under /api/v1/user.
#include "controller/base.hpp"
#include "http/context.hpp"

namespace corvessa {

struct UserController : Base {
  explicit UserController(Services* s) : Base{s} {}

  void GetProfile(http::Context& c);
  void UpdateProfile(http::Context& c);
  void ChangePassword(http::Context& c);
};

}  // namespace corvessa
