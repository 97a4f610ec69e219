// The assembled server, started in-process, as a client sees it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <regex>

#include <boost/json.hpp>

#include "support/process.hpp"
#include "support/test_server.hpp"
#include "utils/logger.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::app;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Syncs the logger before reading, so entries still held in its buffers reach the files under the
// server's work folder first.
std::string AppLog(testutil::TestServer& s) {
  s.app().logger->Sync();
  return testutil::ReadDailyLogs(s.Work() / "storage/logs");
}

// The access entries of the log files, parsed.
std::vector<json::object> AccessEntries(testutil::TestServer& s) {
  std::vector<json::object> out;
  std::istringstream in(AppLog(s));
  for (std::string line; std::getline(in, line);) {
    // Every line has to be a JSON object with a "msg" key: parse, as_object and at throw
    // otherwise, so a malformed log line fails the test instead of being skipped.
    auto v = json::parse(line);
    if (v.as_object().at("msg") == "access") out.push_back(v.as_object());
  }
  return out;
}

// The server writes the access entry just after the answer has left; give it a moment.
std::vector<json::object> WaitForAccessEntries(testutil::TestServer& s, std::size_t n) {
  // Polls up to 200 times, 10 ms apart, so about two seconds at most. On timeout the last read is
  // returned even if it is short, and the caller's size assertion then reports the real count.
  // More than n entries can come back too.
  for (int i = 0; i < 200; ++i) {
    auto entries = AccessEntries(s);
    if (entries.size() >= n) return entries;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return AccessEntries(s);
}

}  // namespace

TEST(HttpApi, HealthStatusAndTheAccessLog) {
  testutil::TestServer s;
  // The query is there for the log check further down: the entry is looked up as plain "/health",
  // so the logged path must leave "?probe=1" out.
  auto health = s.Fetch("GET", "/health?probe=1");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"status":"ok"})");
  EXPECT_EQ(health->Header("Content-Type"), "application/json; charset=utf-8");
  // A missing header becomes an empty string, which fails the match below. regex_match covers the
  // whole text, so exactly eight lowercase hex digits pass.
  const std::string id = health->Header("X-Request-Id").value_or("");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << id;
  EXPECT_FALSE(health->Header("Access-Control-Allow-Origin"));

  // An id sent by the client is kept instead of a generated one, both in the answer and, as
  // checked below, in the access entry.
  auto status = s.Fetch("GET", "/api/v1/status", {{"X-Request-Id", "my-own-id"}});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Header("X-Request-Id"), "my-own-id");
  auto v = json::parse(status->body).as_object();
  EXPECT_EQ(v.at("code"), 0);
  EXPECT_EQ(v.at("message"), "success");
  const auto& data = v.at("data").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : data) keys.emplace_back(kv.key());
  // Comparing vectors makes the order count as well as the names: Boost.JSON objects iterate in
  // insertion order, which after parsing is the order in the body.
  EXPECT_EQ(keys, (std::vector<std::string>{"site_name", "site_description", "site_logo", "site_icp",
                                            "site_copyright", "site_enabled", "register_enabled", "maintenance_msg"}));
  EXPECT_EQ(data.at("site_name"), "墨岚文件存储云平台");
  EXPECT_EQ(data.at("site_copyright"), "Copyright © Corvessa");
  EXPECT_EQ(data.at("site_enabled"), true);
  // Chinese is written as it is, never as escapes.
  EXPECT_NE(status->body.find("墨岚文件存储云平台"), std::string::npos);

  auto missing = s.Fetch("GET", "/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found");
  EXPECT_EQ(missing->Header("Content-Type"), "text/plain");

  auto entries = WaitForAccessEntries(s, 3);
  ASSERT_EQ(entries.size(), 3u);
  // Entries are written once each answer has left, so they are looked up by path, not by position.
  auto byPath = [&](std::string_view path) {
    for (const auto& e : entries)
      if (e.at("path").as_string() == path) return e;
    // ASSERT macros need a function returning void, so the lambda records a failure and hands back
    // an empty object. The caller's at() then throws, which ends the test.
    ADD_FAILURE() << "no access entry for " << path;
    return json::object{};
  };
  const auto h = byPath("/health");
  std::vector<std::string> fields;
  for (const auto& kv : h) fields.emplace_back(kv.key());
  EXPECT_EQ(fields, (std::vector<std::string>{"level", "ts", "caller", "msg", "status", "method", "path", "ip",
                                              "latency", "request_id"}));
  EXPECT_EQ(h.at("level"), "INFO");
  EXPECT_EQ(h.at("status"), 200);
  EXPECT_EQ(h.at("method"), "GET");
  EXPECT_EQ(h.at("ip"), "127.0.0.1");
  EXPECT_EQ(h.at("request_id"), json::value(id));
  EXPECT_EQ(byPath("/api/v1/status").at("request_id"), "my-own-id");
  EXPECT_EQ(byPath("/nowhere").at("level"), "WARN");
  EXPECT_EQ(byPath("/nowhere").at("status"), 404);
}

