// Temporary links through the assembled server: creating them behind authentication, and using them on the
// public route with their expiry, use limit and password.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/file_api.hpp"
#include "utils/time.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::app;
namespace json = boost::json;
using testutil::ApiAnswer;
using testutil::Headers;
using testutil::HttpResponse;
using testutil::IDOf;

namespace {

// One message covers links that are expired, used up or unknown, so the answer does not tell these
// cases apart.
constexpr std::string_view kExpired = "链接已过期或失效";
constexpr std::string_view kWrongPassword = "访问密码错误";
constexpr std::string_view kNotFound = "资源不存在";
// Seven days of 86400 seconds, the longest validity a link can get.
constexpr std::int64_t kWeek = 604800;

// Every test starts with its own server, the user alice, one project and one uploaded file. The
// helpers create links over HTTP as alice, use them without credentials, and read the counters
// straight from the database.
class TempLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project = api.AddProject(alice, "p");
    // The name holds two non-ASCII characters and a space for the Content-Disposition check, and
    // the content is 25 bytes long, the size the traffic check expects.
    file = IDOf(api.Upload(alice, project, "报告 1.html", "<script>alert(1)</script>", "share", "text/html"));
  }

  // Must stay declared before alice, whose initializer already calls it to add the user.
  testutil::FileApi api;
  Headers alice = api.AddUser("alice");
  std::uint64_t project = 0;
  std::uint64_t file = 0;

  ApiAnswer CreateAs(const Headers& bearer, const std::string& body) {
    return api.Call("POST", "/api/v1/files/" + std::to_string(file) + "/temp-link", bearer, body);
  }
  ApiAnswer Create(const std::string& body) { return CreateAs(alice, body); }
  // A new link's token.
  std::string Token(const json::object& body) {
    // A refused creation is recorded as a failure and yields an empty token, so the test goes on
    // instead of throwing on absent data.
    const auto r = Create(json::serialize(body));
    EXPECT_EQ(r.Code(), 0) << r.Message();
    return r.Code() == 0 ? std::string(r.Data().at("token").as_string()) : std::string();
  }
  // The query is appended as it stands, so it has to bring its own question mark.
  HttpResponse Use(const std::string& token, const std::string& query = "", const Headers& headers = {}) {
    return api.Raw("GET", "/api/v1/files/temp/" + token + query, {}, headers);
  }
  // The failure message of a use, or "" for a served one.
  std::string Refusal(const HttpResponse& r) {
    // A partial answer counts as served, just like a full one.
    if (r.status == 200 || r.status == 206) return "";
    return testutil::FileApi::MessageOf(r);
  }
  std::int64_t Used(const std::string& token) {
    return api.Scalar("SELECT used_count FROM temp_links WHERE token = ?", {token});
  }
  // Seconds from now until the link's end of validity, as answered.
  std::int64_t ValidFor(const ApiAnswer& r) {
    // Works in whole seconds, which is why callers compare with a tolerance of 2. An unreadable
    // time gives -1, which is far from the expected validities.
    const auto at = ParseTime(std::string(r.Data().at("expires_at").as_string()));
    EXPECT_TRUE(at.has_value());
    return at ? at->sec - Now().sec : -1;
  }
};

}  // namespace

