#pragma once
// The route table of the JSON API: global middleware, the health check, the optional web front-end, and
// every route with its guards and handler.
#include <memory>

#include "config/config.hpp"
#include "http/engine.hpp"
#include "s3/door.hpp"
#include "service/services.hpp"
#include "utils/logger.hpp"

namespace corvessa::router {

// The engines of the two listeners, sharing the services and the per-user rate limit.
struct Engines {
  std::unique_ptr<http::Engine> api;
  std::unique_ptr<http::Engine> s3;  // null when s3.enabled is false
  std::shared_ptr<s3::Door> door;    // what the S3 engine answers with; null with it
};

// Builds the engine with the global middleware, the health check, the optional web front-end and every
// API route with its guards, and the S3 door's engine. Fails for an unknown server.mode.
// Access entries go to `appLog`.
Result<Engines> New(const config::Config& cfg, service::Services& svc, AppLogger& appLog);

}  // namespace corvessa::router
