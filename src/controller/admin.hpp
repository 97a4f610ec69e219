#pragma once
// Handlers of site administration and of the public site status.
#include "controller/base.hpp"
#include "http/context.hpp"

namespace corvessa {

struct AdminController : Base {
  explicit AdminController(Services* s) : Base{s} {}

  // GET /api/v1/status: public, answered also while the site is switched off.
  void SiteStatus(http::Context& c);
};

}  // namespace corvessa
