/*
 * Checks how settings are loaded from a YAML file, how a missing file is replaced by defaults, and
 * how the folders named in the settings are created. The loading tests put text into a temporary
 * folder, call Load, and compare the resulting record with the defaults plus the few keys a case
 * changes, so a stray change elsewhere shows as well. Failures are compared by message, because
 * the operator has to find the fault from that text. The folder tests skip the file and call
 * EnsureDirs on records built by hand.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/temp_dir.hpp"

using namespace corvessa;
using namespace corvessa::config;
namespace fs = std::filesystem;

namespace {

using Values = std::map<std::string, std::string>;

// Every key of the file by its dotted name, so whole records compare in one check with a readable diff.
Values Flatten(const Config& c) {
  // Holds the same fifteen keys as kDefaults, since the two maps are compared whole; a key added
  // to one must be added to the other. The proxy list, the webhook switch and the S3 settings are
  // left out and have tests of their own.
  return {
      {"server.port", std::to_string(c.Server.Port)},
      {"server.mode", c.Server.Mode},
      {"database.driver", c.Database.Driver},
      {"database.source", c.Database.Source},
      {"storage.root", c.Storage.Root},
      {"storage.backups", c.Storage.Backups},
      {"admin.username", c.Admin.Username},
      {"admin.password", c.Admin.Password},
      {"admin.email", c.Admin.Email},
      {"admin.role", c.Admin.Role},
      {"jwt.secret", c.JWT.Secret},
      {"jwt.expire", c.JWT.Expire},
      {"log.level", c.Log.Level},
      {"log.dir", c.Log.Dir},
      {"log.max_days", std::to_string(c.Log.MaxDays)},
  };
}

// Serves twice: as the record expected when nothing is set, and as the exact content of the file
// written on a first start.
const Values kDefaults = {
    {"server.port", "8100"},
    {"server.mode", "debug"},
    {"database.driver", "sqlite"},
    {"database.source", "./storage/data.db"},
    {"storage.root", "./storage/files"},
    {"storage.backups", "./storage/backups"},
    {"admin.username", "admin"},
    {"admin.password", ""},
    {"admin.email", "admin@localhost"},
    {"admin.role", "super_admin"},
    {"jwt.secret", ""},
    {"jwt.expire", "24h"},
    {"log.level", "info"},
    {"log.dir", "./storage/logs"},
    {"log.max_days", "7"},
};

Values DefaultsWith(const Values& changes) {
  Values v = kDefaults;
  // at() throws for an unknown key, so a misspelt name in a test case fails instead of quietly
  // adding an entry.
  for (const auto& [key, value] : changes) v.at(key) = value;
  return v;
}

// Replaces any earlier content. The stream closes on return, so a Load that follows sees the full
// text.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t CurrentUmask() {
  // The mask can only be read by setting it, so it is set to 0 and put back at once. It belongs to
  // the whole process: a file created by another thread in between would get wider permissions.
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

mode_t ModeOf(const std::string& path) {
  // Zeroed so that a failed stat reports mode 0 and not leftover memory.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
  return st.st_mode & 07777;
}

// Does not follow links, so a link to a folder does not count as a folder.
bool IsDir(const std::string& path) { return fs::is_directory(fs::symlink_status(path)); }

// The key/value pairs of a written settings file, read with the YAML library itself.
Values KeysInFile(const std::string& path) {
  Values keys;
  const YAML::Node root = YAML::LoadFile(path);
  for (const auto& section : root) {
    EXPECT_TRUE(section.second.IsMap()) << section.first.Scalar();
    for (const auto& entry : section.second) {
      // An empty value in YAML is null; it is mapped to empty text so that secrets left blank
      // compare equal to the defaults.
      keys[section.first.Scalar() + "." + entry.first.Scalar()] =
          entry.second.IsNull() ? "" : entry.second.Scalar();
    }
  }
  return keys;
}

// Runs a test in another working folder and comes back, whatever happens.
class WorkingFolder {
 public:
  // The old folder is recorded before the change, because members are initialised ahead of the
  // constructor body.
  explicit WorkingFolder(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

}  // namespace

// ---- a missing file ----

TEST(ConfigFirstStart, WritesTheDefaultsOnceAndRunsOnThem) {
  testutil::TempDir tmp;
  const std::string path = tmp / "config.yaml";

  auto cfg = Load(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().What();
  EXPECT_EQ(Flatten(*cfg), kDefaults);

  ASSERT_TRUE(fs::is_regular_file(path));
  // The mask decides what is left of 0644: 022 keeps it as it is, while 027 gives 0640.
  EXPECT_EQ(ModeOf(path), 0644 & ~CurrentUmask());
  // Exactly the fifteen keys under their six sections, the secrets left empty for the operator.
  EXPECT_EQ(KeysInFile(path), kDefaults);

  // Read back on the next start, the written file yields the very same record.
  auto again = Load(path);
  ASSERT_TRUE(again.has_value()) << again.error().What();
  EXPECT_EQ(Flatten(*again), kDefaults);

  // Once the operator has edited it, it is read and left as it is.
  const std::string edited = "server:\n  port: 9000\n";
  WriteFile(path, edited);
  auto edit = Load(path);
  ASSERT_TRUE(edit.has_value()) << edit.error().What();
  EXPECT_EQ(Flatten(*edit), DefaultsWith({{"server.port", "9000"}}));
  // Compared as text, so adding the missing keys or merely reformatting the operator's file would
  // fail.
  EXPECT_EQ(ReadFile(path), edited);
}

TEST(ConfigFirstStart, EmptyPathMeansConfigYamlInTheWorkingFolder) {
  testutil::TempDir tmp;
  // Declared after tmp and so destroyed first: the process leaves the folder before it is deleted.
  WorkingFolder here(tmp.Path());

  auto cfg = Load("");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().What();
  EXPECT_EQ(Flatten(*cfg), kDefaults);
  EXPECT_TRUE(fs::is_regular_file(tmp / "config.yaml"));

  // The default folders all sit below ./storage.
  ASSERT_TRUE(cfg->EnsureDirs().has_value());
  for (const char* dir : {"storage", "storage/files", "storage/backups", "storage/logs"}) {
    EXPECT_TRUE(IsDir(tmp / dir)) << dir;
  }
}

TEST(ConfigFirstStart, NeverReplacesSomethingThatCannotBeQueried) {
  testutil::TempDir tmp;
  const std::string dangling = tmp / "dangling.yaml";  // a link to a file that does not exist
  // Opening this path for writing would follow the link and create target.yaml, which is why that
  // file is looked for at the end.
  fs::create_symlink(tmp / "target.yaml", dangling);
  const std::string loop = tmp / "loop.yaml";  // a link to itself: querying it fails
  // Following this link never ends, so the query fails with an error other than "not found". It
  // must not be taken for a missing file and replaced.
  fs::create_symlink(loop, loop);
  const std::string inMissingFolder = tmp / "missing/config.yaml";  // cannot be written at all

  // None of the three stops the start: Load succeeds on defaults even where it cannot write them
  // down.
  for (const std::string& path : {dangling, loop, inMissingFolder}) {
    auto cfg = Load(path);
    ASSERT_TRUE(cfg.has_value()) << path << ": " << cfg.error().What();
    EXPECT_EQ(Flatten(*cfg), kDefaults) << path;
  }
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::exists(tmp / "target.yaml"));
  EXPECT_TRUE(fs::is_symlink(loop));
  EXPECT_EQ(fs::read_symlink(loop), loop);
  // The parent folder is not created just to hold the settings file.
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

// ---- reading a file ----

TEST(ConfigLoad, TakesFileValuesOverDefaults) {
  struct Case {
    const char* name;
    const char* yaml;
    // Just the keys that differ from the defaults; an empty map means the file changes nothing.
    Values changes;
  };
  // Names match without regard to letter case, so port and Port are one key and the later one
  // wins. Integers may be quoted, signed or padded: ' +42 ' gives 42. An empty value clears a text
  // key but leaves an integer at its default, as empty text is no number. Text keys take scalars
  // as written, so a secret of 123 stays "123".
  const std::vector<Case> cases = {
      {"only the port", "server:\n  port: 9000\n", {{"server.port", "9000"}}},
      {"empty file", "", {}},
      {"only comments", "# nothing set yet\n\n", {}},
      {"explicit null document", "~\n", {}},
      {"quoted digits", "server:\n  port: \"9000\"\n", {{"server.port", "9000"}}},
      {"signed and padded digits", "server:\n  port: ' +42 '\nlog:\n  max_days: -1\n",
       {{"server.port", "42"}, {"log.max_days", "-1"}}},
      {"integer range edges", "server:\n  port: 2147483647\nlog:\n  max_days: -2147483648\n",
       {{"server.port", "2147483647"}, {"log.max_days", "-2147483648"}}},
      {"capitalised names", "Server:\n  Port: 9000\nLOG:\n  Max_Days: 30\n  DIR: /var/log/x\n",
       {{"server.port", "9000"}, {"log.max_days", "30"}, {"log.dir", "/var/log/x"}}},
      {"unknown keys and sections", "server:\n  port: 1\n  host: x\nextra:\n  list: [1, 2]\n  map: {a: b}\n",
       {{"server.port", "1"}}},
      {"scalars for text keys as written", "jwt:\n  secret: 123\n  expire: 1.5h\nserver:\n  mode: true\n",
       {{"jwt.secret", "123"}, {"jwt.expire", "1.5h"}, {"server.mode", "true"}}},
      {"empty values make empty text", "admin:\n  email:\n  username: ''\nlog:\n  dir: ~\n",
       {{"admin.email", ""}, {"admin.username", ""}, {"log.dir", ""}}},
      {"empty values keep integer defaults", "server:\n  port:\nlog:\n  max_days: ''\n", {}},
      {"sections without keys", "server:\njwt: ~\n", {}},
      {"the later of two spellings wins", "server:\n  port: 1\n  Port: 2\n", {{"server.port", "2"}}},
      {"every key",
       "server: {port: 1, mode: release}\n"
       "database: {driver: postgres, source: /srv/db/main.db}\n"
       "storage: {root: /srv/files, backups: /srv/backups}\n"
       "admin: {username: root, password: 'p@ss: word', email: root@example.com, role: admin}\n"
       "jwt: {secret: k3y, expire: 90m}\n"
       "log: {level: debug, dir: '', max_days: 14}\n",
       {{"server.port", "1"},
        {"server.mode", "release"},
        {"database.driver", "postgres"},
        {"database.source", "/srv/db/main.db"},
        {"storage.root", "/srv/files"},
        {"storage.backups", "/srv/backups"},
        {"admin.username", "root"},
        {"admin.password", "p@ss: word"},
        {"admin.email", "root@example.com"},
        {"admin.role", "admin"},
        {"jwt.secret", "k3y"},
        {"jwt.expire", "90m"},
        {"log.level", "debug"},
        {"log.dir", ""},
        {"log.max_days", "14"}}},
  };
  testutil::TempDir tmp;
  const std::string path = tmp / "config.yaml";
  for (const auto& c : cases) {
    WriteFile(path, c.yaml);
    auto cfg = Load(path);
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().What();
    EXPECT_EQ(Flatten(*cfg), DefaultsWith(c.changes)) << c.name;
    // Loading must not write back, not even to an empty file: a file that exists is never filled
    // with defaults.
    EXPECT_EQ(ReadFile(path), c.yaml) << c.name;
  }
}

TEST(ConfigLoad, ReadsTheOptionalNetworkKeys) {
  struct Case {
    const char* name;
    const char* yaml;
    std::vector<std::string> proxies;
    bool allowLocal;
  };
  // A single address may stand without list brackets and gives a list of one. A key without a
  // value gives an empty list, the same as no key at all.
  const std::vector<Case> cases = {
      {"absent", "server:\n  port: 9000\n", {}, false},
      {"a list", "server:\n  trusted_proxies: [10.0.0.1, '192.168.0.0/16', '::1', 'fd00::/8']\n",
       {"10.0.0.1", "192.168.0.0/16", "::1", "fd00::/8"}, false},
      {"one address as text", "Server:\n  Trusted_Proxies: 127.0.0.1\n", {"127.0.0.1"}, false},
      {"empty", "server:\n  trusted_proxies:\n", {}, false},
      {"switch on, any case", "webhook:\n  allow_local_targets: True\n", {}, true},
      {"switch off", "webhook:\n  allow_local_targets: false\n", {}, false},
  };
  testutil::TempDir tmp;
  const std::string path = tmp / "config.yaml";
  for (const auto& c : cases) {
    WriteFile(path, c.yaml);
    auto cfg = Load(path);
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().What();
    EXPECT_EQ(cfg->Server.TrustedProxies, c.proxies) << c.name;
    EXPECT_EQ(cfg->Webhook.AllowLocalTargets, c.allowLocal) << c.name;
  }
}

TEST(ConfigLoad, ReadsTheS3Section) {
  struct Case {
    const char* name;
    const char* yaml;
    bool enabled;
    int port;
    std::string region;
  };
  // The presence of the section is itself the switch: without it the service is off, while even an
  // empty "s3:" turns it on with port 8101 and region us-east-1. An explicit enabled: false
  // overrides that. Port 0 is accepted, as the range starts there.
  const std::vector<Case> cases = {
      {"absent: off (a file from before the door opens no port)", "server:\n  port: 9000\n", false, 8101, "us-east-1"},
      {"every key", "s3: {enabled: false, port: 9001, region: eu-central-1}\n", false, 9001, "eu-central-1"},
      {"some keys, any case", "S3:\n  Port: 0\n", true, 0, "us-east-1"},
      {"empty section", "s3:\n", true, 8101, "us-east-1"},
  };
  testutil::TempDir tmp;
  const std::string path = tmp / "config.yaml";
  for (const auto& c : cases) {
    WriteFile(path, c.yaml);
    auto cfg = Load(path);
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().What();
    EXPECT_EQ(cfg->S3.Enabled, c.enabled) << c.name;
    EXPECT_EQ(cfg->S3.Port, c.port) << c.name;
    EXPECT_EQ(cfg->S3.Region, c.region) << c.name;
  }
}

TEST(ConfigLoad, RejectsWhatCannotBeReadOrConverted) {
  // The two prefixes separate the stages: the first covers text that is not valid YAML or whose
  // top level is not a mapping, the second a well-formed file with a value of the wrong kind or
  // range.
  const std::string kRead = "读取配置文件失败: ";
  const std::string kDecode = "解析配置失败: ";
  struct Case {
    const char* name;
    const char* yaml;
    std::string prefix;
    // For a bad value this is the dotted key in lower case, however the file spells it: Log and
    // Max_Days are reported as log.max_days.
    std::string mentions;  // a part of the cause that points the operator at the fault
  };
  // Broken syntax should point at a line, and a bad value at its key. For ordinary keys the
  // message may quote the value, as with "abc" for the port, but the cases holding hunter2 place
  // it where a secret belongs or in place of the admin section, and there it must not be repeated.
  const std::vector<Case> cases = {
      {"unclosed list", "server:\n  port: [9000\n", kRead, "line "},
      {"map value on one line", "server: port: 9000\n", kRead, "line 1"},
      {"quote never closed on the last line", "server:\n  mode: \"release\n", kRead, "line 2"},
      {"single quote never closed", "server:\n  mode: 'release\n\n", kRead, "line 2"},
      {"quote never closed before further sections", "log:\n  level: \"info\nserver:\n  port: 1\n", kRead, "line "},
      {"plain text document", "just some words\n", kRead, "mapping"},
      {"list document", "- server\n- port\n", kRead, "mapping"},
      {"letters for the port", "server:\n  port: abc\n", kDecode, "server.port: \"abc\" is not an integer"},
      {"fraction for an integer", "log:\n  max_days: 7.5\n", kDecode, "log.max_days: \"7.5\" is not an integer"},
      {"two signs", "server:\n  port: '+-5'\n", kDecode, "server.port"},
      {"beyond int range", "server:\n  port: 99999999999\n", kDecode, "server.port"},
      {"list for an integer", "Log:\n  Max_Days: [7]\n", kDecode, "log.max_days"},
      {"mapping for a secret", "admin:\n  password:\n    value: hunter2\n", kDecode, "admin.password"},
      {"list for a secret", "jwt:\n  secret: [hunter2]\n", kDecode, "jwt.secret"},
      {"scalar for a section", "admin: hunter2\n", kDecode, "admin"},
      {"s3 as a list", "s3: [1]\n", kDecode, "s3: expected a mapping"},
      {"s3 port beyond 65535", "s3:\n  port: 70000\n", kDecode, "s3.port"},
      {"s3 port below 0", "s3:\n  port: -1\n", kDecode, "s3.port"},
      {"s3 region in capitals", "s3:\n  region: US-EAST-1\n", kDecode, "s3.region"},
      {"s3 region empty", "s3:\n  region: ''\n", kDecode, "s3.region"},
      {"s3 switch not a boolean", "s3:\n  enabled: maybe\n", kDecode, "s3.enabled"},
      {"bad port beside a secret", "admin:\n  password: hunter2\nserver:\n  port: x1\n", kDecode, "server.port"},
      {"host name for a proxy", "server:\n  trusted_proxies: [10.0.0.1, proxy.local]\n", kDecode,
       "server.trusted_proxies: \"proxy.local\" is not an address or network"},
      {"prefix too long", "server:\n  trusted_proxies: 10.0.0.0/33\n", kDecode, "server.trusted_proxies"},
      {"mapping for proxies", "server:\n  trusted_proxies:\n    a: 10.0.0.1\n", kDecode, "server.trusted_proxies"},
      {"word for a switch", "webhook:\n  allow_local_targets: sometimes\n", kDecode, "webhook.allow_local_targets"},
  };
  testutil::TempDir tmp;
  const std::string path = tmp / "config.yaml";
  for (const auto& c : cases) {
    WriteFile(path, c.yaml);
    auto cfg = Load(path);
    ASSERT_FALSE(cfg.has_value()) << c.name;
    const std::string& message = cfg.error().What();
    EXPECT_TRUE(message.starts_with(c.prefix)) << c.name << ": " << message;
    EXPECT_NE(message.find(c.mentions), std::string::npos) << c.name << ": " << message;
    // Checked for each case, including the one where the fault lies in another key and the
    // password itself is fine.
    EXPECT_EQ(message.find("hunter2"), std::string::npos) << c.name << ": " << message;
  }
}

TEST(ConfigLoad, FolderInPlaceOfTheFileIsUnreadable) {
  testutil::TempDir tmp;
  const std::string path = tmp / "config.yaml";
  fs::create_directory(path);

  auto cfg = Load(path);
  ASSERT_FALSE(cfg.has_value());
  // Unlike a missing file, a folder at this path is an error and not a reason to run on defaults.
  // The message carries the path between the prefix and the cause.
  EXPECT_TRUE(cfg.error().What().starts_with("读取配置文件失败: " + path + ": ")) << cfg.error().What();
  // Nothing may be written inside the folder in an attempt to create the settings.
  EXPECT_TRUE(fs::is_empty(path));
}

// ---- working folders ----

namespace {

// Sets just the entries that EnsureDirs turns into folders and leaves the rest at their defaults.
// All four are plain strings, so swapped arguments would compile; the order is that in which the
// folders are made.
Config WithFolders(std::string source, std::string root, std::string backups, std::string logDir) {
  Config c;
  c.Database.Source = std::move(source);
  c.Storage.Root = std::move(root);
  c.Storage.Backups = std::move(backups);
  c.Log.Dir = std::move(logDir);
  return c;
}

}  // namespace

TEST(ConfigEnsureDirs, CreatesFoldersWithParentsAndKeepsExistingOnes) {
  testutil::TempDir tmp;
  fs::create_directory(tmp / "shared");
  fs::permissions(tmp / "shared", fs::perms::owner_all);  // 0700, chosen by the operator
  // The database entry names a file, so only its parent db/sub is wanted. The backups path ends in
  // a slash, which must not change the result.
  const Config c = WithFolders(tmp / "db/sub/data.db", tmp / "shared/files", tmp / "shared/backups/", tmp / "logs/deep");

  ASSERT_TRUE(c.EnsureDirs().has_value());
  // Parents made along the way get this mode too, which is why logs is checked beside logs/deep.
  const mode_t expected = 0755 & ~CurrentUmask();
  for (const char* dir : {"db/sub", "shared/files", "shared/backups", "logs", "logs/deep"}) {
    ASSERT_TRUE(IsDir(tmp / dir)) << dir;
    EXPECT_EQ(ModeOf(tmp / dir), expected) << dir;
  }
  EXPECT_FALSE(fs::exists(tmp / "db/sub/data.db"));
  // 0700 differs from the mode of new folders, so a run that reset permissions on an existing
  // folder would be noticed.
  EXPECT_EQ(ModeOf(tmp / "shared"), 0700u);

  // A second run finds everything in place; what is inside stays.
  WriteFile(tmp / "shared/files/kept", "x");
  ASSERT_TRUE(c.EnsureDirs().has_value());
  EXPECT_EQ(ReadFile(tmp / "shared/files/kept"), "x");
}

TEST(ConfigEnsureDirs, SkipsBareDatabaseNameAndEmptyEntries) {
  testutil::TempDir tmp;
  // A bare file name has no folder part, so nothing is made for the database; the empty backups
  // and log entries are skipped as well.
  const Config bare = WithFolders("data.db", tmp / "files", "", "");
  auto st = bare.EnsureDirs();
  ASSERT_TRUE(st.has_value()) << st.error().What();
  EXPECT_TRUE(IsDir(tmp / "files"));
  // Exactly one entry, files, may exist, which proves that no folder was made for the skipped
  // values.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.Path()), fs::directory_iterator()), 1);

  const Config none = WithFolders("", "", "", "");
  EXPECT_TRUE(none.EnsureDirs().has_value());
}

TEST(ConfigEnsureDirs, StopsAtTheFirstFolderThatCannotBeMade) {
  // The database folder, root, backups and log folder, made in that order; in each case a plain file
  // blocks one of them, either at the folder itself or at one of its parents.
  struct Case {
    // The first entry is the folder that holds the database; the file name is appended when the
    // record is built.
    const char* dirs[4];
    int blocked;         // index of the entry that cannot be made
    const char* fileAt;  // the plain file in the way
  };
  // Covers each of the four positions. In the "store" and "var" cases the file blocks a parent, so
  // the folder asked for could never be reached.
  const Case cases[] = {
      {{"db", "files", "backups", "logs"}, 0, "db"},
      {{"db", "files", "backups", "logs"}, 1, "files"},
      {{"db", "store/files", "backups", "logs"}, 1, "store"},
      {{"db", "files", "backups", "logs"}, 2, "backups"},
      {{"db", "files", "backups", "logs"}, 3, "logs"},
      {{"db", "files", "backups", "var/log/app"}, 3, "var"},
  };
  for (const auto& c : cases) {
    testutil::TempDir tmp;
    WriteFile(tmp / c.fileAt, "in the way");
    const Config cfg = WithFolders(tmp / (std::string(c.dirs[0]) + "/data.db"), tmp / c.dirs[1], tmp / c.dirs[2],
                                   tmp / c.dirs[3]);

    auto st = cfg.EnsureDirs();
    ASSERT_FALSE(st.has_value()) << c.fileAt;
    // The message names the folder that was asked for, not the parent in the way: with a file at
    // store it still says store/files. The cause reads the same whether the file sits at the
    // folder itself or above it.
    EXPECT_EQ(st.error().What(), "创建目录 " + (tmp / c.dirs[c.blocked]) + " 失败: Not a directory") << c.fileAt;
    for (int i = 0; i < 4; ++i) {
      if (i == c.blocked) continue;
      // Folders before the blocked one exist and later ones do not. With entry 2 blocked, 0 and 1
      // are there and 3 is missing, so work done before the failure is kept and nothing is tried
      // after it.
      EXPECT_EQ(IsDir(tmp / c.dirs[i]), i < c.blocked) << c.fileAt << ", entry " << i;
    }
    // The file in the way must survive with its content, neither deleted nor replaced by a folder.
    EXPECT_EQ(ReadFile(tmp / c.fileAt), "in the way") << c.fileAt;
  }
}