TEST(HttpApi, CorsPreflightAndRedirects) {
  testutil::TestServer s;
  auto pre = s.Fetch("OPTIONS", "/api/v1/projects", {{"Origin", "https://app.example"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->Header("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(pre->Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(pre->Header("Access-Control-Max-Age"), "86400");
  // A preflight still gets a request id, although it leaves no access entry.
  EXPECT_TRUE(pre->Header("X-Request-Id"));

  auto bare = s.Fetch("OPTIONS", "/api/v1/projects");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 204);
  EXPECT_FALSE(bare->Header("Access-Control-Allow-Origin"));

  auto withOrigin = s.Fetch("GET", "/health", {{"Origin", "https://app.example"}});
  EXPECT_EQ(withOrigin->Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS, PATCH");

  // The trailing slash is dropped by a permanent redirect, and the query has to survive it.
  auto redirect = s.Fetch("GET", "/api/v1/status/?x=1");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->Header("Location"), "/api/v1/status?x=1");

  // Preflights leave no access entry; the GET and the redirect do.
  auto entries = WaitForAccessEntries(s, 2);
  // The wait above returns as soon as two entries exist. The extra pause gives a wrongly logged
  // preflight time to show up before the exact count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  entries = AccessEntries(s);
  ASSERT_EQ(entries.size(), 2u);
  // Entries are written once each answer has left, so two requests may log in either order.
  std::map<std::string, std::int64_t> statusByPath;
  for (const auto& e : entries) statusByPath[std::string(e.at("path").as_string())] = e.at("status").as_int64();
  EXPECT_EQ(statusByPath, (std::map<std::string, std::int64_t>{{"/health", 200}, {"/api/v1/status/", 301}}));
}

TEST(HttpApi, TheFrontEndAnswersWhatNothingElseDoes) {
  testutil::TestServer s({.frontEnd = true});
  const std::string index = "<!doctype html><title>front</title>";
  const fs::path dist = s.Dir().Path() / "backend/dist";
  // The link sits inside the served folder but points at the configuration outside it, so a check
  // of the path text alone would let it through. The leak.yaml case below expects the index page
  // instead.
  fs::create_symlink(s.Work() / "config.yaml", dist / "assets/leak.yaml");

  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
  };
  // The fallback answers 200 just as a real file does, so for most cases only the body tells which
  // of the two was served.
  const Case cases[] = {
      {"GET", "/some/client/route", 200, index},
      {"DELETE", "/api/v1/auth/login", 200, index},
      {"GET", "/assets/app.js", 200, "console.log('app');"},
      {"GET", "/assets/missing.js", 200, index},
      {"GET", "/assets/", 200, index},
      // Nothing outside the front-end folder is ever served.
      {"GET", "/assets/../../work/config.yaml", 200, index},
      {"GET", "/assets/..%2f..%2fwork%2fconfig.yaml", 200, index},
      {"GET", "/assets/%2e%2e/%2e%2e/work/config.yaml", 200, index},
      {"GET", "/assets/..%5c..%5cwork%5cconfig.yaml", 200, index},
      // A raw backslash is not a valid request target at all.
      {"GET", "/assets/..\\..\\work\\config.yaml", 400, "400 Bad Request"},
      {"GET", "/assets/leak.yaml", 200, index},
      {"GET", "/favicon.svg", 200, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"GET", "/health", 200, R"({"status":"ok"})"},
  };
  for (const auto& c : cases) {
    auto r = s.Fetch(c.method, c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.target;
  }
  auto js = s.Fetch("GET", "/assets/app.js");
  EXPECT_EQ(js->Header("Content-Type"), "text/javascript; charset=utf-8");
  auto page = s.Fetch("GET", "/anything");
  EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->Header("Accept-Ranges"), "bytes");
  // Asserted rather than expected, because the value is dereferenced for the conditional request
  // below.
  ASSERT_TRUE(page->Header("Last-Modified"));

  // Both ends of a byte range are inclusive, so 0-8 is nine bytes: "<!doctype".
  auto range = s.Fetch("GET", "/anything", {{"Range", "bytes=0-8"}});
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "<!doctype");
  auto unchanged = s.Fetch("GET", "/anything", {{"If-Modified-Since", *page->Header("Last-Modified")}});
  EXPECT_EQ(unchanged->status, 304);
  auto head = s.Fetch("HEAD", "/favicon.svg");
  EXPECT_EQ(head->status, 200);
  // 41 is the length of the SVG text that the GET case above receives; HEAD announces it without
  // sending the body.
  EXPECT_EQ(head->Header("Content-Length"), "41");
  EXPECT_EQ(head->body, "");

  // This has to come last, since the fallback checks above need the index page. With the file
  // gone, the running server gives the plain 404 again, so it must notice the removal without a
  // restart.
  fs::remove(dist / "index.html");
  auto gone = s.Fetch("GET", "/anything");
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->body, "404 page not found");
}
