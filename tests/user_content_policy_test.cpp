// Users' files and the console share one origin. The answers that carry a user's bytes are kept from
// acting as part of it (a sandbox, no use by other sites), and the console's policy trusts the hashes of
// its own inline loaders, never the origin: a script uploaded and fetched through a share link from
// this origin would otherwise run as the console's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/file_api.hpp"
#include "support/test_server.hpp"
#include "utils/security.hpp"

using namespace corvessa;
using namespace corvessa::testutil;
namespace json = boost::json;

TEST(UserContent, AnswersCarryingAUsersBytesAreSandboxedAndKeptToThisOrigin) {
  FileApi api;
  const Headers alice = api.AddUser("alice");
  const auto project = api.AddProject(alice, "web");
  const auto id = IDOf(api.Upload(alice, project, "evil.js", "alert(document.cookie)", "", "text/javascript"));
  auto link = api.Call("POST", "/api/v1/files/" + std::to_string(id) + "/temp-link", alice, "{}");
  ASSERT_EQ(link.Code(), 0) << link.raw;
  const std::string share = "/api/v1/files/temp/" + std::string(link.Data().at("token").as_string());

  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    int status;
  };
  const std::vector<Case> cases{
      {"download", "/api/v1/files/" + std::to_string(id) + "/download", alice, 200},
      {"download of a range", "/api/v1/files/" + std::to_string(id) + "/download", {alice[0], {"Range", "bytes=0-4"}},
       206},
      {"share link", share, {}, 200},
      {"share link, a range", share, {{"Range", "bytes=0-4"}}, 206},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto r = api.Raw("GET", tc.target, tc.headers);
    ASSERT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(r.Header("Cross-Origin-Resource-Policy"), "same-origin");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
}

TEST(ConsolePolicy, ScriptsAreTrustedByTheHashOfTheInlineLoaderNeverByOrigin) {
  TestServer s({.frontEnd = true});
  const auto index = s.Dir().Path() / "backend/dist/index.html";
  const std::string loader = "{const s=document.createElement('script');s.src='/assets/app.js';document.head.append(s)}";
  const std::string other = "console.log('second')";
  const auto hash = [](const std::string& script) { return "'sha256-" + Base64Encode(SHA256Bytes(script)) + "'"; };

  struct Case {
    const char* name;
    std::string html;
    std::string scriptSrc;  // what script-src must hold exactly
  };
  const std::vector<Case> cases{
      {"no script", "<!doctype html><title>c</title>", "'none'"},
      {"a script by address only", R"(<!doctype html><script type="module" src="/assets/app.js"></script>)", "'none'"},
      {"one loader", "<!doctype html><script>" + loader + "</script>", hash(loader) + " 'strict-dynamic'"},
      {"two loaders beside an addressed one",
       "<script>" + loader + R"(</script><script src="/assets/app.js"></script><script type="x">)" + other + "</script>",
       hash(loader) + " " + hash(other) + " 'strict-dynamic'"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case is a new build of the console while the server runs.
    std::filesystem::remove(index);
    std::ofstream(index) << tc.html;
    for (const char* target : {"/", "/share/abc", "/assets/app.js", "/favicon.svg"}) {
      SCOPED_TRACE(target);
      auto r = s.Fetch("GET", target);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 200);
      const std::string policy = r->Header("Content-Security-Policy").value_or("");
      EXPECT_NE(policy.find("script-src " + tc.scriptSrc + ";"), std::string::npos) << policy;
      EXPECT_EQ(policy.find("script-src 'self'"), std::string::npos) << policy;
      EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    }
  }
}
