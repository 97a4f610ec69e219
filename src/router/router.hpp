#pragma once
#include <memory>

#include "config/config.hpp"
#include "http/engine.hpp"
#include "repository/db.hpp"
#include "service/services.hpp"

namespace corvessa {

// Builds the engine with the global middleware, the health check, the optional web front-end and every
// API route with its guards. Fails for an unknown server.mode.
Result<std::unique_ptr<http::Engine>> New(const Config& cfg, std::shared_ptr<Database> db, Services& svc);

}  // namespace corvessa
