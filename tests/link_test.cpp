// The routes the web console adds beside the file routes (the caller's share links), and the policy the
// console's own files are served with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/file_api.hpp"
#include "support/request_context.hpp"
#include "support/test_server.hpp"

using namespace corvessa;
using namespace corvessa::repository;
using namespace corvessa::testutil;
namespace json = boost::json;

namespace {

// GoogleTest builds the fixture anew for each test, so these uploads run before every body. Alice
// owns two files and Bob one, which lets a test tell a caller's own links from everybody's.
class Links : public ::testing::Test {
 protected:
  Links() {
    alice = api.AddUser("alice");
    bob = api.AddUser("bob");
    const auto p = api.AddProject(alice, "docs");
    reportID = IDOf(api.Upload(alice, p, "report.pdf", "report bytes", "2026/q4"));
    notesID = IDOf(api.Upload(alice, p, "notes.txt", "notes"));
    const auto q = api.AddProject(bob, "pics");
    photoID = IDOf(api.Upload(bob, q, "photo.png", "png bytes"));
  }

  // Creates a share link of the file; its token.
  std::string Share(const Headers& owner, std::uint64_t fileID, const std::string& body = "{}") {
    auto r = api.Call("POST", "/api/v1/files/" + std::to_string(fileID) + "/temp-link", owner, body);
    // A fatal ASSERT cannot be used in a function that returns a value, so a refused request is
    // recorded here and yields an empty token.
    EXPECT_EQ(r.Code(), 0) << r.raw;
    return r.Code() == 0 ? std::string(r.Data().at("token").as_string()) : std::string();
  }

  // Keeps the order of the answer's list, so comparing with a literal vector checks the sorting as
  // well as the membership.
  static std::vector<std::string> Tokens(const ApiAnswer& r) {
    std::vector<std::string> out;
    for (const auto& item : r.Data().at("list").as_array()) out.emplace_back(item.at("token").as_string());
    return out;
  }

  FileApi api;
  Headers alice, bob;
  std::uint64_t reportID = 0, notesID = 0, photoID = 0;
};

}  // namespace

TEST_F(Links, EachCallerListsTheirOwnNewestFirstAndAdministratorsMayAskForAll) {
  // The creation order matters: first, second, bobs. Newest first must therefore give second,
  // first for Alice and bobs, second, first for the administrator.
  const std::string first = Share(alice, reportID, R"({"password":"s3cret","max_count":3})");
  const std::string second = Share(alice, notesID);
  const std::string bobs = Share(bob, photoID);

  auto mine = api.Call("GET", "/api/v1/links", alice);
  ASSERT_EQ(mine.Code(), 0) << mine.raw;
  EXPECT_EQ(Tokens(mine), (std::vector<std::string>{second, first}));
  EXPECT_EQ(mine.Data().at("total"), 2);

  // Index 1 is the older link, the one made with a password and a limit of 3.
  const auto& link = mine.Data().at("list").as_array()[1].as_object();
  EXPECT_EQ(Keys(link), (std::vector<std::string>{"id", "file_id", "user_id", "token", "has_password", "max_count",
                                                  "used_count", "expires_at", "created_at", "file_name",
                                                  "project_id", "url"}));
  EXPECT_EQ(link.at("file_id"), reportID);
  EXPECT_EQ(link.at("file_name"), "report.pdf");
  EXPECT_EQ(link.at("has_password"), true);
  EXPECT_EQ(link.at("max_count"), 3);
  EXPECT_EQ(link.at("url").as_string(), "/api/v1/files/temp/" + first);
  // The answer only tells that a password is set; the password itself must not come back.
  EXPECT_FALSE(link.contains("password"));

  // "all" is an administrator's question; anyone else still sees only their own.
  EXPECT_EQ(Tokens(api.Call("GET", "/api/v1/links?all=true", bob)), (std::vector<std::string>{bobs}));
  EXPECT_EQ(Tokens(api.Call("GET", "/api/v1/links?all=true", api.admin)),
            (std::vector<std::string>{bobs, second, first}));
  // The administrator has shared nothing, so the list is empty: the role alone does not widen it
  // without "all".
  EXPECT_TRUE(Tokens(api.Call("GET", "/api/v1/links", api.admin)).empty());

  // With one link per page, page 1 holds second and page 2 holds first, while the total still
  // counts both links.
  auto paged = api.Call("GET", "/api/v1/links?page=2&page_size=1", alice);
  EXPECT_EQ(Tokens(paged), (std::vector<std::string>{first}));
  EXPECT_EQ(paged.Data().at("total"), 2);

  EXPECT_EQ(api.Call("GET", "/api/v1/links", {}).status, 401);
}

