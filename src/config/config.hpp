#pragma once
// The fixed settings of the process, read once from a YAML file at start-up and read-only afterwards.
// Settings that administrators change while the server runs live in the settings table instead.
#include <string>

#include "utils/error.hpp"

namespace corvessa::config {

struct ServerConfig {
  int Port = 0;
  std::string Mode;
};

struct DatabaseConfig {
  std::string Driver;
  std::string Source;
};

struct StorageConfig {
  std::string Root;
  std::string Backups;
};

// Password is a secret: it never appears in a log entry, an answer or an error message.
struct AdminConfig {
  std::string Username, Password, Email, Role;
};

// Secret is the token key: it never appears in a log entry, an answer or an error message.
struct JWTConfig {
  std::string Secret;
  std::string Expire;
};

struct LogConfig {
  std::string Level;
  std::string Dir;
  int MaxDays = 0;
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  StorageConfig Storage;
  AdminConfig Admin;
  JWTConfig JWT;
  LogConfig Log;

  // Creates, with their parents and mode 0755, the folder of the database file, the storage root, the
  // backup folder and the log folder, in that order; empty entries are skipped and existing folders kept.
  // Stops at the first failure: "创建目录 <folder> 失败: <cause>".
  Status EnsureDirs() const;
};

// Reads the settings file at `path` ("config.yaml" when empty). Keys missing from the file take their
// built-in defaults. A missing file is not a failure: a file holding the defaults is written there (never
// over anything that exists) and the defaults are returned. Failures: "读取配置文件失败: <cause>" when the
// file cannot be read or parsed, "解析配置失败: <cause>" when a value does not fit its key.
Result<Config> Load(const std::string& path);

}  // namespace corvessa::config
