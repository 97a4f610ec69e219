#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <variant>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "utils/folder.hpp"
#include "utils/text.hpp"

namespace corvessa::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultPath = "config.yaml";

using IntegerSlot = int& (*)(Config&);
using TextSlot = std::string& (*)(Config&);

// The field of `Config` that a key of the file fills, e.g. slot<&Config::Server, &ServerConfig::Port>.
template <auto Section, auto Field>
auto& slot(Config& c) {
  return (c.*Section).*Field;
}

// One key of the file: its section, its name (both lower case; the file may use any letter case) and the
// field it fills. The order is the order of the file written on first start.
struct Key {
  std::string_view section;
  std::string_view name;
  std::variant<IntegerSlot, TextSlot> field;
};

constexpr Key kKeys[] = {
    {"server", "port", &slot<&Config::Server, &ServerConfig::Port>},
    {"server", "mode", &slot<&Config::Server, &ServerConfig::Mode>},
    {"database", "driver", &slot<&Config::Database, &DatabaseConfig::Driver>},
    {"database", "source", &slot<&Config::Database, &DatabaseConfig::Source>},
    {"storage", "root", &slot<&Config::Storage, &StorageConfig::Root>},
    {"storage", "backups", &slot<&Config::Storage, &StorageConfig::Backups>},
    {"admin", "username", &slot<&Config::Admin, &AdminConfig::Username>},
    {"admin", "password", &slot<&Config::Admin, &AdminConfig::Password>},
    {"admin", "email", &slot<&Config::Admin, &AdminConfig::Email>},
    {"admin", "role", &slot<&Config::Admin, &AdminConfig::Role>},
    {"jwt", "secret", &slot<&Config::JWT, &JWTConfig::Secret>},
    {"jwt", "expire", &slot<&Config::JWT, &JWTConfig::Expire>},
    {"log", "level", &slot<&Config::Log, &LogConfig::Level>},
    {"log", "dir", &slot<&Config::Log, &LogConfig::Dir>},
    {"log", "max_days", &slot<&Config::Log, &LogConfig::MaxDays>},
};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for clang 16 (the fuzz build), which does not deduce it for aggregates yet.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The built-in value of every key; the file overrides them key by key. The password and the token key
// have none on purpose: the operator has to choose them.
void setDefaults(Config& c) {
  c.Server.Port = 8100;
  c.Server.Mode = "debug";
  c.Database.Driver = "sqlite";
  c.Database.Source = "./storage/data.db";
  c.Storage.Root = "./storage/files";
  c.Storage.Backups = "./storage/backups";
  c.Admin.Username = "admin";
  c.Admin.Password = "";
  c.Admin.Email = "admin@localhost";
  c.Admin.Role = "super_admin";
  c.JWT.Secret = "";
  c.JWT.Expire = "24h";
  c.Log.Level = "info";
  c.Log.Dir = "./storage/logs";
  c.Log.MaxDays = 7;
}

std::string errnoText(int err) { return std::error_code(err, std::system_category()).message(); }

// ---- first start: the file with the defaults ----

std::string defaultsDocument(Config defaults) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  std::string_view open;
  for (const Key& key : kKeys) {
    if (key.section != open) {
      if (!open.empty()) out << YAML::EndMap;
      out << YAML::Key << std::string(key.section) << YAML::Value << YAML::BeginMap;
      open = key.section;
    }
    out << YAML::Key << std::string(key.name) << YAML::Value;
    std::visit([&](auto field) { out << field(defaults); }, key.field);
  }
  out << YAML::EndMap << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

