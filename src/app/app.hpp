#pragma once
// The start-up sequence of the server process, kept in the library so that tests can run it in-process.
#include <memory>
#include <string>

#include "app/schedule.hpp"
#include "config/config.hpp"
#include "http/engine.hpp"
#include "http/server.hpp"
#include "repository/db.hpp"
#include "s3/door.hpp"
#include "service/services.hpp"
#include "utils/logger.hpp"
#include "utils/token.hpp"

namespace corvessa::app {

// Everything the process runs on, made once by Start. The logger and the token signer are declared before
// what uses them, so they are destroyed after it.
struct App {
  config::Config cfg;
  std::unique_ptr<AppLogger> logger;
  TokenSigner tokens;
  std::shared_ptr<repository::Database> db;
  std::string tokenKey;  // jwt.secret, or a random key for this run when it is empty
  std::unique_ptr<service::Services> services;
  // Declared after the services its jobs use, so it stops before they go.
  std::unique_ptr<Schedule> schedule;
  std::unique_ptr<http::Engine> engine;
  std::unique_ptr<http::Engine> s3Engine;  // null when the S3 door is off
  std::shared_ptr<s3::Door> door;
  std::unique_ptr<http::Server> server;
};

// What a run may set differently from the defaults: tests fix the clock, an operator asks for a repair.
struct StartOptions {
  // The time database backups are named after.
  service::AdminService::Clock backupClock = Now;
  // Records that name a project which no longer exists are always reported in the application log; with
  // `repair` they are also removed (files erased as any erasure, uploads in parts ended).
  bool repair = false;
};

// Runs every start-up step before serving, in order. On failure the operator has already been told
// (standard output before the logger exists, a fatal entry after) and the result is the exit status.
std::expected<std::unique_ptr<App>, int> Start(const std::string& configPath, StartOptions opts = {});

// The hourly storage work: uploads in parts past their lifetime, and files longer in the recycle bin than
// storage.trash_retention_days.
void SweepStorage(App& app);

// Opens the listener on server.port, and the S3 door's on s3.port when it is enabled; a failure is logged as
// the fatal entry "服务启动失败".
Status Listen(App& app);
// Listens and serves until the process is killed; returns the exit status when the listener fails.
int Serve(App& app);

}  // namespace corvessa::app