TEST_F(TempLinkTest, CreationAnswersTheLinkAndCapsItsValidity) {
  const auto plain = Create("{}");
  ASSERT_EQ(plain.Code(), 0) << plain.Message();
  std::vector<std::string> keys;
  for (const auto& kv : plain.Data().as_object()) keys.emplace_back(kv.key());
  // Comparing the whole list pins both the set of keys and their order, so an added field such as
  // a password would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "url", "expires_at", "has_password", "max_count"}));
  const std::string token(plain.Data().at("token").as_string());
  // 48 lowercase hex digits, which is 24 bytes.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{48}"))) << token;
  EXPECT_EQ(plain.Data().at("url").as_string(), "/api/v1/files/temp/" + token);
  EXPECT_EQ(plain.Data().at("has_password"), false);
  EXPECT_EQ(plain.Data().at("max_count"), 0);
  // With no expires_in in the body and the setting untouched, a link lasts one hour.
  EXPECT_NEAR(ValidFor(plain), 3600, 2);
  EXPECT_EQ(api.Scalar("SELECT count(*) FROM operation_logs WHERE action = 'create' AND resource_type = 'file' "
                       "AND resource_id = ? AND resource_name = 'temp_link'",
                       {file}),
            1);

  // A short wish of 10 seconds is granted as it is, while 1000000 seconds exceeds 604800 and is
  // cut to a week. With expires_in 0 the setting decides, and its 1000000 is cut in the same way.
  // A setting that is no number falls back to 3600.
  EXPECT_NEAR(ValidFor(Create(R"({"expires_in":10})")), 10, 2);
  EXPECT_NEAR(ValidFor(Create(R"({"expires_in":1000000})")), kWeek, 2);
  api.SetSetting("temp_link_max_age", "1000000");
  EXPECT_NEAR(ValidFor(Create(R"({"expires_in":0})")), kWeek, 2);
  api.SetSetting("temp_link_max_age", "soon");
  EXPECT_NEAR(ValidFor(Create("{}")), 3600, 2);

  // The password is kept only as a bcrypt hash and never answered.
  const auto locked = Create(R"({"password":"s3cret","max_count":-4})");
  ASSERT_EQ(locked.Code(), 0);
  EXPECT_EQ(locked.Data().at("has_password"), true);
  // A negative limit is accepted and answered unchanged; like 0 it means unlimited.
  EXPECT_EQ(locked.Data().at("max_count"), -4);
  // Looks for the plain password and for "$2", the start of a bcrypt hash, anywhere in the answer
  // and not only under an expected key.
  const std::string answer = json::serialize(locked.Data());
  EXPECT_EQ(answer.find("s3cret"), std::string::npos);
  EXPECT_EQ(answer.find("$2"), std::string::npos);
  // The pattern asks for bcrypt's 2a form with cost 10.
  EXPECT_EQ(api.Scalar("SELECT count(*) FROM temp_links WHERE token = ? AND password LIKE '$2a$10$%'",
                       {std::string(locked.Data().at("token").as_string())}),
            1);
  // An empty password is the same as none, so the link is open.
  EXPECT_EQ(Create(R"({"password":""})").Data().at("has_password"), false);

  // An array is valid JSON but no object and has its own message. For a value of the wrong type
  // only the prefix is pinned, since rfind from position 0 matches at the start alone.
  EXPECT_EQ(Create("[]").Message(), "参数错误: 请求体必须是JSON对象");
  EXPECT_EQ(Create(R"({"max_count":"many"})").Message().rfind("参数错误: ", 0), 0u);

  // Another user may not share the file; an administrator may, and is the link's creator.
  const Headers bob = api.AddUser("bob");
  EXPECT_EQ(CreateAs(bob, "{}").Message(), "没有操作权限");
  const auto byAdmin = CreateAs(api.admin, "{}");
  ASSERT_EQ(byAdmin.Code(), 0);
  EXPECT_EQ(api.Scalar("SELECT user_id FROM temp_links WHERE token = ?",
                       {std::string(byAdmin.Data().at("token").as_string())}),
            static_cast<std::int64_t>(api.UserID("admin")));

  // A delete without permanent=true moves the file to the recycle bin, where no new link can be
  // made for it.
  ASSERT_EQ(api.Call("DELETE", "/api/v1/files/" + std::to_string(file), alice).Code(), 0);
  EXPECT_EQ(Create("{}").Message(), "文件已在回收站中");
}

TEST_F(TempLinkTest, AUseServesTheFileInASandboxAndCountsADownload) {
  const std::string token = Token({});
  // Public: no credentials, and still served while the site is in maintenance.
  api.SetSetting("site_enabled", "false");
  // Shows that maintenance is really on: the ordinary route refuses even a logged-in user, so the
  // served link below is a true exception.
  ASSERT_EQ(api.Raw("GET", "/api/v1/files", alice).status, 503);

  const auto r = Use(token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "<script>alert(1)</script>");
  // The plain filename has one underscore per non-ASCII character, not per byte. The real name
  // follows in filename*, percent-encoded as UTF-8 with the space as %20.
  EXPECT_EQ(r.Header("Content-Disposition"),
            "inline; filename=\"__ 1.html\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.html");
  // Whoever holds the link may fetch it, password or not: no cache may keep it.
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.Header("Content-Type"), "text/html");
  // The file is sent inline as HTML, and the bare sandbox policy keeps the browser from running
  // its script. The nosniff header holds the browser to the declared type.
  EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(r.Header("Last-Modified"));

  // A range from the first byte is a use and a download of its own, charged as the whole file.
  const auto part = Use(token, "", {{"Range", "bytes=0-7"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "<script>");
  EXPECT_EQ(Used(token), 2);
  EXPECT_EQ(api.DownloadCount(file), 2);
  // Both uses are booked to alice, the owner of the file, with the full 25 bytes each, although
  // the second one sent only 8.
  EXPECT_EQ(api.Scalar("SELECT count(*) FROM traffic_logs WHERE type = 2 AND file_id = ? AND user_id = ? AND size = ?",
                       {file, api.UserID("alice"), 25}),
            2);
  // A use is no operation of a user's.
  EXPECT_EQ(api.Scalar("SELECT count(*) FROM operation_logs WHERE action = 'download'"), 0);
}

// First checks the limit one request at a time, then with requests running at once, where a
// separate check and increment of the counter could let too many through.
TEST_F(TempLinkTest, TheUseLimitHoldsEvenForParallelUses) {
  const std::string once = Token({{"max_count", 1}});
  EXPECT_EQ(Refusal(Use(once)), "");
  EXPECT_EQ(Refusal(Use(once)), kExpired);
  EXPECT_EQ(Used(once), 1);

  // Limits of 0 and -1 never refuse, yet the uses are still counted.
  for (const int unlimited : {0, -1}) {
    const std::string token = Token({{"max_count", unlimited}});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Refusal(Use(token)), "") << unlimited;
    EXPECT_EQ(Used(token), 3);
  }

  constexpr int kCallers = 12;
  // Limit 1 is run three times to give a race more chances to show.
  for (const int limit : {1, 1, 1, 3}) {
    const std::string token = Token({{"max_count", limit}});
    // Downloads are counted per file, so they add up over all links of this test and only the
    // difference belongs to this one.
    const std::int64_t before = api.DownloadCount(file);
    int served = 0;
    for (const auto& r : api.Together(kCallers, "GET", "/api/v1/files/temp/" + token, {})) {
      const auto refusal = Refusal(r);
      if (refusal.empty()) {
        ++served;
      } else {
        EXPECT_EQ(refusal, kExpired);
      }
    }
    // Exact on both sides: no use beyond the limit is served, and no permitted one is lost to the
    // competition.
    EXPECT_EQ(served, limit);
    EXPECT_EQ(Used(token), limit);
    EXPECT_EQ(api.DownloadCount(file) - before, limit);
  }
}

