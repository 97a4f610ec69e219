#pragma once
// The fixed settings of the process, read once from a YAML file at start-up and read-only afterwards.
// Settings that administrators change while the server runs live in the settings table instead.
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace corvessa::config {

struct ServerConfig {
  int Port = 0;
  std::string Mode;
  // The proxies in front of the server (addresses, or networks such as 10.0.0.0/8): only they may name
  // the client in X-Real-IP / X-Forwarded-For. Empty: only loopback peers (a proxy on this host) may.
  std::vector<std::string> TrustedProxies;
  // Open connections in all and per client address; 0 takes the built-in cap.
  int MaxConnections = 0;
  int MaxConnectionsPerIP = 0;
  // Seconds: for a new connection's first byte and for a whole request head; for a whole request body
  // whose route caps its size (uploads excepted); for a client that takes none of an answer. 0: built in.
  int HeadTimeout = 0;
  int BodyDeadline = 0;
  int SendTimeout = 0;
  // MiB that handlers waiting for capped bodies may hold, in all and per client address; 0: built in.
  int HeldBodiesMiB = 0;
  int HeldBodiesPerIPMiB = 0;
  // MiB that answers sent through a buffer (not straight from a file) may hold in all; 0: built in.
  int SendBuffersMiB = 0;
};

struct DatabaseConfig {
  std::string Driver;
  std::string Source;
};

struct StorageConfig {
  std::string Root;
  std::string Backups;
  // How long a file stays in the recycle bin before the hourly sweep erases it for good (at least 1).
  int TrashRetentionDays = 30;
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

// Webhook targets on loopback, private, link-local or unspecified addresses are refused unless allowed,
// so that subscribers cannot make the server reach into the network it stands in.
// A user holds at most MaxPerUser subscriptions, so that nobody can flood the delivery workers alone.
struct WebhookConfig {
  bool AllowLocalTargets = false;
  int MaxPerUser = 50;
};

// The S3 door: a second listener serving the same projects to S3 clients. Without the section it is on,
// at port 8101 (0 picks a free port), answering as the region "us-east-1".
// The S3 door listens only when the file has an `s3` section (then unless `enabled: false`): a file written
// before the door existed, or on a first start, must not open a port nobody asked for.
struct S3Config {
  bool Enabled = false;
  int Port = 8101;
  std::string Region = "us-east-1";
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
  WebhookConfig Webhook;
  S3Config S3;

  // Creates, with their parents and mode 0755, the folder of the database file, the storage root, the
  // backup folder and the log folder, in that order; empty entries are skipped and existing folders kept.
  // Stops at the first failure: "创建目录 <folder> 失败: <cause>".
  Status EnsureDirs() const;
};

// Reads the settings file at `path` ("config.yaml" when empty). Keys missing from the file take their
// built-in defaults; server.trusted_proxies (a list), the server's connection caps and deadlines
// (max_connections, max_connections_per_ip, head_timeout, body_deadline, send_timeout, send_buffers_mib,
// held_bodies_mib, held_bodies_per_ip_mib),
// webhook.allow_local_targets (true or false), webhook.max_per_user (at least 1), the s3 section (enabled,
// port, region) and storage.trash_retention_days are read when present but left out of a new file. A missing
// file is not a failure: a file holding the
// defaults is written there (never over anything that exists) and the defaults are returned. Failures:
// "读取配置文件失败: <cause>" when the file cannot be read or parsed, "解析配置失败: <cause>" when a value
// does not fit its key.
Result<Config> Load(const std::string& path);

}  // namespace corvessa::config
