#pragma once
// One application-log entry "access" per request that ran to the end of its chain: status, method, path,
// client address, latency, request ID, and the caller and the last recorded error when there are any.
// Written once the answer has left, so a failure to send it shows in the entry.
#include "http/context.hpp"
#include "utils/logger.hpp"

namespace corvessa::middleware {

http::Handler AccessLog(AppLogger& log);

}  // namespace corvessa::middleware
