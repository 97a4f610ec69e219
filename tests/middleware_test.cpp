/*
 * Sends requests through the global middleware and checks the answers, their headers and the log
 * entries they leave. For most tests the fixture installs the middleware on an engine; the test
 * adds routes, builds a context, passes it to Serve, then reads the answer from the context and
 * the entries from the log capture. An access entry is written only once the request is finished,
 * so the test that has to act before that calls Dispatch and RunFinished itself. The remaining
 * tests call RandomKey, FormatDuration, CurrentUserID and IsAdmin directly.
 */
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <limits>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/answer.hpp"
#include "api/caller.hpp"
#include "http/engine.hpp"
#include "middleware/auth.hpp"
#include "support/request_context.hpp"
#include "utils/security.hpp"
#include "utils/time.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::api;
using namespace corvessa::middleware;
using namespace std::chrono_literals;
using testutil::BodyObject;
using testutil::Keys;
using testutil::LogCapture;
using testutil::LogEntry;
using testutil::MakeContext;
using testutil::Serve;

namespace {

// Shared by two opposite checks: these headers must all be missing from an answer to a request
// without an Origin, and all be present on a preflight answer. A name added here has to satisfy
// both.
const std::vector<std::string> kCORSHeaders = {
    "Access-Control-Allow-Origin", "Access-Control-Allow-Credentials", "Access-Control-Allow-Headers",
    "Access-Control-Allow-Methods", "Access-Control-Max-Age"};

// regex_match compares the whole text, so exactly eight lower-case digits pass.
bool IsHex8(std::string_view s) { return std::regex_match(std::string(s), std::regex("[0-9a-f]{8}")); }

// The aliases further down give each group of tests its own suite name while sharing this fixture.
// Every test gets a fresh engine and an empty log.
class MiddlewareTest : public ::testing::Test {
 protected:
  MiddlewareTest() { testutil::UseGlobalMiddleware(engine, log.Log()); }

  std::vector<LogEntry> Access() const { return log.Entries("access"); }

  // Declared before the engine, so it is destroyed after it and outlives the middleware that was
  // given its logger.
  LogCapture log;
  http::Engine engine;
};

}  // namespace

// ---- chain order and stopping ----

using MiddlewareChain = MiddlewareTest;

TEST_F(MiddlewareChain, UnauthorizedInAGuardStopsTheRestButIsLogged) {
  std::vector<std::string> ran;
  engine.Handle("GET", "/api/v1/projects",
                {[&](http::Context& c) {
                   ran.push_back("guard");
                   Fail(c, As(ErrorKind::Unauthenticated, "缺少认证信息"));
                 },
                 [&](http::Context&) { ran.push_back("second guard"); }, [&](http::Context&) { ran.push_back("handler"); }});
  auto c = MakeContext("GET", "/api/v1/projects");
  Serve(engine, *c);
  // Fail aborts the chain: neither the second guard nor the handler runs. The access entry below
  // is still written, because the logging step does not depend on the handlers that were skipped.
  EXPECT_EQ(ran, (std::vector<std::string>{"guard"}));
  EXPECT_EQ(c->Status(), 401);
  EXPECT_EQ(BodyObject(*c).at("message"), "缺少认证信息");
  const auto entries = Access();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "WARN");
  EXPECT_EQ(entries[0].fields.at("status"), 401);
}

// FailMsg sets the 400 answer but, unlike Fail in the neighbouring tests, lets the following
// handlers run. A step that has to block the ones after it cannot rely on it.
TEST_F(MiddlewareChain, FailMsgInAHandlerDoesNotStopTheChain) {
  bool laterRan = false;
  engine.Handle("POST", "/api/v1/projects",
                {[](http::Context& c) { FailMsg(c, "同名项目已存在"); }, [&](http::Context&) { laterRan = true; }});
  auto c = MakeContext("POST", "/api/v1/projects");
  Serve(engine, *c);
  EXPECT_TRUE(laterRan);
  EXPECT_EQ(c->Status(), 400);
  const auto entries = Access();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].fields.at("status"), 400);
}

