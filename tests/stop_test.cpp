// Stopping the real binary with a signal while it serves: requests under way finish, nothing new gets in,
// and the process leaves no temporary upload behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace corvessa;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

bool Accepts(int port) { return testutil::HttpConnection(port).Connected(); }

template <class F>
bool Eventually(F f, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// The server's temporary upload files in a folder.
int StagedFiles(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with("crv-upload-");
  return n;
}

constexpr std::string_view kBoundary = "----stop-test-boundary";

// An upload whose body the test sends in two pieces, so that it is still under way when the signal comes. The
// server hands the body to the handler in pieces of a few hundred KiB, so the first piece must hold more
// than that for the handler to begin storing the file.
struct SlowUpload {
  std::string head;
  std::string body;

  SlowUpload(const std::string& token, std::uint64_t projectID, std::size_t contentSize = 2 << 20) {
    const std::string b(kBoundary);
    body = "--" + b + "\r\nContent-Disposition: form-data; name=\"project_id\"\r\n\r\n" + std::to_string(projectID) +
           "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"slow.bin\"\r\n\r\n" +
           std::string(contentSize, 'x') + "\r\n--" + b + "--\r\n";
    head = "POST /api/v1/files/upload HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: multipart/form-data; boundary=" + b +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  }
  std::string FirstPiece() const { return head + body.substr(0, body.size() / 2); }
  std::string Rest() const { return body.substr(body.size() / 2); }
};

// The binary in a folder of its own, with its temporary folder there too, serving with an administrator
// who owns one project.
class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testutil::UnusedPort();
    tmp_ = dir_.Path() / "tmp";
    fs::create_directories(tmp_);
    std::ofstream(dir_ / "config.yaml") << "server:\n  port: " << port_
                                        << "\n  mode: release\ns3:\n  port: 0\njwt:\n  secret: stop-test-secret\n"
                                           "admin:\n  password: Admin12345\n";
    const char* prev = std::getenv("TMPDIR");
    setenv("TMPDIR", tmp_.c_str(), 1);
    server_.emplace(CORVESSA_BIN, dir_.Path().string());
    prev ? setenv("TMPDIR", prev, 1) : unsetenv("TMPDIR");
    ASSERT_TRUE(server_->WaitForOutput("Corvessa 启动", 20s)) << server_->Stdout();
    ASSERT_TRUE(Eventually([&] { return Accepts(port_); }, 10s));

    auto login = Call("POST", "/api/v1/auth/login", R"({"account":"admin","password":"Admin12345"})");
    ASSERT_TRUE(login.is_object()) << "login failed";
    token_ = std::string(login.at("data").at("token").as_string());
    auto project = Call("POST", "/api/v1/projects", R"({"name":"stop"})");
    ASSERT_TRUE(project.is_object()) << "project not created";
    projectID_ = project.at("data").at("id").to_number<std::uint64_t>();
  }

  // A JSON call; null unless it succeeded.
  json::value Call(std::string_view method, std::string_view target, std::string_view body) {
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    if (!token_.empty()) headers.emplace_back("Authorization", "Bearer " + token_);
    auto r = testutil::Fetch(port_, method, target, headers, body);
    if (!r || r->status != 200) return nullptr;
    return json::parse(r->body);
  }

  // Sends the first half of an upload and waits until the server has begun to store it.
  std::unique_ptr<testutil::HttpConnection> StartUpload(const SlowUpload& upload) {
    auto conn = std::make_unique<testutil::HttpConnection>(port_);
    EXPECT_TRUE(conn->Connected());
    EXPECT_TRUE(conn->SendRaw(upload.FirstPiece()));
    EXPECT_TRUE(Eventually([&] { return StagedFiles(tmp_) == 1; }, 10s)) << "the upload never reached its file";
    return conn;
  }

  testutil::TempDir dir_;
  fs::path tmp_;
  int port_ = 0;
  std::optional<testutil::ServerProcess> server_;
  std::string token_;
  std::uint64_t projectID_ = 0;
};

TEST_F(StopTest, ARequestUnderWayFinishesAndTheProcessEndsCleanly) {
  const SlowUpload upload(token_, projectID_);
  auto uploading = StartUpload(upload);
  testutil::HttpConnection idle(port_);
  ASSERT_TRUE(idle.Connected());

  server_->Signal(SIGTERM);
  EXPECT_TRUE(Eventually([&] { return !Accepts(port_); }, 5s)) << "new connections still accepted";
  EXPECT_TRUE(idle.ClosedByPeer(5s)) << "an idle connection was kept open";
  EXPECT_FALSE(server_->Wait(300ms)) << "the process ended before the request under way";

  ASSERT_TRUE(uploading->SendRaw(upload.Rest()));
  auto answer = uploading->Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->Header("Connection"), std::optional<std::string>("close"));
  EXPECT_TRUE(uploading->ClosedByPeer(5s));

  EXPECT_EQ(server_->Wait(15s), std::optional<int>(0)) << server_->Stdout();
  EXPECT_EQ(StagedFiles(tmp_), 0);
  const std::string out = server_->Stdout();
  EXPECT_NE(out.find("收到停止信号"), std::string::npos) << out;
  EXPECT_NE(out.find("\"signal\": \"SIGTERM\""), std::string::npos) << out;
  EXPECT_NE(out.find("服务已停止"), std::string::npos) << out;
  // Everything the write-ahead log held is in the database file.
  const fs::path wal = dir_.Path() / "storage/data.db-wal";
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
}

TEST_F(StopTest, ARequestThatDoesNotFinishIsCutOffAndItsFileRemoved) {
  const SlowUpload upload(token_, projectID_);
  auto uploading = StartUpload(upload);

  const auto signalled = std::chrono::steady_clock::now();
  server_->Signal(SIGINT);
  ASSERT_EQ(server_->Wait(30s), std::optional<int>(0)) << server_->Stdout();
  // Not before the grace period: the client might still have finished its request.
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 9s);
  EXPECT_EQ(StagedFiles(tmp_), 0);
  EXPECT_TRUE(uploading->ClosedByPeer(5s));
  EXPECT_NE(server_->Stdout().find("\"signal\": \"SIGINT\""), std::string::npos) << server_->Stdout();
}

TEST_F(StopTest, ASecondSignalEndsTheProcessAtOnce) {
  const SlowUpload upload(token_, projectID_);
  auto uploading = StartUpload(upload);

  server_->Signal(SIGTERM);
  ASSERT_TRUE(Eventually([&] { return !Accepts(port_); }, 5s));
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(2s), std::optional<int>(128 + SIGTERM)) << server_->Stdout();
}

}  // namespace
