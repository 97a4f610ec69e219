#pragma once
// Requests built by hand for handler and middleware tests, the global middleware in front of a small
// engine, and a capture of the application log's entries.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "api/caller.hpp"
#include "http/context.hpp"
#include "http/engine.hpp"
#include "middleware/auth.hpp"
#include "middleware/cors.hpp"
#include "middleware/logger.hpp"
#include "middleware/recovery.hpp"
#include "middleware/request_id.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

namespace corvessa::testutil {
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::api;
using namespace corvessa::middleware;

// target is path[?query] with plain (not percent-encoded) text; body null = no body.
inline std::unique_ptr<http::Context> MakeContext(std::string method, std::string target,
                                                  http::HeaderList headers = {},
                                                  std::optional<std::string> body = std::nullopt,
                                                  std::string remoteIP = "192.0.2.10") {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  const auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) {
    r.rawQuery = target.substr(q + 1);
    std::string_view rest = r.rawQuery;
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const auto eq = pair.find('=');
      r.query.emplace_back(std::string(pair.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1)));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  r.headers = std::move(headers);
  r.remoteIP = std::move(remoteIP);
  if (body) r.body = std::make_unique<http::StringBodyReader>(std::move(*body));
  return std::make_unique<http::Context>(std::move(r));
}

// The answer's body as JSON (fails the test when it is not JSON).
inline boost::json::object BodyObject(http::Context& c) {
  boost::system::error_code ec;
  auto v = boost::json::parse(c.Res().body, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << c.Res().body;
    return {};
  }
  return v.as_object();
}

inline std::vector<std::string> Keys(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& m : o) keys.emplace_back(m.key());
  return keys;
}

// One application-log entry as the console line shows it.
struct LogEntry {
  std::string level;  // "INFO", "WARN", ...
  std::string msg;
  boost::json::object fields;
};

// An application log that keeps its console lines for the test to read.
class LogCapture {
 public:
  LogCapture()
      : lines_(std::make_shared<Lines>()),
        log_(LogLevel::Debug,
             [lines = lines_](std::string_view line) {
               std::lock_guard lock(lines->mu);
               lines->text.emplace_back(line);
             },
             nullptr) {}

  // The logger to hand to what the test runs.
  AppLogger& Log() { return log_; }

  // time \t LEVEL \t caller \t msg [\t {fields}]
  std::vector<LogEntry> Entries(std::string_view msg = {}) const {
    std::vector<std::string> text;
    {
      std::lock_guard lock(lines_->mu);
      text = lines_->text;
    }
    std::vector<LogEntry> out;
    for (std::string line : text) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
      std::vector<std::string> parts;
      std::size_t start = 0;
      for (int i = 0; i < 4; ++i) {
        const auto tab = line.find('\t', start);
        parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) {
          start = line.size();
          break;
        }
        start = tab + 1;
      }
      LogEntry e;
      if (parts.size() < 4) {
        ADD_FAILURE() << "unexpected log line: " << line;
        continue;
      }
      e.level = parts[1];
      e.msg = parts[3];
      if (start < line.size()) {
        boost::system::error_code ec;
        auto v = boost::json::parse(line.substr(start), ec);
        if (ec || !v.is_object()) ADD_FAILURE() << "fields are not a JSON object: " << line;
        else e.fields = v.as_object();
      }
      if (msg.empty() || e.msg == msg) out.push_back(std::move(e));
    }
    return out;
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> text;
  };
  std::shared_ptr<Lines> lines_;
  AppLogger log_;
};

// An engine with the four global middleware in their serving order; access entries go to `log`.
inline void UseGlobalMiddleware(http::Engine& e, AppLogger& log) {
  e.Use(Recovery());
  e.Use(RequestID());
  e.Use(CORS());
  e.Use(AccessLog(log));
}

// Runs the request as the server does: the chain, then what waits for the answer to have left.
inline void Serve(const http::Engine& e, http::Context& c) {
  e.Dispatch(c);
  c.RunFinished();
}

// Stands in for the authentication guard: the caller is the user id of "X-Test-User" with the role code
// of "X-Test-Role".
inline http::Handler FakeAuth() {
  return [](http::Context& c) {
    if (const auto id = ParseUint64(c.Header("X-Test-User"))) {
      c.Set(std::string(kAuthUserID), *id);
      c.Set(std::string(kAuthUsername), "user" + std::to_string(*id));
    }
    c.Set(std::string(kAuthRoleCode), std::string(c.Header("X-Test-Role")));
  };
}

struct Answer {
  int status = 0;
  boost::json::object body;
};

// One request through the engine as the given user and role (see FakeAuth).
inline Answer CallAs(const http::Engine& e, const std::string& method, const std::string& target,
                     std::uint64_t user, std::optional<std::string> body = std::nullopt,
                     const std::string& role = "user") {
  auto c = MakeContext(method, target, {{"X-Test-User", std::to_string(user)}, {"X-Test-Role", role}},
                       std::move(body));
  Serve(e, *c);
  return {c->Status(), BodyObject(*c)};
}

}  // namespace corvessa::testutil