TEST_F(MiddlewareChain, ForbiddenAbortsAndUnmatchedRequestsAreLoggedToo) {
  bool handlerRan = false;
  engine.Handle("GET", "/admin",
                {[](http::Context& c) { Fail(c, As(ErrorKind::Forbidden, "没有操作权限: user:view")); },
                 [&](http::Context&) { handlerRan = true; }});
  auto c = MakeContext("GET", "/admin");
  Serve(engine, *c);
  EXPECT_FALSE(handlerRan);
  EXPECT_EQ(c->Status(), 403);

  // No route matches here, yet the global middleware runs: the 404 carries a request ID and gets
  // its access entry.
  auto missing = MakeContext("GET", "/nowhere");
  Serve(engine, *missing);
  EXPECT_EQ(missing->Status(), 404);
  EXPECT_EQ(missing->ResponseHeader("X-Request-Id").size(), 8u);
  const auto entries = Access();
  ASSERT_EQ(entries.size(), 2u);
  // Entry 0 belongs to the refused /admin request, as the capture keeps the entries of both.
  EXPECT_EQ(entries[1].fields.at("path"), "/nowhere");
  EXPECT_EQ(entries[1].fields.at("status"), 404);
}

// ---- request ID ----

using MiddlewareRequestID = MiddlewareTest;

TEST_F(MiddlewareRequestID, GeneratedIDIsEightHexDigitsAndLogged) {
  engine.Handle("GET", "/health", {[](http::Context& c) { JSON(c, 200, boost::json::object{{"status", "ok"}}); }});
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto c = MakeContext("GET", "/health");
    Serve(engine, *c);
    const std::string id(c->ResponseHeader("X-Request-Id"));
    EXPECT_TRUE(IsHex8(id)) << id;
    // GetAs gives a null pointer when nothing usable is stored, so this must stop the test before
    // the next line dereferences it.
    ASSERT_NE(c->GetAs<std::string>("requestID"), nullptr);
    EXPECT_EQ(*c->GetAs<std::string>("requestID"), id);
    const auto entries = Access();
    // The capture is not cleared between requests, so round i must leave i + 1 entries, the last
    // being its own. Header, context value and log field must all show the same ID.
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(entries.back().fields.at("request_id"), id.c_str());
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(MiddlewareRequestID, ClientIDIsEchoedAsIs) {
  engine.Handle("GET", "/health", {[](http::Context& c) { OKMsg(c, "ok"); }});
  // Blanks, a slash and letters outside ASCII show that the client's value is neither checked nor
  // altered. The request spells the header name in lower case, so names are matched without regard
  // to case.
  const std::string sent = "trace 42/ä-Ω not checked at all";
  auto c = MakeContext("GET", "/health", {{"x-request-id", sent}});
  Serve(engine, *c);
  EXPECT_EQ(c->ResponseHeader("X-Request-Id"), sent);
  const auto entries = Access();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].fields.at("request_id"), sent.c_str());
}

TEST(MiddlewareRandomKey, LengthAndAlphabet) {
  // The odd lengths count: a byte gives two hex digits, so a generator that works in whole bytes
  // must cut one digit off to return 1 or 7.
  for (std::size_t n : {0u, 1u, 7u, 8u, 32u, 48u, 64u}) {
    const std::string k = RandomKey(n);
    EXPECT_EQ(k.size(), n);
    EXPECT_TRUE(std::regex_match(k, std::regex("[0-9a-f]*"))) << k;
  }
  // Two keys of 32 hex digits being equal by chance has odds of 1 in 2^128, so a match means that
  // the keys are not random.
  EXPECT_NE(RandomKey(32), RandomKey(32));
}

// ---- CORS ----

using MiddlewareCORS = MiddlewareTest;

