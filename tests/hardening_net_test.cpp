// Network-facing hardening through the real server: request bodies that trickle in, webhook targets inside
// the server's own network, and who may name the client in forwarded-for headers, and with what.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "middleware/attempt_limit.hpp"
#include "repository/orm.hpp"
#include "support/api_client.hpp"
#include "support/file_api.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "support/webhook_receiver.hpp"

namespace corvessa::testutil {
namespace {

using namespace std::chrono_literals;

// The server's worker pool; twice as many slow clients as this must not stall it.
constexpr int kWorkers = 16;

// A request whose body arrives in two parts: the head and `first` at once, `rest` only when the test says so.
struct SlowRequest {
  std::string name;
  std::string head;   // request line and headers, without the blank line
  std::string first;  // sent with the head
  std::string rest;   // sent later, completing the body
  int status;         // the answer once the body is complete
  std::string message;
};

std::string Padded(std::string json, std::size_t size) {
  json.resize(size, ' ');
  return json;
}

// A login body that fails its binding, so that neither lock-outs nor limits on failed logins come into play.
constexpr std::string_view kLoginBody = R"({"account":["not","text"],"password":"Wrong0pass"})";

std::vector<SlowRequest> SlowRequests(const std::string& bearer, std::uint64_t project, const ApiAnswer& login) {
  const std::string padded = Padded(std::string(kLoginBody), 1000);
  const std::string boundary = "slow-boundary";
  const std::string upload = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"project_id\"\r\n\r\n" +
                             std::to_string(project) + "\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"slow.txt\"\r\n"
                             "Content-Type: text/plain\r\n\r\n" +
                             std::string(300 * 1024, 'z') + "\r\n--" + boundary + "--\r\n";
  return {
      {"json body of known length",
       "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n",
       padded.substr(0, 1), padded.substr(1), login.status, login.Message()},
      {"chunked json body",
       "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n",
       "1\r\n{\r\n", fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", kLoginBody.size() - 1, kLoginBody.substr(1)),
       login.status, login.Message()},
      {"upload body",
       "POST /api/v1/files/upload HTTP/1.1\r\nHost: x\r\nAuthorization: " + bearer +
           "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
           "\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n",
       upload.substr(0, 200 * 1024), upload.substr(200 * 1024), 200, "success"},
  };
}

TEST(SlowBodies, HoldNoWorkerAndStillCompleteWithTheirAnswers) {
  TestServer s;
  RegisterUser(s, "sender");
  const Headers owner = BearerOf(s, "sender");
  ASSERT_FALSE(owner.empty());
  const std::uint64_t project = CreateProject(s, owner, "slow");
  // What the login body draws when it arrives at once.
  const ApiAnswer login = CallJSON(s, "POST", "/api/v1/auth/login", {}, kLoginBody);
  ASSERT_EQ(login.status, 400) << login.raw;

  const auto kinds = SlowRequests(owner.front().second, project, login);
  struct Open {
    const SlowRequest* request;
    std::unique_ptr<HttpConnection> conn;
  };
  std::vector<Open> open;
  for (int i = 0; i < 2 * kWorkers; ++i) {
    const SlowRequest& r = kinds[static_cast<std::size_t>(i) % kinds.size()];
    open.push_back({&r, std::make_unique<HttpConnection>(s.Port())});
    ASSERT_TRUE(open.back().conn->SendRaw(r.head + "\r\n" + r.first)) << r.name;
  }

  // Every slow request has reached its handler by now, which waits for the rest of the body; the API must
  // answer regardless, again and again.
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(200ms);
    auto status = s.Fetch("GET", "/api/v1/status");
    ASSERT_TRUE(status) << "round " << round;
    EXPECT_EQ(status->status, 200);
  }

