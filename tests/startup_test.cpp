// Start-up as the operator sees it: the real binary in an empty working folder.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

#include "repository/db.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "utils/security.hpp"

using namespace corvessa;
using namespace corvessa::repository;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The temporary stream closes at the end of the statement, so the text is complete on disk before
// a server starts. The parent folder must exist already, because an ofstream creates no folders.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string FileLog(const testutil::TempDir& dir) { return testutil::ReadDailyLogs(dir.Path() / "storage/logs"); }

}  // namespace

TEST(Startup, FirstStartInAnEmptyFolder) {
  testutil::TempDir dir;
  testutil::ServerProcess server(CORVESSA_BIN, dir.Path().string());
  // The start entry is the synchronisation point: the files, folders and log lines checked below
  // are read only after it has appeared, while the server is still running.
  ASSERT_TRUE(server.WaitForOutput("Corvessa 启动", 20s)) << server.Stdout() << server.Stderr();

  EXPECT_TRUE(fs::is_regular_file(dir / "config.yaml"));
  struct stat st {};
  ASSERT_EQ(stat((dir / "config.yaml").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the nine permission
  // bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  for (const char* d : {"storage", "storage/files", "storage/backups", "storage/logs"})
    EXPECT_TRUE(fs::is_directory(dir / d)) << d;
  EXPECT_TRUE(fs::is_regular_file(dir / "storage/data.db"));

  const std::string out = server.Stdout();
  const std::string storage = (dir.Path() / "storage/files").string();
  EXPECT_NE(out.find("\tINFO\t"), std::string::npos) << out;
  // On the console an entry is tab-separated and its fields form a JSON object with a space after
  // each colon. The expected storage path is the full one below the temporary folder.
  EXPECT_NE(out.find("Corvessa 启动\t{\"addr\": \":8100\", \"mode\": \"debug\", \"storage\": \"" + storage + "\"}"),
            std::string::npos)
      << out;
  // No token key and no administrator password are configured: both draw a warning, no secret is shown.
  EXPECT_NE(out.find("jwt.secret"), std::string::npos) << out;
  EXPECT_NE(out.find("admin.password"), std::string::npos) << out;

  const std::string file = FileLog(dir);
  // In the log file the same fields follow msg inside one compact object, without spaces, so the
  // console text cannot be reused for this search.
  EXPECT_NE(file.find("\"msg\":\"Corvessa 启动\",\"addr\":\":8100\",\"mode\":\"debug\",\"storage\":\"" + storage + "\"}"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("{\"level\":\"INFO\",\"ts\":\""), std::string::npos) << file;
}

TEST(Startup, AnotherDriverDrawsAWarningAndRunsOnSQLite) {
  testutil::TempDir dir;
  // The driver is written in mixed case because the warning must repeat the configured value as it
  // stands, while the database still ends up in the SQLite file.
  WriteText(dir / "config.yaml", "database:\n  driver: MySQL\nserver:\n  mode: release\n");
  testutil::ServerProcess server(CORVESSA_BIN, dir.Path().string());
  ASSERT_TRUE(server.WaitForOutput("Corvessa 启动", 20s)) << server.Stdout();
  const std::string out = server.Stdout();
  EXPECT_NE(out.find("\tWARN\t"), std::string::npos) << out;
  EXPECT_NE(out.find("当前仅支持sqlite驱动，将按sqlite处理\t{\"driver\": \"MySQL\"}"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_regular_file(dir / "storage/data.db"));
}

// Each case prepares a fresh folder through its setup function, then starts the real binary there
// and expects exit status 1 before the start entry is written.
TEST(Startup, FailuresEndTheProcessWithStatusOne) {
  struct Case {
    const char* name;
    std::function<void(const testutil::TempDir&)> setup;
    const char* stdoutText;  // expected on standard output
    bool fatalEntry;         // also expected as a FATAL entry in the day's log file
  };
  // Cases with fatalEntry false are checked on standard output alone. In the server mode text the
  // escaped backslashes stand for real ones, since the message is quoted inside a JSON string on
  // the console.
  const Case cases[] = {
      {"malformed yaml", [](auto& d) { WriteText(d / "config.yaml", "server: [unclosed\n"); },
       "加载配置失败: 读取配置文件失败: ", false},
      {"a quote never closed", [](auto& d) { WriteText(d / "config.yaml", "server:\n  mode: \"release\n"); },
       "加载配置失败: 读取配置文件失败: ", false},
      {"letters for the port", [](auto& d) { WriteText(d / "config.yaml", "server:\n  port: abc\n"); },
       "加载配置失败: 解析配置失败: ", false},
      {"a file where a folder must go",
       [](auto& d) {
         WriteText(d / "config.yaml", "storage:\n  root: ./blocker/files\n");
         // A regular file named blocker takes the place of the parent folder, so ./blocker/files
         // cannot be created below it.
         WriteText(d / "blocker", "x");
       },
       "初始化目录失败: 创建目录 ./blocker/files 失败: ", false},
      {"an unknown server mode", [](auto& d) { WriteText(d / "config.yaml", "server:\n  mode: verbose\n"); },
       "server.mode \\\"verbose\\\" 无效，可选值为 debug、release、test", true},
      {"a database file that is not SQLite",
       [](auto& d) {
         fs::create_directories(d.Path() / "storage");
         // The file holds 4096 bytes but lacks the header that SQLite expects, so it cannot be
         // read as a database.
         WriteText(d / "storage/data.db", std::string(4096, 'x'));
       },
       "\tFATAL\t", true},
      {"a schema that cannot be migrated",
       [](auto& d) {
         fs::create_directories(d.Path() / "storage");
         auto db = Database::Open(d / "storage/data.db");
         // A failing ASSERT returns without a value, which works in this void setup function but
         // would not compile in the inner lambda returning Status.
         ASSERT_TRUE(db.has_value());
         ASSERT_TRUE((*db)->Write([](Conn& c) -> Status {
           // Tables and views share one set of names in SQLite, so a view called users stands in
           // the way of a table with that name. The handle is released when setup returns, before
           // the server opens the file.
           c.ExecRaw("CREATE VIEW users AS SELECT 1 AS id");
           return {};
         }));
       },
       "数据库迁移失败", true},
      {"seed data that cannot be written",
       [](auto& d) {
         fs::create_directories(d.Path() / "storage");
         auto db = Database::Open(d / "storage/data.db");
         ASSERT_TRUE(db.has_value());
         ASSERT_TRUE((*db)->Write([](Conn& c) -> Status {
           // CHECK (0) is false for every row, so the table exists with its columns but refuses
           // each insert. That moves the failure past the migration and into the seeding step.
           c.ExecRaw(
               "CREATE TABLE system_settings (id integer PRIMARY KEY AUTOINCREMENT, `key` text NOT NULL, value text, "
               "description text, group_name text DEFAULT \"general\", updated_at datetime, CHECK (0))");
           return {};
         }));
       },
       "初始化种子数据失败", true},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    c.setup(dir);
    testutil::ServerProcess server(CORVESSA_BIN, dir.Path().string());
    // Wait gives an empty optional while the process is still running, so a server that hangs for
    // 20 seconds fails this comparison just like one with another exit status.
    EXPECT_EQ(server.Wait(20s), std::optional<int>(1)) << c.name << "\n" << server.Stdout();
    const std::string out = server.Stdout();
    EXPECT_NE(out.find(c.stdoutText), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(out.find("Corvessa 启动"), std::string::npos) << c.name;
    if (c.fatalEntry) {
      const std::string file = FileLog(dir);
      EXPECT_NE(file.find("{\"level\":\"FATAL\""), std::string::npos) << c.name << "\n" << file;
      EXPECT_NE(file.find("\"error\":"), std::string::npos) << c.name << "\n" << file;
    }
  }
}

TEST(Startup, AReadOnlyDatabaseIsRefused) {
  testutil::TempDir dir;
  // As root every file is writable, so the server runs as an unprivileged user here.
  const uid_t nobody = 65534;
  // The folders are opened to all users so that the database file's own permissions are what stops
  // the unprivileged server.
  fs::permissions(dir.Path(), fs::perms::all);
  fs::create_directories(dir.Path() / "storage/logs");
  for (const char* d : {"storage", "storage/logs"}) fs::permissions(dir.Path() / d, fs::perms::all);
  {
    // Opening creates a real database file. The enclosing block closes it again before the side
    // files are removed and the write permission is taken away.
    auto db = Database::Open(dir / "storage/data.db");
    ASSERT_TRUE(db.has_value());
  }
  // Removing a file that does not exist is no error here: fs::remove then just returns false.
  for (const char* f : {"storage/data.db-wal", "storage/data.db-shm"}) fs::remove(dir.Path() / f);
  fs::permissions(dir.Path() / "storage/data.db", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Both settings name the folder prepared above, which the other user can already enter and write
  // to.
  WriteText(dir / "config.yaml", "storage:\n  root: ./storage\n  backups: ./storage\n");
  fs::permissions(dir.Path() / "config.yaml", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  // The build folder may not be reachable for that user: it runs a copy of the binary.
  const fs::path binary = dir.Path() / "corvessa";
  fs::copy_file(CORVESSA_BIN, binary);
  // These bits amount to 0755, so the unprivileged user can read and execute the copy but not
  // change it.
  fs::permissions(binary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  testutil::ServerProcess server(binary.string(), dir.Path().string(), nobody);
  EXPECT_EQ(server.Wait(20s), std::optional<int>(1)) << server.Stdout() << server.Stderr();
  EXPECT_NE(server.Stdout().find("连接数据库失败"), std::string::npos) << server.Stdout();
}

TEST(Startup, APortInUseEndsTheProcessAfterTheStartEntry) {
  // Hold a port so that the server cannot have it: the API's own, or the S3 door's.
  int holder = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  // The port in addr is still zero, so the kernel picks a free one. The holder keeps listening on
  // it until both configurations have been tried.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  // This overwrites addr with the address actually bound. The port comes back in network byte
  // order, hence ntohs on the next line.
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin6_port));

  // The first configuration puts the API on the held port and the second puts the S3 door there;
  // the other port is 0 each time, so only one of them can clash.
  for (const std::string& config : {"server:\n  port: " + port + "\n  mode: release\ns3:\n  port: 0\n",
                                    "server:\n  port: 0\n  mode: release\ns3:\n  port: " + port + "\n"}) {
    testutil::TempDir dir;
    WriteText(dir / "config.yaml", config);
    testutil::ServerProcess server(CORVESSA_BIN, dir.Path().string());
    EXPECT_EQ(server.Wait(20s), std::optional<int>(1)) << server.Stdout();
    const std::string out = server.Stdout();
    const auto started = out.find("Corvessa 启动");
    const auto failed = out.find("\tFATAL\t");
    ASSERT_NE(started, std::string::npos) << out;
    ASSERT_NE(failed, std::string::npos) << out;
    // The ports are opened only after the start entry, so unlike the earlier failures this one
    // shows both entries, in this order.
    EXPECT_LT(started, failed);
    EXPECT_NE(out.find("服务启动失败\t{\"error\": \"listen tcp :" + port), std::string::npos) << out;
  }
  close(holder);
}

namespace {

// The ports a process listens on over TCP, read from /proc: its sockets' inodes in the listening state.
std::vector<int> ListeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd")) {
    std::error_code ec;
    // A descriptor may be closed between listing and reading it. With an error code such an entry
    // is skipped instead of throwing.
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    // A socket link reads like socket:[12345]: 8 characters of prefix and one closing bracket, so
    // 14 characters leave the 5 digits 12345.
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // These tables list the sockets of other processes too, which is why the rows are matched
    // against the inodes collected above.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The fields are read by position; the inode is the tenth, and the nine before it must be
      // consumed to reach it.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // State 0A is LISTEN. The port is the hexadecimal number after the last colon, so
      // 0100007F:1F90 gives 8080.
      if (state == "0A" && inodes.contains(inode)) ports.push_back(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

}  // namespace

// A configuration written before the S3 door existed has no `s3` section: it opens the API's port and
// nothing else, so two such servers (a staging copy beside the real one) run side by side.
TEST(Startup, WithoutAnS3SectionOnlyTheAPIPortOpens) {
  testutil::TempDir first, second;
  // Port 0 lets each server get a free port of its own, so the API ports of the two cannot
  // collide.
  for (const auto* dir : {&first, &second}) WriteText(*dir / "config.yaml", "server:\n  port: 0\n  mode: release\n");
  testutil::ServerProcess a(CORVESSA_BIN, first.Path().string());
  testutil::ServerProcess b(CORVESSA_BIN, second.Path().string());
  for (auto* server : {&a, &b}) {
    ASSERT_TRUE(server->WaitForOutput("S3 接口未启用", 20s)) << server->Stdout();
    EXPECT_EQ(server->Stdout().find("S3 接口已启用"), std::string::npos);
    EXPECT_NE(server->Stdout().find("s3: { enabled: true, port: 8101 }"), std::string::npos) << "no hint how to open it";
    EXPECT_EQ(ListeningPorts(server->Pid()).size(), 1u);
    // A zero timeout only polls: an empty result means the process is still alive after its log
    // was read.
    EXPECT_FALSE(server->Wait(0ms)) << "a server without an s3 section stopped:\n" << server->Stdout();
  }
}

TEST(Startup, PrepareRunWritesSecretsOnlyToTheirFiles) {
  testutil::TempDir dir;
  const std::string target = dir / "run";
  // Both output streams go to out.txt, so the later search for the password covers everything the
  // script printed.
  const std::string cmd = std::string(CORVESSA_SOURCE_DIR) + "/scripts/prepare-run.sh " + target + " > " +
                          (dir / "out.txt") + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << testutil::ReadFile(dir / "out.txt");

  const std::string password = testutil::ReadFile(target + "/admin-password.txt");
  ASSERT_FALSE(password.empty());
  // Only the first line counts as the password. Without a line break, find gives npos and substr
  // keeps the whole text.
  const std::string pw = password.substr(0, password.find('\n'));
  EXPECT_TRUE(IsValidPassword(pw)) << pw;
  struct stat st {};
  ASSERT_EQ(stat((target + "/admin-password.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string config = testutil::ReadFile(target + "/config.yaml");
  EXPECT_NE(config.find("password: \"" + pw + "\""), std::string::npos);
  EXPECT_NE(config.find("secret: \""), std::string::npos);
  EXPECT_EQ(testutil::ReadFile(dir / "out.txt").find(pw), std::string::npos) << "the password is never printed";

  // A second run keeps what is there.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The whole file is compared, so a password generated anew on the second run would show.
  EXPECT_EQ(testutil::ReadFile(target + "/admin-password.txt"), password);
}