TEST_F(MiddlewareCORS, HeadersOnlyForRequestsWithAnOrigin) {
  engine.Handle("GET", "/api/v1/projects", {[](http::Context& c) { OKMsg(c, "ok"); }});

  auto withOrigin = MakeContext("GET", "/api/v1/projects", {{"Origin", "https://app.example"}});
  Serve(engine, *withOrigin);
  EXPECT_EQ(withOrigin->Status(), 200);
  // The origin is repeated instead of answering "*", which browsers refuse for requests with
  // credentials.
  EXPECT_EQ(withOrigin->ResponseHeader("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(withOrigin->ResponseHeader("Access-Control-Allow-Credentials"), "true");
  // A browser sends a custom header across origins only if it is listed here, so a new request
  // header has to be added to the list, and to this test.
  EXPECT_EQ(withOrigin->ResponseHeader("Access-Control-Allow-Headers"),
            "Origin, Content-Type, Accept, Authorization, X-Access-Key, X-Timestamp, X-Nonce, X-Signature, "
            "X-Request-Id, X-Link-Password");
  EXPECT_EQ(withOrigin->ResponseHeader("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS, PATCH");
  // In seconds: a browser may reuse the preflight answer for up to 24 hours, though browsers can
  // set a lower limit of their own.
  EXPECT_EQ(withOrigin->ResponseHeader("Access-Control-Max-Age"), "86400");
  // Scripts may read the headers that name a download, its range and the request.
  EXPECT_EQ(withOrigin->ResponseHeader("Access-Control-Expose-Headers"),
            "Content-Disposition, Content-Range, Content-Length, ETag, X-Request-Id");

  auto without = MakeContext("GET", "/api/v1/projects");
  Serve(engine, *without);
  EXPECT_EQ(without->Status(), 200);
  for (const auto& h : kCORSHeaders) EXPECT_TRUE(without->ResponseHeader(h).empty()) << h;
  EXPECT_TRUE(without->ResponseHeader("Access-Control-Expose-Headers").empty());
  // An answer that echoes the origin tells caches it depends on it.
  EXPECT_EQ(withOrigin->ResponseHeader("Vary"), "Origin");
}

TEST_F(MiddlewareCORS, PreflightIsAnswered204BeforeGuardsAndNotLogged) {
  bool guardRan = false;
  // One path has only a GET route and the other an OPTIONS route of its own. Both must be answered
  // before any route handler is reached.
  engine.Handle("GET", "/api/v1/projects", {[&](http::Context&) { guardRan = true; }});
  engine.Handle("OPTIONS", "/api/v1/files", {[&](http::Context&) { guardRan = true; }});
  for (const char* path : {"/api/v1/projects", "/api/v1/files"}) {
    SCOPED_TRACE(path);
    auto c = MakeContext("OPTIONS", path, {{"Origin", "https://app.example"}});
    Serve(engine, *c);
    EXPECT_EQ(c->Status(), 204);
    EXPECT_TRUE(c->Res().body.empty());
    EXPECT_TRUE(c->ResponseHeader("Content-Type").empty());
    for (const auto& h : kCORSHeaders) EXPECT_FALSE(c->ResponseHeader(h).empty()) << h;
    EXPECT_TRUE(IsHex8(c->ResponseHeader("X-Request-Id")));

    auto bare = MakeContext("OPTIONS", path);
    Serve(engine, *bare);
    EXPECT_EQ(bare->Status(), 204);
    // Without an Origin the answer is still 204, but the request ID is its only header.
    EXPECT_EQ(bare->Res().headers.size(), 1u);
    EXPECT_TRUE(IsHex8(bare->ResponseHeader("X-Request-Id")));
  }
  EXPECT_FALSE(guardRan);
  EXPECT_TRUE(Access().empty());
}

// ---- access log ----

using MiddlewareAccessLog = MiddlewareTest;

TEST_F(MiddlewareAccessLog, LevelFollowsTheStatus) {
  engine.Handle("GET", "/status/:code", {[](http::Context& c) {
                  const int code = std::stoi(std::string(c.Param("code")));
                  // For 200 the handler sets nothing, so that case also covers a request whose
                  // answer was left at its default status.
                  if (code != 200) JSON(c, code, ToJSON(Response{code, "x", std::nullopt}));
                }});
  // The values on both sides of each limit are included: 399 is INFO and 400 WARN, 499 is WARN and
  // 500 ERROR.
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "INFO"}, {201, "INFO"}, {302, "INFO"}, {399, "INFO"}, {400, "WARN"}, {401, "WARN"},
      {403, "WARN"}, {404, "WARN"}, {429, "WARN"}, {499, "WARN"}, {500, "ERROR"}, {503, "ERROR"},
  };
  for (const auto& [code, level] : cases) {
    auto c = MakeContext("GET", "/status/" + std::to_string(code));
    Serve(engine, *c);
  }
  const auto entries = Access();
  // Must stop the test on a mismatch, since the loop pairs entries and cases by index.
  ASSERT_EQ(entries.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(entries[i].fields.at("status"), cases[i].first);
    EXPECT_EQ(entries[i].level, cases[i].second) << cases[i].first;
  }
}

TEST_F(MiddlewareAccessLog, FieldsInOrderWithoutQuery) {
  engine.Handle("GET", "/api/v1/files", {[](http::Context& c) { OKMsg(c, "ok"); }});
  // The query holds a word that must not reach the log; the entry's path ends before the question
  // mark.
  auto c = MakeContext("GET", "/api/v1/files?page=2&keyword=secret", {{"X-Real-IP", "10.0.0.5"}});
  Serve(engine, *c);
  const auto entries = Access();
  ASSERT_EQ(entries.size(), 1u);
  const auto& f = entries[0].fields;
  EXPECT_EQ(entries[0].level, "INFO");
  EXPECT_EQ(Keys(f), (std::vector<std::string>{"status", "method", "path", "ip", "latency", "request_id"}));
  EXPECT_EQ(f.at("status"), 200);
  EXPECT_EQ(f.at("method"), "GET");
  EXPECT_EQ(f.at("path"), "/api/v1/files");
  EXPECT_EQ(f.at("ip"), "10.0.0.5");
  const std::string latency(f.at("latency").as_string());
  // The duration differs from run to run, so only its form is checked, for example 850µs or 1.5ms.
  EXPECT_TRUE(std::regex_match(latency, std::regex(R"(([0-9]+h)?([0-9]+m)?[0-9]+(\.[0-9]+)?(ns|µs|ms|s))")))
      << latency;
}

TEST_F(MiddlewareAccessLog, UserIDOnlyForAnAuthenticatedCaller) {
  engine.Handle("GET", "/me", {[](http::Context& c) {
                  // Set while the handler runs, so the log entry must read the user ID after the
                  // chain and not at its start.
                  c.Set("authUserID", std::uint64_t{42});
                  OKMsg(c, "ok");
                }});
  engine.Handle("GET", "/zero", {[](http::Context& c) {
                  // An ID of 0 counts as no caller, so the field is left out just as it is on the
                  // public route.
                  c.Set("authUserID", std::uint64_t{0});
                  OKMsg(c, "ok");
                }});
  engine.Handle("GET", "/public", {[](http::Context& c) { OKMsg(c, "ok"); }});
  for (const char* path : {"/me", "/zero", "/public"}) {
    auto c = MakeContext("GET", path);
    Serve(engine, *c);
  }
  const auto entries = Access();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(Keys(entries[0].fields),
            (std::vector<std::string>{"status", "method", "path", "ip", "latency", "request_id", "user_id"}));
  EXPECT_EQ(entries[0].fields.at("user_id"), 42u);
  EXPECT_FALSE(entries[1].fields.contains("user_id"));
  EXPECT_FALSE(entries[2].fields.contains("user_id"));
}

TEST_F(MiddlewareAccessLog, ErrorFieldIsTheLastErrorRecordedUntilTheAnswerLeft) {
  engine.Handle("GET", "/x", {[](http::Context& c) {
                  c.Set("authUserID", std::uint64_t{3});
                  c.AddError("first");
                  OKMsg(c, "ok");
                }});
  auto c = MakeContext("GET", "/x");
  engine.Dispatch(*c);
  EXPECT_TRUE(Access().empty()) << "the entry waits for the answer to have left";
  // What the server records when sending the answer fails.
  c->AddError("write: broken pipe");
  c->RunFinished();
  const auto entries = Access();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Keys(entries[0].fields), (std::vector<std::string>{"status", "method", "path", "ip", "latency",
                                                               "request_id", "user_id", "error"}));
  // Two errors were recorded, and only the later one is logged, although it came after the
  // handlers had returned.
  EXPECT_EQ(entries[0].fields.at("error"), "write: broken pipe");
}

