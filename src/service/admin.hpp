#pragma once
// Site administration: settings, logs, backups and the public site status. Settings are read from the
// database at every call, so an administrator's change shows at the next request.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "config/config.hpp"
#include "repository/db.hpp"
#include "repository/system.hpp"
#include "service/system_log.hpp"

namespace corvessa::service {

// What anyone may read about the site, logged in or not, switched off or not.
struct SiteStatusData {
  std::string SiteName;
  std::string SiteDescription;
  std::string SiteLogo;
  std::string SiteICP;
  std::string SiteCopyright;
  bool SiteEnabled = true;
  bool RegisterEnabled = true;
  std::string MaintenanceMsg;
};

// {"site_name", "site_description", "site_logo", "site_icp", "site_copyright", "site_enabled",
//  "register_enabled", "maintenance_msg"} in this order.
boost::json::value ToJSON(const SiteStatusData& s);

// How far back the log clean-up keeps entries when no (or no positive) count of days is given.
constexpr std::int64_t kDefaultLogRetentionDays = 30;

// Settings by group name, groups in byte order of their names, each group by ascending identifier.
using SettingGroups = std::map<std::string, std::vector<SystemSetting>>;

struct CleanupCounts {
  std::int64_t OperationLogs = 0;
  std::int64_t SystemLogs = 0;
};

// One file of the backup folder.
struct BackupInfo {
  std::string Name;
  std::int64_t Size = 0;
  Time ModTime;  // whole seconds, in the server's zone
};

// {"name", "size", "time"}, the time as RFC 3339 with the server's offset.
boost::json::value ToJSON(const BackupInfo& b);

class AdminService {
 public:
  using Clock = std::function<Time()>;

  // `clock` gives the time a backup is named after: the wall clock unless a test drives time itself.
  AdminService(const config::Config& cfg, std::shared_ptr<repository::Database> db,
               std::shared_ptr<repository::SettingRepo> settingRepo, std::shared_ptr<repository::OpLogRepo> opLogRepo,
               std::shared_ptr<repository::SysLogRepo> sysLogRepo, std::shared_ptr<SystemLogWriter> sysLog,
               Clock clock = Now);

  // Never fails: a setting that cannot be read takes its fallback, so a broken settings table leaves the
  // site open with registration open. A switch is on only for the exact text "true".
  SiteStatusData SiteStatus();
  // The maintenance guard's test: on for "true" or "1", and when the setting cannot be read.
  bool IsSiteEnabled();
  // One setting's stored text, as the guards that read their limits at each request ask for it.
  Result<std::string> SettingValue(const std::string& key);

  Result<SettingGroups> GetSettings();
  Result<std::vector<SystemSetting>> GetSettingsByGroup(const std::string& group);
  // Writes the members whose key names an existing setting, all in one transaction, and drops the rest.
  // No members: nothing is read or written. Only unknown keys: "没有可更新的有效设置项".
  Status UpdateSettings(const std::map<std::string, std::string>& values);

  // Page below 1 reads as 1, page size below 1 as 20.
  Result<repository::Page<OperationLog>> ListOperationLogs(repository::OpLogFilter f);
  // Any failure, a missing row or the database, is ErrNotFound.
  Result<OperationLog> GetOperationLog(std::uint64_t id);
  Result<repository::Page<SystemLog>> ListSystemLogs(repository::SysLogFilter f);
  Result<SystemLog> GetSystemLog(std::uint64_t id);
  // Removes the entries of both logs older than `days` days (30 when days <= 0), one statement per log,
  // and notes the counts in the system log. A failure of the second deletion leaves the first done.
  Result<CleanupCounts> CleanupLogs(std::int64_t days);

  // Copies the live database into a new file "backup-YYYYMMDD-HHMMSS.db" of the backup folder (made when
  // missing) and gives the file name. A second backup within the same second fails: the name is taken.
  Result<std::string> BackupDatabase();
  // Every file of the backup folder whose name ends in ".db", newest name first. An unreadable folder
  // gives an empty list; a file that vanishes while the list is made is left out.
  std::vector<BackupInfo> ListBackups();

 private:
  const config::Config& cfg;
  std::shared_ptr<repository::Database> db;
  std::shared_ptr<repository::SettingRepo> settingRepo;
  std::shared_ptr<repository::OpLogRepo> opLogRepo;
  std::shared_ptr<repository::SysLogRepo> sysLogRepo;
  std::shared_ptr<SystemLogWriter> sysLog;
  Clock clock;
};

}  // namespace corvessa::service
