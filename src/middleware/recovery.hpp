#pragma once
// The outermost middleware: whatever escapes the rest of the chain is reported on standard error and
// answered with an empty 500, and the server goes on serving.
#include "http/context.hpp"

namespace corvessa::middleware {

http::Handler Recovery();

}  // namespace corvessa::middleware