TEST(MiddlewareLatencyText, DurationsInTheLargestFittingUnit) {
  using std::chrono::nanoseconds;
  // Below a second a single unit with decimals is used: 1,234,567 ns is 1.234567ms. From a minute
  // on the smaller units stay even when zero, so 60 s is 1m0s, and 123,500 ms is 2 minutes and 3.5
  // seconds, 2m3.5s. Trailing zeros of a fraction are dropped. The smallest 64-bit value has no
  // positive counterpart, so negating it as a signed number would overflow; its text must end one
  // nanosecond higher than that of the largest.
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {123ns, "123ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {1001ns, "1.001µs"},
      {850us, "850µs"},
      {1234567ns, "1.234567ms"},
      {100ms, "100ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1000000001ns, "1.000000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {123500ms, "2m3.5s"},
      {1h, "1h0m0s"},
      {3723s, "1h2m3s"},
      {-1500ms, "-1.5s"},
      {-850us, "-850µs"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

// ---- recovery ----

using MiddlewareRecovery = MiddlewareTest;

TEST_F(MiddlewareRecovery, ThrowingHandlerGetsAnEmpty500AndTheServerGoesOn) {
  bool laterRan = false;
  engine.Handle("POST", "/api/v1/files/upload",
                {[](http::Context&) -> void { throw std::runtime_error("index out of range"); },
                 [&](http::Context&) { laterRan = true; }});
  engine.Handle("GET", "/health", {[](http::Context& c) { OKMsg(c, "ok"); }});

  auto c = MakeContext("POST", "/api/v1/files/upload?project_id=1",
                       {{"Authorization", "Bearer secret-token-value"}, {"User-Agent", "tester"}});
  // The report goes to stderr while the request is served, so capturing has to start before Serve.
  testing::internal::CaptureStderr();
  Serve(engine, *c);
  const std::string report = testing::internal::GetCapturedStderr();

  EXPECT_EQ(c->Status(), 500);
  EXPECT_TRUE(c->Res().body.empty());
  EXPECT_TRUE(c->ResponseHeader("Content-Type").empty());
  EXPECT_FALSE(laterRan);
  EXPECT_TRUE(Access().empty()) << "a chain that threw leaves no access entry";

  EXPECT_NE(report.find("index out of range"), std::string::npos) << report;
  EXPECT_NE(report.find("POST /api/v1/files/upload"), std::string::npos) << report;
  // The value of Authorization is masked while other headers are shown as sent, so the report
  // stays useful without giving away the token.
  EXPECT_NE(report.find("Authorization: *"), std::string::npos) << report;
  EXPECT_NE(report.find("User-Agent: tester"), std::string::npos) << report;
  EXPECT_EQ(report.find("secret-token-value"), std::string::npos) << report;

  // The same engine is used again, which shows that the exception left it in working order. This
  // request also leaves the first access entry.
  auto next = MakeContext("GET", "/health");
  Serve(engine, *next);
  EXPECT_EQ(next->Status(), 200);
  EXPECT_EQ(Access().size(), 1u);
}

TEST_F(MiddlewareRecovery, ForeignExceptionsAreCaughtAndAnAnswerAlreadySetStands) {
  engine.Handle("GET", "/x", {[](http::Context& c) {
                  OKMsg(c, "done");
                  // An int carries no what() text, so a handler for std::exception alone would
                  // miss it, and the report can only say that the exception is unknown. The answer
                  // set before the throw is kept, with its status 200 and its body.
                  throw 42;
                }});
  // The header name is in lower case here, so the masking must not depend on how the client spells
  // it.
  auto c = MakeContext("GET", "/x", {{"authorization", "Basic dXNlcjpwYXNz"}});
  testing::internal::CaptureStderr();
  Serve(engine, *c);
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c->Status(), 200);
  EXPECT_EQ(BodyObject(*c).at("message"), "done");
  EXPECT_NE(report.find("unknown exception"), std::string::npos) << report;
  EXPECT_EQ(report.find("dXNlcjpwYXNz"), std::string::npos) << report;
  EXPECT_TRUE(Access().empty());
}

// ---- caller helpers ----

TEST(MiddlewareCaller, CurrentUserIDAndIsAdminReadTypedValues) {
  // An empty optional means that the value is never set on the context, which differs from setting
  // an empty one, as the "no role" case does.
  struct Case {
    const char* name;
    std::optional<std::any> id;
    std::optional<std::any> role;
    std::uint64_t wantID;
    bool wantAdmin;
  };
  // The stored type must match exactly. An int 7 is not a std::uint64_t, so the ID reads as 0, and
  // std::any("admin") holds a const char* rather than a std::string, so it makes nobody an
  // administrator. Code that sets these keys has to store exactly those two types.
  const std::vector<Case> cases = {
      {"nothing set", std::nullopt, std::nullopt, 0, false},
      {"super admin", std::any(std::uint64_t{1}), std::any(std::string("super_admin")), 1, true},
      {"admin", std::any(std::uint64_t{5}), std::any(std::string("admin")), 5, true},
      {"user", std::any(std::uint64_t{9}), std::any(std::string("user")), 9, false},
      {"no role", std::any(std::uint64_t{9}), std::any(std::string()), 9, false},
      {"letter case counts", std::nullopt, std::any(std::string("Admin")), 0, false},
      {"wrong types", std::any(int{7}), std::any("admin"), 0, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = MakeContext("GET", "/x");
    if (tc.id) c->Set("authUserID", *tc.id);
    if (tc.role) c->Set("authRoleCode", *tc.role);
    EXPECT_EQ(CurrentUserID(*c), tc.wantID);
    EXPECT_EQ(IsAdmin(*c), tc.wantAdmin);
  }
}