TEST_F(Links, RevokingClosesTheLinkForTheOwnerOrAnAdministratorOnly) {
  const std::string token = Share(alice, reportID);
  const std::string bobs = Share(bob, photoID);
  // Takes the first listed link, which is the right one only because each caller has made exactly
  // one here.
  const auto idOf = [&](const Headers& who) {
    return IDOf(api.Call("GET", "/api/v1/links", who).Data().at("list").at(0));
  };
  const std::string aliceLink = "/api/v1/links/" + std::to_string(idOf(alice));
  const std::string bobLink = "/api/v1/links/" + std::to_string(idOf(bob));
  // Shows that the link works before it is revoked, so the 400 further down is the effect of the
  // DELETE.
  ASSERT_EQ(api.Raw("GET", "/api/v1/files/temp/" + token, {}).status, 200);

  // The status is that of the HTTP answer and the code is the one in its body. They can differ: an
  // ID that is not a number gives 400 with code 1.
  struct Case {
    const char* who;
    const Headers* bearer;
    std::string target;
    int status;
    std::int64_t code;
    std::string message;
  };
  // The cases run in order on the same links. Bob's refused attempt must leave Alice's link in
  // place, or her own DELETE would fail; her second one then finds nothing. A foreign link answers
  // exactly like a missing one, so the answer does not reveal that it exists.
  const Case cases[] = {
      {"someone else's", &bob, aliceLink, 404, 404, "资源不存在"},
      {"not a number", &alice, "/api/v1/links/x", 400, 1, "无效的资源ID"},
      {"the owner", &alice, aliceLink, 200, 0, "链接已撤销"},
      {"already revoked", &alice, aliceLink, 404, 404, "资源不存在"},
      {"an administrator", &api.admin, bobLink, 200, 0, "链接已撤销"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    auto r = api.Call("DELETE", c.target, *c.bearer);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.Code(), c.code);
    EXPECT_EQ(r.Message(), c.message);
  }

  // A revoked link answers like an expired one, and the file itself stays.
  for (const std::string& t : {token, bobs}) {
    auto r = api.Raw("GET", "/api/v1/files/temp/" + t, {});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(FileApi::MessageOf(r), "链接已过期或失效");
  }
  EXPECT_EQ(api.Call("GET", "/api/v1/files/" + std::to_string(reportID), alice).Code(), 0);
  // Two of the five requests succeeded, Alice's and the administrator's, and each left one entry
  // with status 1.
  EXPECT_EQ(api.Scalar("SELECT count(*) FROM operation_logs WHERE action = 'delete' AND resource_type = 'temp_link' "
                       "AND status = 1"),
            2);
}

TEST(ConsoleFiles, AreServedWithAPolicyThatRunsOnlyTheConsolesOwnCode) {
  TestServer s({.frontEnd = true});
  for (const char* target : {"/", "/projects/3/files", "/assets/app.js", "/favicon.svg"}) {
    SCOPED_TRACE(target);
    auto r = s.Fetch("GET", target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    // A missing header becomes an empty policy, which fails the searches below instead of reading
    // an empty optional.
    const std::string policy = r->Header("Content-Security-Policy").value_or("");
    // The test console has no inline loader, so it runs no script at all; never the origin's scripts.
    EXPECT_NE(policy.find("script-src 'none';"), std::string::npos) << policy;
    EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << policy;
    // The search covers the whole policy, so the word is refused in any directive, not just the
    // one for scripts.
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
  }
  // The API's own answers are data, not pages: they carry no console policy.
  auto status = s.Fetch("GET", "/api/v1/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->Header("Content-Security-Policy").has_value());
}
