// Route matching of the engine, without sockets.
#include <gtest/gtest.h>

#include "http/engine.hpp"

using namespace corvessa;
using namespace corvessa::http;

namespace {

// The body tells which route ran and what it captured: the route's name, a bar, then both
// parameters run together. No route here declares both id and token, so the absent one adds
// nothing, as in "temp|abc" or "health|".
Handler Named(std::string name) {
  return [name](Context& c) { c.Data(200, "text/plain", name + "|" + std::string(c.Param("id")) + std::string(c.Param("token"))); };
}

struct Outcome {
  int status;
  std::string body;
  std::string location;
};

// Builds the request by hand: target stays whole, while path ends before the first '?' or is the
// whole target when there is none. For "/api/v1/files/?page=2" the path is "/api/v1/files/", and
// the query kept in the redirect can come only from target.
Outcome Serve(const Engine& e, std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  r.path = target.substr(0, target.find('?'));
  Context c(std::move(r));
  e.Dispatch(c);
  return {c.Res().status, c.Res().body, std::string(c.ResponseHeader("Location"))};
}

}  // namespace

TEST(Engine, MatchesExactlyWithStaticSegmentsFirst) {
  Engine e;
  std::vector<std::string> order;
  e.Use([&](Context& c) {
    order.push_back("global");
    c.Next();
  });
  RouterGroup api(e, "/api/v1");
  // This route needs a segment after temp, so "/files/temp" alone falls to the :id route and
  // answers "info|temp".
  api.GET("/files/temp/:token", {Named("temp")});
  api.GET("/files/:id", {Named("info")});
  api.GET("/files/:id/download", {Named("download")});
  api.POST("/files/:id/restore", {Named("restore")});
  api.GET("/files", {Named("list")});
  e.Handle("GET", "/health", {Named("health")});

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* location;
  };
  const Case cases[] = {
      {"GET", "/health", 200, "health|", ""},
      {"GET", "/api/v1/files", 200, "list|", ""},
      {"GET", "/api/v1/files/7", 200, "info|7", ""},
      {"GET", "/api/v1/files/temp/abc", 200, "temp|abc", ""},
      {"GET", "/api/v1/files/temp", 200, "info|temp", ""},
      {"GET", "/api/v1/files/7/download", 200, "download|7", ""},
      {"POST", "/api/v1/files/7/restore", 200, "restore|7", ""},
      // Another method on a known path is simply unmatched.
      {"DELETE", "/api/v1/files/7", 404, "404 page not found", ""},
      {"GET", "/api/v1/files/7/restore", 404, "404 page not found", ""},
      {"GET", "/api/v1/files/7/download/x", 404, "404 page not found", ""},
      {"GET", "/api/v1/files//download", 404, "404 page not found", ""},
      {"GET", "/API/v1/files", 404, "404 page not found", ""},
      // A trailing slash too many: 301 for GET, 307 otherwise, query kept.
      {"GET", "/health/", 301, "", "/health"},
      {"GET", "/api/v1/files/?page=2", 301, "", "/api/v1/files?page=2"},
      {"POST", "/api/v1/files/7/restore/", 307, "", "/api/v1/files/7/restore"},
      {"GET", "/", 404, "404 page not found", ""},
  };
  for (const auto& c : cases) {
    const auto o = Serve(e, c.method, c.target);
    EXPECT_EQ(o.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(o.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(o.location, c.location) << c.method << " " << c.target;
  }
  // Every request, unmatched and redirected ones included, passed the global middleware.
  EXPECT_EQ(order.size(), std::size(cases));
}

TEST(Engine, ChainRunsInOrderAndAbortStopsTheRest) {
  Engine e;
  std::string trace;
  e.Use([&](Context& c) {
    trace += "a<";
    c.Next();
    trace += ">a";
  });
  e.Use([&](Context& c) {
    trace += "b";
    c.Next();
  });
  // The guard does not call Next, yet the handler after it runs: a handler that returns without
  // Abort lets the chain go on.
  RouterGroup g(e, "/g", {[&](Context& c) {
                  trace += "[guard]";
                  if (c.Query("deny")) {
                    c.Data(403, "", "");
                    c.Abort();
                  }
                }});
  g.GET("/x", {[&](Context& c) {
    trace += "[handler]";
    c.Data(200, "", "");
  }});

  Request r;
  r.method = "GET";
  r.path = "/g/x";
  r.target = "/g/x";
  Context ok(std::move(r));
  e.Dispatch(ok);
  EXPECT_EQ(trace, "a<b[guard][handler]>a");

  trace.clear();
  Request d;
  d.method = "GET";
  d.path = "/g/x";
  d.target = "/g/x?deny=1";
  // No server parses the target in this test, so the parsed query is filled in beside it.
  d.query = {{"deny", "1"}};
  Context denied(std::move(d));
  e.Dispatch(denied);
  // Abort keeps [handler] out, but the first middleware is still inside its Next call and adds
  // ">a" once that returns.
  EXPECT_EQ(trace, "a<b[guard]>a");
  EXPECT_EQ(denied.Res().status, 403);
  EXPECT_TRUE(denied.IsAborted());
}

TEST(Engine, RegistrationMistakesAreRefused) {
  Engine e;
  e.Handle("GET", "/a/:id", {Named("x")});
  EXPECT_THROW(e.Handle("GET", "/a/:id", {Named("y")}), std::logic_error);
  // A position that already holds :id does not take a second parameter name, even as part of a
  // longer path.
  EXPECT_THROW(e.Handle("GET", "/a/:name/b", {Named("y")}), std::logic_error);
  // Middleware has to be added before the first route is registered; after that, Use throws.
  EXPECT_THROW(e.Use([](Context&) {}), std::logic_error);
}
