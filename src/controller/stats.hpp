#pragma once
// Handlers of usage and traffic statistics under /api/v1/stats.
#include "controller/base.hpp"
#include "http/context.hpp"

namespace corvessa::controller {

struct StatsController : Base {
  explicit StatsController(service::Services* s) : Base{s} {}

  void UserStats(http::Context& c);
  void ProjectStats(http::Context& c);
  void TrafficStats(http::Context& c);
};

}  // namespace corvessa::controller