  for (auto& o : open) ASSERT_TRUE(o.conn->SendRaw(o.request->rest)) << o.request->name;
  for (auto& o : open) {
    auto r = o.conn->Read();
    ASSERT_TRUE(r) << o.request->name;
    EXPECT_EQ(r->status, o.request->status) << o.request->name << ": " << r->body;
    EXPECT_NE(r->body.find(o.request->message), std::string::npos) << o.request->name << ": " << r->body;
  }
}

TEST(LocalWebhookTargets, AreReachedOnlyWhereTheInstallationAllowsThem) {
  // The receiver listens on 127.0.0.1, and deliveries must not take a detour through a proxy.
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    unsetenv(name);
  WebhookReceiver receiver;
  const struct {
    const char* name;
    std::string extraConfig;
    bool delivered;
  } cases[] = {
      {"default", "", false},
      {"allowed", "webhook:\n  allow_local_targets: true\n", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer s({.extraConfig = tc.extraConfig});
    RegisterUser(s, "hooked");
    const Headers owner = BearerOf(s, "hooked");
    const std::uint64_t project = CreateProject(s, owner, "p");
    const std::string url = receiver.URL(std::string("/hook/") + tc.name);
    const std::string hook = fmt::format(R"({{"url":"{}","events":"file.upload"}})", url);
    ASSERT_EQ(CallJSON(s, "POST", "/api/v1/webhooks", owner, hook).status, 200);
    ASSERT_EQ(UploadFile(s, owner, project, "a.txt", "hello").status, 200);
    ASSERT_TRUE(s.app().services->Webhook->WaitIdle(10s));

    std::size_t received = 0;
    for (const auto& r : receiver.Received()) received += r.path == std::string("/hook/") + tc.name;
    EXPECT_EQ(received, tc.delivered ? 1u : 0u);
    ASSERT_TRUE(s.SystemLogIdle(5s));
    auto warnings = orm::Find<SystemLog>(*s.app().db, orm::Query{"module = ?", {"webhook"}, "id ASC"});
    ASSERT_TRUE(warnings);
    if (tc.delivered) {
      EXPECT_TRUE(warnings->empty());
    } else {
      ASSERT_EQ(warnings->size(), 1u);
      EXPECT_EQ(warnings->front().Message,
                "回调发送失败 url=" + url + " err=目标地址 127.0.0.1 属于本机或内网，已拒绝 (webhook.allow_local_targets)");
    }
  }
}

TEST(TrustedProxies, DecideWhoMayNameTheClient) {
  // The test client connects from 127.0.0.1.
  const struct {
    const char* name;
    std::string extraConfig;
    Headers forwarded;
    std::string clientIP;
  } cases[] = {
      {"no list: a loopback peer is believed", "", {{"X-Real-IP", "203.0.113.7"}}, "203.0.113.7"},
      {"no list, forwarded-for", "", {{"X-Forwarded-For", "198.51.100.2, 10.0.0.1"}}, "198.51.100.2"},
      {"peer outside the list", "server:\n  trusted_proxies: ['10.0.0.0/8', '::1']\n",
       {{"X-Real-IP", "203.0.113.7"}, {"X-Forwarded-For", "198.51.100.2"}}, "127.0.0.1"},
      {"peer inside a listed network", "server:\n  trusted_proxies: ['10.0.0.0/8', '127.0.0.0/8']\n",
       {{"X-Real-IP", "203.0.113.7"}}, "203.0.113.7"},
      {"peer listed by address", "server:\n  trusted_proxies: 127.0.0.1\n",
       {{"X-Forwarded-For", "198.51.100.2, 10.0.0.1"}}, "198.51.100.2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer s({.extraConfig = tc.extraConfig});
    Headers headers = tc.forwarded;
    headers.emplace_back("Content-Type", "application/json");
    const auto login = CallApi(s, "POST", "/api/v1/auth/login", headers,
                               fmt::format(R"({{"account":"{}","password":"{}"}})", kAdminName, kAdminPassword));
    ASSERT_EQ(login.status, 200) << login.raw;
    const Headers admin = {{"Authorization", "Bearer " + std::string(login.Data().at("token").as_string())}};
    const auto profile = CallApi(s, "GET", "/api/v1/user/profile", admin);
    ASSERT_EQ(profile.status, 200) << profile.raw;
    EXPECT_EQ(profile.Data().at("last_login_ip").as_string(), tc.clientIP) << profile.raw;
  }
}

// The answer of a JSON route as CallApi gives it, from an answer read off a connection of the test's own.
ApiAnswer AnswerOf(const std::optional<HttpResponse>& r) {
  ApiAnswer a;
  if (!r) {
    ADD_FAILURE() << "no answer";
    return a;
  }
  a.status = r->status;
  boost::system::error_code ec;
  auto v = boost::json::parse(r->body, ec);
  if (!ec && v.is_object()) a.body = v.as_object();
  a.raw = r->body;
  a.headers = r->headers;
  return a;
}

std::string LoginBody(const std::string& account, const std::string& password) {
  return boost::json::serialize(boost::json::object{{"account", account}, {"password", password}});
}

// The address the last login of the administrator was stamped with, as its profile shows it.
std::string LastLoginIP(TestServer& s, const ApiAnswer& login) {
  if (login.status != 200) return "<login failed: " + login.raw + ">";
  const Headers bearer = {{"Authorization", "Bearer " + std::string(login.Data().at("token").as_string())}};
  const auto profile = CallApi(s, "GET", "/api/v1/user/profile", bearer);
  if (profile.status != 200) return "<no profile: " + profile.raw + ">";
  return std::string(profile.Data().at("last_login_ip").as_string());
}

TEST(TrustedProxies, ForwardedTextThatIsNotOneAddressNamesNobody) {
  // The test client is a loopback peer, whose forwarded headers are believed by default; what they hold
  // still becomes a record or a log entry only when it is one address.
  const std::string huge(60 * 1024, 'a');
  const struct {
    const char* name;
    const char* header;
    std::string value;
    std::string stored;
  } cases[] = {
      {"an IPv4 address", "X-Real-IP", "203.0.113.7", "203.0.113.7"},
      {"60 KB of text", "X-Real-IP", huge, "127.0.0.1"},
      {"a word", "X-Real-IP", "unknown", "127.0.0.1"},
      {"an address followed by markup", "X-Real-IP", "203.0.113.7<script>", "127.0.0.1"},
      {"an address with a port", "X-Forwarded-For", "203.0.113.7:8080", "127.0.0.1"},
      {"an IPv6 address in brackets", "X-Real-IP", "[2001:db8::1]", "127.0.0.1"},
      {"an IPv6 address with a zone", "X-Real-IP", "fe80::1%eth0", "127.0.0.1"},
      {"three parts of an IPv4 address", "X-Real-IP", "203.0.113", "127.0.0.1"},
      {"a first hop that is no address", "X-Forwarded-For", "junk, 203.0.113.8", "127.0.0.1"},
      {"IPv6 in capitals, written out", "X-Real-IP", "2001:DB8:0:0:0:0:0:7", "2001:db8::7"},
      {"IPv4 mapped into IPv6", "X-Forwarded-For", " ::ffff:203.0.113.9 , 10.0.0.1", "203.0.113.9"},
  };
  FileApi api;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto login = CallJSON(api.server, "POST", "/api/v1/auth/login", {{tc.header, tc.value}},
                                LoginBody(kAdminName, kAdminPassword));
    EXPECT_EQ(LastLoginIP(api.server, login), tc.stored);
    auto logged = orm::Find<OperationLog>(api.DB(), orm::Query{"action = 'login'", {}, "id DESC"});
    ASSERT_TRUE(logged && !logged->empty());
    EXPECT_EQ(logged->front().IP, tc.stored);
  }

  // A share link's download: the traffic record and the recent-download mark.
  const auto file = IDOf(api.Upload(api.admin, api.AddProject(api.admin, "p"), "a.txt", "content"));
  const auto link = api.Call("POST", "/api/v1/files/" + std::to_string(file) + "/temp-link", api.admin, "{}");
  ASSERT_EQ(link.Code(), 0) << link.raw;
  const std::string target = "/api/v1/files/temp/" + std::string(link.Data().at("token").as_string());
  EXPECT_EQ(api.Raw("GET", target, {{"X-Real-IP", huge}}).status, 200);
  EXPECT_EQ(api.ScalarSettles(1, "SELECT count(*) FROM traffic_logs WHERE type = 2 AND ip = '127.0.0.1'"), 1);
  EXPECT_EQ(api.Scalar("SELECT count(*) FROM traffic_logs WHERE ip <> '127.0.0.1'"), 0);

  // The access log: once it holds an entry for every login, none of them holds the text sent.
  namespace fs = std::filesystem;
  const auto logText = [&] {
    std::string all;
    for (const auto& f : fs::recursive_directory_iterator(api.server.Work() / "storage/logs")) {
      if (!f.is_regular_file()) continue;
      std::ifstream in(f.path());
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  };
  const auto loginEntries = [](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find("/api/v1/auth/login"); at != std::string::npos; at = text.find("/api/v1/auth/login", at + 1))
      ++n;
    return n;
  };
  std::string logged = logText();
  for (int i = 0; i < 250 && loginEntries(logged) < std::size(cases); ++i) {
    std::this_thread::sleep_for(20ms);
    logged = logText();
  }
  EXPECT_GE(loginEntries(logged), std::size(cases));
  for (const char* sent : {"aaaaaaaaaaaaaaaa", "unknown", "<script>", "8080", "%eth0", "junk"})
    EXPECT_FALSE(logged.contains(sent)) << sent;
}

TEST(TrustedProxies, APeerOnAnotherHostNamesTheClientOnlyWhenListed) {
  // The server sees a client that connects to this machine's outside address as that address.
  const auto outside = NonLoopbackIPv4();
  if (!outside) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  const Headers forwarded = {{"X-Real-IP", "203.0.113.7"}, {"Content-Type", "application/json"}};
  const struct {
    const char* name;
    std::string extraConfig;
    std::string clientIP;
  } cases[] = {
      {"no list: only loopback is trusted", "", *outside},
      {"the proxy host listed", fmt::format("server:\n  trusted_proxies: ['10.0.0.0/8', '{}']\n", *outside),
       "203.0.113.7"},
      {"another network listed", "server:\n  trusted_proxies: ['10.0.0.0/8']\n", *outside},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer s({.extraConfig = tc.extraConfig});
    HttpConnection conn(s.Port(), *outside);
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.Send("POST", "/api/v1/auth/login", forwarded, LoginBody(kAdminName, kAdminPassword)));
    EXPECT_EQ(LastLoginIP(s, AnswerOf(conn.Read())), tc.clientIP);
  }
}

TEST(TrustedProxies, AClientCannotStepAroundTheFailureLimitByNamingOtherAddresses) {
  const auto outside = NonLoopbackIPv4();
  if (!outside) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  TestServer s;
  HttpConnection conn(s.Port(), *outside);
  ASSERT_TRUE(conn.Connected());
  auto loginAs = [&](int i, const std::string& account, const std::string& password) {
    const Headers headers = {{"X-Forwarded-For", fmt::format("198.51.100.{}", i % 250)},
                             {"X-Real-IP", fmt::format("203.0.113.{}", i % 250)},
                             {"Content-Type", "application/json"}};
    EXPECT_TRUE(conn.Send("POST", "/api/v1/auth/login", headers, LoginBody(account, password)));
    return AnswerOf(conn.Read());
  };
  // Names nobody has, so that no account's lock-out comes first.
  for (int i = 0; i < middleware::AttemptLimiter::kDefaultLoginFailures; ++i)
    ASSERT_EQ(loginAs(i, "ghost" + std::to_string(i), "Wrong0pass").status, 401) << i;
  const auto refused = loginAs(middleware::AttemptLimiter::kDefaultLoginFailures, kAdminName, kAdminPassword);
  EXPECT_EQ(refused.status, 429) << refused.raw;
  EXPECT_EQ(refused.Message(), "请求过于频繁，请稍后再试");
  // The limit holds the address that failed, not the administrator: from loopback it logs in.
  EXPECT_EQ(Login(s, kAdminName, kAdminPassword).status, 200);
}

}  // namespace
}  // namespace corvessa::testutil