TEST_F(TempLinkTest, ExpiryComesFirstAndUnknownTokensLookExpired) {
  const std::string token = Token({{"password", "s3cret"}});
  // Shows that link and password work, so the later refusal can only come from the changed expiry.
  EXPECT_EQ(Refusal(Use(token, "?password=s3cret")), "");
  ASSERT_TRUE(orm::Exec(api.DB(), "UPDATE temp_links SET expires_at = ? WHERE token = ?",
                        {InLocalZone(Now().sec - 1), token}));
  EXPECT_EQ(Refusal(Use(token, "?password=s3cret")), kExpired);
  // A wrong password on an expired link still gets the expiry message, so expiry is checked before
  // the password.
  EXPECT_EQ(Refusal(Use(token, "?password=wrong")), kExpired);

  // A token that is too short, a well-formed one that was never issued, an overlong one, raw bytes
  // including NUL, non-ASCII text and a piece of SQL: all get the same ordinary refusal and no
  // server error.
  for (const std::string& bad : {std::string("0"), std::string(48, 'f'), std::string(600, 'a'), std::string("%00%FF"),
                                std::string("%E9%93%BE.~-_"), std::string("'%20OR%201=1")})
    EXPECT_EQ(Refusal(Use(bad)), kExpired) << bad;
}

TEST_F(TempLinkTest, PasswordsComeFromTheQueryBeforeTheHeader) {
  const std::string token = Token({{"password", "s3cret"}});
  struct Case {
    std::string query;
    std::string header;  // X-Link-Password; none when empty
    std::string_view refusal;
  };
  // A non-empty query password decides alone, so a wrong one is refused even next to a correct
  // header. An empty query password counts as absent and lets the header decide.
  const std::vector<Case> cases = {
      {"", "", kWrongPassword},
      {"?password=wrong", "", kWrongPassword},
      {"?password=", "wrong", kWrongPassword},
      {"?password=wrong", "s3cret", kWrongPassword},
      {"?password=s3cret", "", ""},
      {"", "s3cret", ""},
      {"?password=", "s3cret", ""},
      {"?password=s3cret", "wrong", ""},
  };
  // Mirrors the counter the link should have after each case.
  std::int64_t served = 0;
  for (const Case& c : cases) {
    Headers headers;
    if (!c.header.empty()) headers.emplace_back("X-Link-Password", c.header);
    EXPECT_EQ(Refusal(Use(token, c.query, headers)), c.refusal) << c.query << " / " << c.header;
    if (c.refusal.empty()) ++served;
    // A refused password costs the link no use.
    EXPECT_EQ(Used(token), served) << c.query << " / " << c.header;
  }

  // A link without password ignores one that is given.
  EXPECT_EQ(Refusal(Use(Token({}), "?password=anything")), "");
}

TEST_F(TempLinkTest, LinksFollowTheirFileThroughTheRecycleBin) {
  const std::string token = Token({});
  const std::string id = std::to_string(file);
  ASSERT_EQ(api.Call("DELETE", "/api/v1/files/" + id, alice).Code(), 0);
  // A file in the recycle bin is reported as missing, not as an expired link. The link itself
  // survives, so the same token works again after the restore.
  EXPECT_EQ(Refusal(Use(token)), kNotFound);
  ASSERT_EQ(api.Call("POST", "/api/v1/files/" + id + "/restore", alice).Code(), 0);
  EXPECT_EQ(Refusal(Use(token)), "");

  // A blob gone from the disk is a read failure, and no use.
  const std::string blob = api.BlobPath(file);
  ASSERT_TRUE(std::filesystem::remove(blob));
  EXPECT_EQ(Refusal(Use(token)), "文件读取失败");
  // The single use is the one after the restore.
  EXPECT_EQ(Used(token), 1);

  ASSERT_EQ(api.Call("DELETE", "/api/v1/files/" + id + "?permanent=true", alice).Code(), 0);
  // After permanent deletion the token gets the same answer as one that never existed.
  EXPECT_EQ(Refusal(Use(token)), kExpired);
}
