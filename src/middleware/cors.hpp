#pragma once
// Answers browsers' cross-origin checks: any origin that asks is allowed, with credentials, and a
// preflight (OPTIONS) is answered here with 204 before any guard runs.
#include "http/context.hpp"

namespace corvessa::middleware {

http::Handler CORS();

}  // namespace corvessa::middleware
