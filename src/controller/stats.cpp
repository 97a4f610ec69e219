#include "controller/stats.hpp"

#include "http/engine.hpp"

namespace corvessa {

// Placeholders until these handlers are written: the routes answer 404 meanwhile.
void StatsController::UserStats(http::Context& c) { http::NotFoundText(c); }
void StatsController::ProjectStats(http::Context& c) { http::NotFoundText(c); }
void StatsController::TrafficStats(http::Context& c) { http::NotFoundText(c); }

}  // namespace corvessa
