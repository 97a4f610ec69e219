// Network-facing hardening through the real server: request bodies that trickle in, webhook targets inside
// the server's own network, and who may name the client in forwarded-for headers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "repository/orm.hpp"
#include "support/api_client.hpp"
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
      {"no list: every peer is believed", "", {{"X-Real-IP", "203.0.113.7"}}, "203.0.113.7"},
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

}  // namespace
}  // namespace corvessa::testutil
