#pragma once
// The real server started in-process on a free port, in a temporary working folder of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "app/app.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/services_access.hpp"

namespace corvessa::testutil {
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::app;

struct TestServerOptions {
  std::string mode = "release";
  std::string extraConfig;  // appended YAML sections
  bool frontEnd = false;    // create ../backend/dist with an index page and an asset
  // The time backups are named after; a test that makes names collide or differ sets its own.
  AdminService::Clock backupClock = Now;
};

class TestServer {
 public:
  explicit TestServer(TestServerOptions opts = {}) {
    namespace fs = std::filesystem;
    // The working folder is dir/work, so the front-end folder "../backend/dist" is dir/backend/dist.
    work_ = dir_.Path() / "work";
    fs::create_directories(work_);
    if (opts.frontEnd) {
      fs::create_directories(dir_.Path() / "backend/dist/assets");
      std::ofstream(dir_.Path() / "backend/dist/index.html") << "<!doctype html><title>front</title>";
      std::ofstream(dir_.Path() / "backend/dist/assets/app.js") << "console.log('app');";
      std::ofstream(dir_.Path() / "backend/dist/favicon.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
    }
    std::ofstream(work_ / "config.yaml") << "server:\n  port: 0\n  mode: " << opts.mode
                                          << "\njwt:\n  secret: test-secret\nadmin:\n  password: Admin12345\n"
                                          << (opts.extraConfig.find("s3:") == std::string::npos ? "s3:\n  port: 0\n" : "")
                                          << opts.extraConfig;
    previous_ = fs::current_path();
    EXPECT_EQ(chdir(work_.c_str()), 0);
    auto app = Start("config.yaml", {.backupClock = std::move(opts.backupClock)});
    if (!app) {
      ADD_FAILURE() << "start-up failed with status " << app.error();
      return;
    }
    app_ = std::move(*app);
    auto st = Listen(*app_);
    if (!st) {
      ADD_FAILURE() << st.error().What();
      return;
    }
    port_ = app_->server->Port();
    thread_ = std::thread([this] { (void)app_->server->Run(); });
  }
  ~TestServer() {
    if (thread_.joinable()) {
      app_->server->Stop();
      thread_.join();
    }
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }

  int Port() const { return port_; }
  // The S3 door's port; 0 when it is off.
  int S3Port() const { return app_ && app_->s3Engine ? app_->server->Port(1) : 0; }
  // Waits until the server's system-log writer has stored what was queued; false on timeout.
  bool SystemLogIdle(std::chrono::milliseconds timeout) { return testutil::Stores(*app_->services).sysLog->WaitIdle(timeout); }
  // Signs and checks tokens with the key the server runs with.
  const TokenSigner& Tokens() const { return app_->tokens; }
  App& app() { return *app_; }
  const std::filesystem::path& Work() const { return work_; }
  const TempDir& Dir() const { return dir_; }

  std::optional<HttpResponse> Fetch(std::string_view method, std::string_view target,
                                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                                    std::string_view body = {}) {
    return testutil::Fetch(port_, method, target, headers, body);
  }

 private:
  TempDir dir_;
  std::filesystem::path work_;
  std::filesystem::path previous_;
  std::unique_ptr<App> app_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace corvessa::testutil
