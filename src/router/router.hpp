#pragma once
// The route table of the JSON API: global middleware, the health check, the optional web front-end, and
// every route with its guards and handler.
#include <memory>

#include "config/config.hpp"
#include "http/engine.hpp"
#include "service/services.hpp"
#include "utils/logger.hpp"

namespace corvessa::router {

// Builds the engine with the global middleware, the health check, the optional web front-end and every
// API route with its guards. Fails for an unknown server.mode.
// Access entries go to `appLog`.
Result<std::unique_ptr<http::Engine>> New(const config::Config& cfg, service::Services& svc, AppLogger& appLog);

}  // namespace corvessa::router
