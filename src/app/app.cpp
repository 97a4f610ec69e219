#include "app/app.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "repository/migrate.hpp"
#include "repository/orm.hpp"
#include "repository/seed.hpp"
#include "router/router.hpp"
#include "service/multipart.hpp"
#include "utils/logger.hpp"
#include "utils/security.hpp"

namespace corvessa::app {
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::router;
namespace {

constexpr int kMaxOpenConns = 10;
constexpr std::size_t kGeneratedKeyBytes = 32;
// How often uploads in parts and recycle-bin entries that outlived their time are looked for.
constexpr std::chrono::hours kStaleUploadSweep{1};

// Before the logger exists the operator only has standard output.
std::unexpected<int> StartupFailure(std::string_view what, const Error& err) {
  const std::string line = fmt::format("{} {}\n", what, err.What());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return std::unexpected(1);
}

std::unexpected<int> FatalFailure(AppLogger& log, std::string_view msg, const Error& err,
                                  std::source_location loc = std::source_location::current()) {
  log.Fatal(msg, {{"error", err.What()}}, loc);
  return std::unexpected(1);
}

// How long requests being served at a stop signal may take to finish before they are cut off.
constexpr std::chrono::seconds kStopGrace{10};

// SIGTERM and SIGINT ask for an orderly stop; a second one ends the process at once, for an operator who
// will not wait for the requests still being served. The signal handler only writes the signal number to
// a pipe; a thread of its own reads it and starts the stop, outside of signal context.
class StopSignals {
 public:
  explicit StopSignals(std::function<void(int)> onFirst) : onFirst_(std::move(onFirst)) {
    if (pipe2(fds_, O_CLOEXEC) != 0) return;
    writeFd.store(fds_[1]);
    watcher_ = std::thread([this] { Watch(); });
    struct sigaction sa {};
    sa.sa_handler = &Handle;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT}) sigaction(sig, &sa, nullptr);
  }
  // The handler stays in place: a signal during the remaining clean-up still ends the process at once.
  ~StopSignals() {
    if (!watcher_.joinable()) return;
    const unsigned char quit = 0;
    while (write(fds_[1], &quit, 1) < 0 && errno == EINTR) {
    }
    watcher_.join();
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  static inline std::atomic<int> received{0};
  static inline std::atomic<int> writeFd{-1};

  static void Handle(int sig) {
    if (received.fetch_add(1) > 0) _exit(128 + sig);
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(sig);
    (void)!write(writeFd.load(), &byte, 1);
    errno = saved;
  }

  void Watch() {
    unsigned char byte = 0;
    for (;;) {
      const ssize_t n = read(fds_[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 0) return;
      onFirst_(byte);
      // Only the first signal starts a stop; the next one never reaches the pipe.
    }
  }

  std::function<void(int)> onFirst_;
  int fds_[2] = {-1, -1};
  std::thread watcher_;
};

// Moves what the write-ahead log holds into the database file, so that the file alone is complete.
Status CheckpointDatabase(Database& db) {
  // The first column is 1 when readers or writers kept the checkpoint from completing.
  auto busy = orm::ScalarInt(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  if (!busy) return Err(busy.error());
  if (*busy != 0) return Err("database busy");
  return {};
}

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  return ec ? path : abs;
}

}  // namespace

void SweepStorage(App& app) {
  app.services->Multipart->RemoveStale();
  app.services->File->PurgeTrash(app.cfg.Storage.TrashRetentionDays);
}

std::expected<std::unique_ptr<App>, int> Start(const std::string& configPath, StartOptions opts) {
  auto app = std::make_unique<App>();

  auto cfg = Load(configPath);
  if (!cfg) return StartupFailure("加载配置失败:", cfg.error());
  app->cfg = std::move(*cfg);
  const Config& c = app->cfg;

  if (auto st = c.EnsureDirs(); !st) return StartupFailure("初始化目录失败:", st.error());

  auto logger = NewLogger(c.Log.Level, c.Log.Dir, c.Log.MaxDays);
  if (!logger) return StartupFailure("初始化日志失败:", logger.error());
  app->logger = std::move(*logger);
  AppLogger& log = *app->logger;

  if (c.Database.Driver != "sqlite") log.Warn("当前仅支持sqlite驱动，将按sqlite处理", {{"driver", c.Database.Driver}});

  auto db = Database::Open(c.Database.Source);
  if (!db) return FatalFailure(log, "连接数据库失败", db.error());
  app->db = std::move(*db);
  app->db->SetMaxOpenConns(kMaxOpenConns);

  if (auto st = AutoMigrate(*app->db); !st) return FatalFailure(log, "数据库迁移失败", st.error());
  if (auto st = SeedData(*app->db); !st) return FatalFailure(log, "初始化种子数据失败", st.error());

  // Without a configured key the server still runs, but its tokens die with the process.
  app->tokenKey = c.JWT.Secret;
  if (app->tokenKey.empty()) {
    app->tokenKey = RandomBytes(kGeneratedKeyBytes);
    log.Warn("jwt.secret 未设置，已为本次运行生成随机密钥，重启后已签发的令牌全部失效");
  }
  app->tokens.InitJWT(app->tokenKey, c.JWT.Expire);

  app->services = NewServices(app->cfg, app->db, log, app->tokens, std::move(opts.backupClock));

  // An account without a password could never log in, so none is made; the operator is told instead.
  if (c.Admin.Password.empty()) {
    if (!c.Admin.Username.empty())
      log.Warn("admin.password 未设置，未创建管理员账户", {{"key", "admin.password"}});
  } else if (auto st = app->services->Auth->BootstrapAdmin(); !st) {
    // The server is still useful without the account (an existing administrator may log in).
    log.Error("初始化管理员账户失败", {{"error", st.error().What()}});
  }

  auto engine = router::New(app->cfg, *app->services, log);
  if (!engine) return FatalFailure(log, "初始化路由失败", engine.error());
  app->engine = std::move(engine->api);
  app->s3Engine = std::move(engine->s3);
  app->door = std::move(engine->door);
  // Records naming a deleted project (left by a server that deleted projects in many writes) are told,
  // and removed when the operator asks for a repair.
  const std::size_t orphanFiles = app->services->File->EraseOrphans(opts.repair);
  const std::size_t orphanUploads = app->services->Multipart->AbortOrphans(opts.repair);
  if (orphanFiles + orphanUploads > 0) {
    const LogFields fields{{"files", static_cast<std::uint64_t>(orphanFiles)},
                           {"multipart_uploads", static_cast<std::uint64_t>(orphanUploads)}};
    if (opts.repair) log.Warn("已删除指向不存在项目的记录", fields);
    else log.Warn("发现指向不存在项目的记录，可用 --repair 启动修复", fields);
  }
  // Uploads in parts left unfinished and files kept in the recycle bin while the server was down may have
  // outlived their time meanwhile; later ones are looked for every hour.
  SweepStorage(*app);
  app->schedule = std::make_unique<Schedule>();
  app->schedule->Every(kStaleUploadSweep, [a = app.get()] { SweepStorage(*a); });
  // The allocator hands back only the free top of its heaps by itself; after a burst (a flood of held
  // bodies, many answers at once) free pages in the middle stay mapped until they are trimmed.
  app->schedule->Every(std::chrono::seconds(10), [] { malloc_trim(0); });

  log.Info("Corvessa 启动", {{"addr", fmt::format(":{}", c.Server.Port)},
                                 {"mode", c.Server.Mode},
                                 {"storage", AbsolutePath(c.Storage.Root)}});
  return app;
}

namespace {

// Every connection is a file descriptor; the soft limit (often 1024) is raised to what the system allows
// this process, and the connection cap kept below it, with room for the database, logs and files.
std::size_t RaiseDescriptorLimit(AppLogger& log) {
  constexpr rlim_t kReserve = 256;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return 0;
  if (lim.rlim_cur <= 2 * kReserve) {
    log.Warn("文件描述符上限过低", {{"limit", fmt::format("{}", lim.rlim_cur)}});
    return static_cast<std::size_t>(lim.rlim_cur / 2);
  }
  return static_cast<std::size_t>(lim.rlim_cur - kReserve);
}

// Request buffers come and go in bursts. A fixed threshold keeps the large ones (a JSON body read whole
// is up to 64 KiB a piece) in their own mappings, handed back to the system when freed (the default raises
// the threshold as large blocks are freed, after which they stay in the heap for good, scattered among
// small blocks that keep the pages), and the heap's free top is handed back past 1 MiB.
void ReturnFreedMemory() {
  mallopt(M_MMAP_THRESHOLD, 32 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

}  // namespace

Status Listen(App& app) {
  ReturnFreedMemory();
  http::ServerOptions options;
  const config::ServerConfig& sc = app.cfg.Server;
  options.trustedProxies = sc.TrustedProxies;
  if (sc.MaxConnections > 0) options.maxConnections = static_cast<std::size_t>(sc.MaxConnections);
  if (sc.MaxConnectionsPerIP > 0) options.maxConnectionsPerAddress = static_cast<std::size_t>(sc.MaxConnectionsPerIP);
  if (sc.HeadTimeout > 0) options.headTimeout = std::chrono::seconds(sc.HeadTimeout);
  if (sc.BodyDeadline > 0) options.bodyDeadline = std::chrono::seconds(sc.BodyDeadline);
  if (sc.SendTimeout > 0) options.ioTimeout = std::chrono::seconds(sc.SendTimeout);
  constexpr std::size_t kMiB = 1024 * 1024;
  if (sc.HeldBodiesMiB > 0) options.heldBodies = static_cast<std::size_t>(sc.HeldBodiesMiB) * kMiB;
  if (sc.HeldBodiesPerIPMiB > 0) options.heldBodiesPerAddress = static_cast<std::size_t>(sc.HeldBodiesPerIPMiB) * kMiB;
  if (sc.SendBuffersMiB > 0) options.streamBudget = static_cast<std::size_t>(sc.SendBuffersMiB) * kMiB;
  if (const std::size_t fds = RaiseDescriptorLimit(*app.logger); fds > 0)
    options.maxConnections = options.maxConnections == 0 ? fds : std::min(options.maxConnections, fds);
  app.server = std::make_unique<http::Server>(*app.engine, options);
  auto st = app.server->Listen(app.cfg.Server.Port);
  if (st && app.s3Engine) {
    st = app.server->ListenAlso(app.cfg.S3.Port, *app.s3Engine);
    if (st) {
      app.logger->Info("S3 接口已启用", {{"addr", fmt::format(":{}", app.server->Port(1))}, {"region", app.cfg.S3.Region}});
    }
  } else if (st) {
    app.logger->Info("S3 接口未启用", {{"hint", "在 config.yaml 中加入 s3: { enabled: true, port: 8101 } 即可开启"}});
  }
  if (!st) app.logger->Fatal("服务启动失败", {{"error", st.error().What()}});
  return st;
}

int Serve(App& app) {
  if (!Listen(app)) return 1;
  AppLogger& log = *app.logger;
  std::optional<StopSignals> signals;
  signals.emplace([&](int sig) {
    log.Info("收到停止信号，不再接受新连接，等待处理中的请求结束",
             {{"signal", fmt::format("SIG{}", sigabbrev_np(sig))}, {"timeout", fmt::format("{}s", kStopGrace.count())}});
    app.server->Shutdown(kStopGrace);
  });
  auto served = app.server->Run();
  // The watcher may still be inside Shutdown(); it is done with the server once it has ended.
  signals.reset();
  if (!served) {
    log.Fatal("服务启动失败", {{"error", served.error().What()}});
    return 1;
  }
  // Stopped by a signal. The server goes first (its workers finish the handlers they are running), then
  // what the handlers used: the services write out the queued system-log entries as they go.
  app.server.reset();
  app.engine.reset();
  app.s3Engine.reset();
  app.door.reset();
  app.schedule.reset();
  StagedUpload::RemoveAllUnfinished();
  app.services.reset();
  if (auto st = CheckpointDatabase(*app.db); !st) log.Error("数据库检查点失败", {{"error", st.error().What()}});
  log.Info("服务已停止");
  log.Sync();
  return 0;
}

}  // namespace corvessa::app
