// What survives the process being killed in the middle of work: every upload it acknowledged, every
// record with its content, and counters that match the records.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/json.hpp>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace corvessa;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

json::value Data(const std::optional<testutil::HttpResponse>& r) {
  if (!r || r->status != 200) return nullptr;
  const json::value v = json::parse(r->body);
  return v.at("data");
}

}  // namespace

TEST(Durability, AKillDuringABurstOfUploadsKeepsEveryAcknowledgedUploadWhole) {
  testutil::TempDir dir;
  const int port = testutil::UnusedPort();
  std::ofstream(dir / "config.yaml") << "server:\n  port: " << port
                                     << "\n  mode: release\ns3:\n  port: 0\nadmin:\n  password: \"Burst-admin-pw1\"\n"
                                        "jwt:\n  secret: \"0123456789abcdef0123456789abcdef\"\n";
  testutil::ServerProcess server(CORVESSA_BIN, dir.Path().string());
  ASSERT_TRUE(server.WaitForOutput("Corvessa 启动", 20s)) << server.Stdout() << server.Stderr();

  std::optional<testutil::HttpResponse> login;
  for (int i = 0; i < 100 && !(login && login->status == 200); ++i, std::this_thread::sleep_for(50ms))
    login = testutil::Fetch(port, "POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}},
                            R"({"account":"admin","password":"Burst-admin-pw1"})");
  const json::value session = Data(login);
  ASSERT_TRUE(session.is_object()) << (login ? login->body : "no answer");
  const std::pair<std::string, std::string> bearer{"Authorization",
                                                   "Bearer " + std::string(session.at("token").as_string())};
  const json::value project =
      Data(testutil::Fetch(port, "POST", "/api/v1/projects", {bearer, {"Content-Type", "application/json"}},
                           R"({"name":"burst"})"));
  ASSERT_TRUE(project.is_object());
  const std::string projectID = std::to_string(project.at("id").to_number<std::int64_t>());

  // Eight clients upload distinct contents (every tenth one a copy of an earlier one) until the kill.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::int64_t> acknowledged;
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      const std::string b = "----burst";
      for (int n = 0; !stop; ++n) {
        const std::string content = "client " + std::to_string(t) + " upload " + std::to_string(n % 10 == 9 ? 0 : n) +
                                    std::string(1000 + (n * 577) % 30000, static_cast<char>('a' + t));
        const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"project_id\"\r\n\r\n" +
                                 projectID + "\r\n--" + b +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f" + std::to_string(t) +
                                 "-" + std::to_string(n) + ".bin\"\r\n\r\n" + content + "\r\n--" + b + "--\r\n";
        const json::value file = Data(testutil::Fetch(
            port, "POST", "/api/v1/files/upload", {bearer, {"Content-Type", "multipart/form-data; boundary=" + b}}, body));
        if (!file.is_object()) continue;
        std::lock_guard lock(mu);
        acknowledged.push_back(file.at("id").to_number<std::int64_t>());
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu);
      if (acknowledged.size() >= 200) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  server.Signal(SIGKILL);
  stop = true;
  for (auto& c : clients) c.join();
  ASSERT_TRUE(server.Wait(10s).has_value());
  ASSERT_GE(acknowledged.size(), 20u) << "too few uploads went through to tell anything";

  SQLite::Database db(dir / "storage/data.db", SQLite::OPEN_READWRITE);
  for (const std::int64_t id : acknowledged) {
    SQLite::Statement q(db, "SELECT count(*) FROM files WHERE id = ?");
    q.bind(1, static_cast<int64_t>(id));
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt(), 1) << "acknowledged upload " << id << " is gone";
  }
  SQLite::Statement rows(db, "SELECT id, stored_path, size FROM files");
  int checked = 0;
  while (rows.executeStep()) {
    const fs::path blob = dir.Path() / "storage/files" / rows.getColumn(1).getString();
    std::error_code ec;
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(blob, ec)), rows.getColumn(2).getInt64())
        << "file " << rows.getColumn(0).getInt64() << " and its blob " << blob << ": " << ec.message();
    ++checked;
  }
  EXPECT_GE(checked, static_cast<int>(acknowledged.size()));
  // Each byte on the counters belongs to exactly one active record.
  EXPECT_EQ(db.execAndGet("SELECT storage_used FROM projects WHERE id = " + projectID).getInt64(),
            db.execAndGet("SELECT COALESCE(SUM(size), 0) FROM files WHERE status = 1 AND project_id = " + projectID)
                .getInt64());
  EXPECT_EQ(db.execAndGet("SELECT storage_used FROM users WHERE username = 'admin'").getInt64(),
            db.execAndGet("SELECT COALESCE(SUM(size), 0) FROM files WHERE status = 1 AND user_id = "
                          "(SELECT id FROM users WHERE username = 'admin')")
                .getInt64());
}