// Best effort: a missing settings file must never stop start-up, so every failure here is swallowed.
// O_EXCL makes sure nothing that already exists at `path` (a file we could not query, a dangling link)
// is replaced.
void writeDefaultsFile(const std::string& path, const Config& defaults) {
  std::string text;
  try {
    text = defaultsDocument(defaults);
  } catch (const std::exception&) {
    return;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  // A cut-off file would be read at the next start as if the operator had written it; the file is ours
  // (we just created it), so take it away again.
  if (!rest.empty()) ::unlink(path.c_str());
}

// ---- reading ----

Result<std::string> readText(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(fmt::format("{}: {}", path, errnoText(errno)));
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Err(fmt::format("{}: {}", path, errnoText(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Scalar: return "a single value";
    default: return "nothing";
  }
}

// The parsed document: a mapping of sections, or null for a file without content (every key defaulted).
// A document of another shape is reported as unreadable rather than as a bad value, because there is no
// key the message could point at.
Result<YAML::Node> parseDocument(const std::string& text) {
  // yaml-cpp takes a quoted scalar that is never closed to the end of the stream when a line break follows
  // it, so `mode: "release` on the last line would pass for a value. Without the trailing blanks and line
  // breaks it reports the end of the stream inside the scalar, like any other syntax error.
  const auto end = text.find_last_not_of(" \t\r\n");
  YAML::Node root;
  try {
    root = YAML::Load(end == std::string::npos ? std::string() : text.substr(0, end + 1));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Err(e.msg);
    return Err(fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return Err(e.what());
  }
  if (!root.IsNull() && !root.IsMap()) {
    return Err(fmt::format("the top level must be a mapping of sections, found {}", describe(root)));
  }
  return root;
}

// ---- decoding ----

std::string lowerName(const YAML::Node& node) {
  if (!node.IsScalar()) return {};
  std::string s = node.Scalar();
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

bool isSection(std::string_view name) {
  for (const Key& key : kKeys) {
    if (key.section == name) return true;
  }
  return false;
}

const Key* findKey(std::string_view section, std::string_view name) {
  for (const Key& key : kKeys) {
    if (key.section == section && key.name == name) return &key;
  }
  return nullptr;
}

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Integers are read leniently: a YAML number or a quoted decimal number, either with an optional sign.
// An absent value (`port:` or `port: ""`) keeps the default.
Status decodeInteger(const std::string& name, const YAML::Node& value, int& out) {
  if (value.IsNull()) return {};
  if (!value.IsScalar()) return Err(fmt::format("{}: expected an integer, found {}", name, describe(value)));
  const std::string_view text = trimmed(value.Scalar());
  if (text.empty()) return {};
  // from_chars takes a '-' but not a '+'; a second sign after the '+' must still be refused.
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  int parsed = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  if (ec == std::errc::result_out_of_range) {
    return Err(fmt::format("{}: {:?} is out of the integer range", name, text));
  }
  if (ec != std::errc() || end != digits.data() + digits.size() || (digits != text && digits.starts_with('-'))) {
    return Err(fmt::format("{}: {:?} is not an integer", name, text));
  }
  out = parsed;
  return {};
}

// Text takes any single value as written (123 becomes "123"); an empty value (`secret:`) is empty text.
// The value itself never goes into a message, since two of the text keys hold secrets.
Status decodeText(const std::string& name, const YAML::Node& value, std::string& out) {
  if (value.IsNull()) {
    out.clear();
    return {};
  }
  if (!value.IsScalar()) return Err(fmt::format("{}: expected text, found {}", name, describe(value)));
  out = value.Scalar();
  return {};
}

Status decodeBool(const std::string& name, const YAML::Node& value, bool& out) {
  if (value.IsNull()) return {};
  if (!value.IsScalar()) return Err(fmt::format("{}: expected true or false, found {}", name, describe(value)));
  const std::string text = AsciiLower(trimmed(value.Scalar()));
  if (text.empty()) return {};
  if (text != "true" && text != "false") return Err(fmt::format("{}: {:?} is not true or false", name, text));
  out = text == "true";
  return {};
}

bool isAddressOrNetwork(const std::string& text) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  if (text.find('/') == std::string::npos) {
    ip::make_address(text, ec);
  } else if (text.find(':') == std::string::npos) {
    ip::make_network_v4(text, ec);
  } else {
    ip::make_network_v6(text, ec);
  }
  return !ec;
}

// One address or network, or a list of them.
Status decodeProxies(const std::string& name, const YAML::Node& value, std::vector<std::string>& out) {
  out.clear();
  if (value.IsNull()) return {};
  std::vector<YAML::Node> items;
  if (value.IsScalar()) {
    items.push_back(value);
  } else if (value.IsSequence()) {
    for (const auto& item : value) items.push_back(item);
  } else {
    return Err(fmt::format("{}: expected a list of addresses, found {}", name, describe(value)));
  }
  for (const YAML::Node& item : items) {
    if (!item.IsScalar()) return Err(fmt::format("{}: expected an address, found {}", name, describe(item)));
    const std::string text(trimmed(item.Scalar()));
    if (text.empty()) continue;
    if (!isAddressOrNetwork(text)) return Err(fmt::format("{}: {:?} is not an address or network", name, text));
    out.push_back(text);
  }
  return {};
}

Status decodePort(const std::string& name, const YAML::Node& value, int& out) {
  if (auto st = decodeInteger(name, value, out); !st) return st;
  if (out < 0 || out > 65535) return Err(fmt::format("{}: {} is not a port (0 to 65535)", name, out));
  return {};
}

Status decodeAtLeastOne(const std::string& name, const YAML::Node& value, int& out) {
  if (auto st = decodeInteger(name, value, out); !st) return st;
  if (out < 1) return Err(fmt::format("{}: {} is below 1", name, out));
  return {};
}

Status decodeCount(const std::string& name, const YAML::Node& value, int& out) {
  if (auto st = decodeInteger(name, value, out); !st) return st;
  if (out < 0) return Err(fmt::format("{}: {} is negative", name, out));
  return {};
}

// A region names the signing scope clients compute: lower-case letters, digits and dashes.
Status decodeRegion(const std::string& name, const YAML::Node& value, std::string& out) {
  std::string text;
  if (auto st = decodeText(name, value, text); !st) return st;
  const bool valid = !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
  });
  if (!valid) return Err(fmt::format("{}: {:?} is not a region name (a-z, 0-9, -)", name, text));
  out = text;
  return {};
}

// Keys read when present, but left out of the file written on first start.
Status decodeOptional(const YAML::Node& root, Config& cfg) {
  if (root.IsNull()) return {};
  for (const auto& section : root) {
    const std::string sectionName = lowerName(section.first);
    const YAML::Node body = section.second;
    if (sectionName == "s3" && !body.IsNull() && !body.IsMap()) {
      return Err(fmt::format("s3: expected a mapping of keys, found {}", describe(body)));
    }
    if (sectionName == "s3") cfg.S3.Enabled = true;  // an `enabled` key below may say otherwise
    if (!body.IsMap()) continue;  // a known section of another shape is reported by decode()
    for (const auto& entry : body) {
      const std::string name = sectionName + "." + lowerName(entry.first);
      const YAML::Node value = entry.second;
      Status st;
      if (name == "server.trusted_proxies") st = decodeProxies(name, value, cfg.Server.TrustedProxies);
      if (name == "server.max_connections") st = decodeCount(name, value, cfg.Server.MaxConnections);
      if (name == "server.max_connections_per_ip") st = decodeCount(name, value, cfg.Server.MaxConnectionsPerIP);
      if (name == "server.head_timeout") st = decodeCount(name, value, cfg.Server.HeadTimeout);
      if (name == "server.body_deadline") st = decodeCount(name, value, cfg.Server.BodyDeadline);
      if (name == "server.send_timeout") st = decodeCount(name, value, cfg.Server.SendTimeout);
      if (name == "server.held_bodies_mib") st = decodeCount(name, value, cfg.Server.HeldBodiesMiB);
      if (name == "server.held_bodies_per_ip_mib") st = decodeCount(name, value, cfg.Server.HeldBodiesPerIPMiB);
      if (name == "server.send_buffers_mib") st = decodeCount(name, value, cfg.Server.SendBuffersMiB);
      if (name == "webhook.allow_local_targets") st = decodeBool(name, value, cfg.Webhook.AllowLocalTargets);
      if (name == "webhook.max_per_user") st = decodeAtLeastOne(name, value, cfg.Webhook.MaxPerUser);
      if (name == "s3.enabled") st = decodeBool(name, value, cfg.S3.Enabled);
      if (name == "s3.port") st = decodePort(name, value, cfg.S3.Port);
      if (name == "s3.region") st = decodeRegion(name, value, cfg.S3.Region);
      if (name == "storage.trash_retention_days") {
        st = decodeInteger(name, value, cfg.Storage.TrashRetentionDays);
        if (st && cfg.Storage.TrashRetentionDays < 1)
          st = Err(fmt::format("{}: {} is not a number of days (1 or more)", name, cfg.Storage.TrashRetentionDays));
      }
      if (!st) return st;
    }
  }
  return {};
}

// Section and key names match in any letter case and unknown ones are skipped. When the same key comes
// more than once (say `port` and `Port`), the last one in the file wins.
Result<Config> decode(const YAML::Node& root, const Config& defaults) {
  Config cfg = defaults;
  if (root.IsNull()) return cfg;
  // Entries are copied out: yaml-cpp's iterators hand out temporaries, and a Node is only a handle.
  for (const auto& section : root) {
    const std::string sectionName = lowerName(section.first);
    if (!isSection(sectionName)) continue;
    const YAML::Node body = section.second;
    if (body.IsNull()) continue;
    if (!body.IsMap()) {
      return Err(fmt::format("{}: expected a mapping of keys, found {}", sectionName, describe(body)));
    }
    for (const auto& entry : body) {
      const Key* key = findKey(sectionName, lowerName(entry.first));
      if (key == nullptr) continue;
      const std::string name = fmt::format("{}.{}", key->section, key->name);
      const YAML::Node value = entry.second;
      const Status decoded = std::visit(
          Overloaded{
              [&](IntegerSlot field) { return decodeInteger(name, value, field(cfg)); },
              [&](TextSlot field) { return decodeText(name, value, field(cfg)); },
          },
          key->field);
      if (!decoded) return Err(decoded.error());
    }
  }
  return cfg;
}

}  // namespace

Status Config::EnsureDirs() const {
  // A bare database file name lies in the working folder, which exists: its folder part is empty.
  const std::string dirs[] = {
      fs::path(Database.Source).parent_path().string(),
      Storage.Root,
      Storage.Backups,
      Log.Dir,
  };
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    if (auto st = MakeFolderTree(dir); !st) return st;
  }
  return {};
}

Result<Config> Load(const std::string& path) {
  Config defaults;
  setDefaults(defaults);
  const std::string file = path.empty() ? kDefaultPath : path;

  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // As a rule the first start: leave a file to edit and run on the defaults, without reading it back.
    writeDefaultsFile(file, defaults);
    return defaults;
  }

  auto text = readText(file);
  if (!text) return Err("读取配置文件失败: " + text.error().What());
  auto root = parseDocument(*text);
  if (!root) return Err("读取配置文件失败: " + root.error().What());
  auto cfg = decode(*root, defaults);
  if (cfg) {
    if (auto st = decodeOptional(*root, *cfg); !st) cfg = std::unexpected(st.error());
  }
  if (!cfg) return Err("解析配置失败: " + cfg.error().What());
  return cfg;
}

}  // namespace corvessa::config
