/*
 * Times the rest of the chain, then leaves the writing of the entry to a callback that runs once
 * the answer is finished. The latency is fixed when the chain returns, whereas status, caller and
 * errors are read inside the callback and so reflect the end of the request.
 */
#include "middleware/logger.hpp"

#include <chrono>
#include <string>

#include "api/caller.hpp"
#include "api/request.hpp"
#include "middleware/request_id.hpp"
#include "utils/logger.hpp"
#include "utils/time.hpp"

namespace corvessa::middleware {
using namespace corvessa::service;
using namespace corvessa::api;
namespace {

// A 503 logs as Error and a 404 as Warn; redirects stay at Info.
LogLevel AccessLevel(int status) {
  if (status >= 500) return LogLevel::Error;
  if (status >= 400) return LogLevel::Warn;
  return LogLevel::Info;
}

}  // namespace

http::Handler AccessLog(AppLogger& log) {
  return [&log](http::Context& c) {
    const auto start = std::chrono::steady_clock::now();
    std::string path = c.Path();
    c.Next();
    // Registered only once the chain has returned: a chain that threw leaves no entry.
    const std::string latency = FormatDuration(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
    // Runs after this handler has returned, so path and latency are owned by the callback; the log
    // is held by reference and must outlive it.
    c.OnFinished([&log, path = std::move(path), latency](http::Context& c) {
      const int status = c.Status();
      const std::string* requestID = c.GetAs<std::string>(kRequestIDKey);
      LogFields fields{
          {"status", status},
          {"method", c.Method()},
          {"path", path},
          {"ip", ClientIP(c)},
          {"latency", latency},
          {"request_id", requestID ? *requestID : std::string()},
      };
      if (const std::uint64_t userID = CurrentUserID(c); userID != 0) fields.emplace_back("user_id", userID);
      if (!c.Errors().empty()) fields.emplace_back("error", c.Errors().back());
      log.Log(AccessLevel(status), "access", std::move(fields));
    });
  };
}

}  // namespace corvessa::middleware
