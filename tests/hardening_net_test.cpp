// Network-facing hardening through the real server: request bodies that trickle in.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/api_client.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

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

}  // namespace
}  // namespace corvessa::testutil
