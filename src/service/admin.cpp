#include "service/admin.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <boost/json/object.hpp>

#include "apperr/apperr.hpp"
#include "repository/orm.hpp"
#include "service/system_log.hpp"
#include "utils/folder.hpp"

namespace corvessa::service {
using namespace corvessa::config;
using namespace corvessa::repository;
namespace {

constexpr std::string_view kBackupSuffix = ".db";

// "20250314-093007": the local date and time of the plain form, digits only, a hyphen between the two.
std::string BackupStamp(const Time& t) {
  std::string digits;
  for (const char ch : FormatPlain(t))
    if (std::isdigit(static_cast<unsigned char>(ch))) digits += ch;
  return digits.substr(0, 8) + "-" + digits.substr(8);
}

}  // namespace

boost::json::value ToJSON(const SiteStatusData& s) {
  boost::json::object o;
  o["site_name"] = s.SiteName;
  o["site_description"] = s.SiteDescription;
  o["site_logo"] = s.SiteLogo;
  o["site_icp"] = s.SiteICP;
  o["site_copyright"] = s.SiteCopyright;
  o["site_enabled"] = s.SiteEnabled;
  o["register_enabled"] = s.RegisterEnabled;
  o["maintenance_msg"] = s.MaintenanceMsg;
  return o;
}

boost::json::value ToJSON(const BackupInfo& b) {
  boost::json::object o;
  o["name"] = b.Name;
  o["size"] = b.Size;
  o["time"] = FormatRFC3339(b.ModTime);
  return o;
}

AdminService::AdminService(const Config& c, std::shared_ptr<Database> d, std::shared_ptr<SettingRepo> settings,
                           std::shared_ptr<OpLogRepo> opLogs, std::shared_ptr<SysLogRepo> sysLogs,
                           std::shared_ptr<SystemLogWriter> log, Clock clk)
    : cfg(c),
      db(std::move(d)),
      settingRepo(std::move(settings)),
      opLogRepo(std::move(opLogs)),
      sysLogRepo(std::move(sysLogs)),
      sysLog(std::move(log)),
      clock(std::move(clk)) {}

SiteStatusData AdminService::SiteStatus() {
  // One query for the eight values. A missing row and a database failure are treated alike: the fallback
  // stands in.
  const auto stored = settingRepo->GetValues({"site_name", "site_description", "site_logo", "site_icp",
                                              "site_copyright", "site_enabled", "register_enabled",
                                              "site_maintenance_msg"});
  auto value = [&stored](const std::string& key, const std::string& fallback) {
    if (!stored) return fallback;
    const auto it = stored->find(key);
    return it == stored->end() ? fallback : it->second;
  };
  SiteStatusData s;
  s.SiteName = value("site_name", "墨岚文件存储云平台");
  s.SiteDescription = value("site_description", "");
  s.SiteLogo = value("site_logo", "");
  s.SiteICP = value("site_icp", "");
  s.SiteCopyright = value("site_copyright", "");
  s.SiteEnabled = value("site_enabled", "true") == "true";
  s.RegisterEnabled = value("register_enabled", "true") == "true";
  s.MaintenanceMsg = value("site_maintenance_msg", "");
  return s;
}

Result<std::string> AdminService::SettingValue(const std::string& key) { return settingRepo->GetValue(key); }

bool AdminService::IsSiteEnabled() {
  auto v = settingRepo->GetValue("site_enabled");
  if (!v) return true;
  return *v == "true" || *v == "1";
}

// ---- settings ----

Result<SettingGroups> AdminService::GetSettings() {
  auto all = settingRepo->GetAll();
  if (!all) return Err(all.error());
  SettingGroups groups;
  for (SystemSetting& s : *all) groups[s.GroupName].push_back(std::move(s));
  return groups;
}

Result<std::vector<SystemSetting>> AdminService::GetSettingsByGroup(const std::string& group) {
  return settingRepo->GetByGroup(group);
}

Status AdminService::UpdateSettings(const std::map<std::string, std::string>& values) {
  if (values.empty()) return {};
  auto all = settingRepo->GetAll();
  if (!all) return Err(all.error());
  // The set of keys is the seeded one: a key no row carries is dropped, never created.
  std::map<std::string, std::string> known;
  for (const SystemSetting& s : *all)
    if (auto it = values.find(s.Key); it != values.end()) known.insert(*it);
  if (known.empty()) return Err("没有可更新的有效设置项");
  return settingRepo->UpdateValues(known);
}

// ---- logs ----

namespace {

template <class Filter>
void NormalisePage(Filter& f) {
  f.Page = std::max<std::int64_t>(f.Page, 1);  // "f.Page < 1" would read Page as the template
  if (f.PageSize < 1) f.PageSize = 20;
}

// Whatever went wrong, the client hears only that there is no such entry.
template <class R>
Result<R> OrNotFound(Result<R> r) {
  if (!r) return Err(apperr::ErrNotFound);
  return r;
}

}  // namespace

Result<Page<OperationLog>> AdminService::ListOperationLogs(OpLogFilter f) {
  NormalisePage(f);
  return opLogRepo->List(f);
}

Result<OperationLog> AdminService::GetOperationLog(std::uint64_t id) { return OrNotFound(opLogRepo->FindByID(id)); }

Result<Page<SystemLog>> AdminService::ListSystemLogs(SysLogFilter f) {
  NormalisePage(f);
  return sysLogRepo->List(f);
}

Result<SystemLog> AdminService::GetSystemLog(std::uint64_t id) { return OrNotFound(sysLogRepo->FindByID(id)); }

Result<CleanupCounts> AdminService::CleanupLogs(std::int64_t days) {
  if (days <= 0) days = kDefaultLogRetentionDays;
  auto ops = opLogRepo->DeleteBefore(days);
  if (!ops) return Err(ops.error());
  // Separate statements: a failure here leaves the operation-log entries already gone, and the note
  // below still tells what was removed.
  auto sys = sysLogRepo->DeleteBefore(days);
  sysLog->Info("system", "清理%d天前日志：操作日志%d条，系统日志%d条", days, *ops, sys.value_or(0));
  if (!sys) return Err(sys.error());
  return CleanupCounts{*ops, *sys};
}

// ---- backups ----

Result<std::string> AdminService::BackupDatabase() {
  if (auto st = MakeFolderTree(cfg.Storage.Backups); !st) return Err(st.error());
  const std::string name = "backup-" + BackupStamp(clock()) + std::string(kBackupSuffix);
  const std::string path = (std::filesystem::path(cfg.Storage.Backups) / name).string();
  // A backup holds the same secrets as the database, so it is readable by the server's user only: the
  // copy goes into an empty file made with that mode, which VACUUM INTO accepts as its target. A name
  // already taken is left to VACUUM INTO to refuse, and the other backup stays untouched.
  std::error_code ec;
  const bool fresh = !std::filesystem::exists(path, ec) && !ec;
  if (fresh) {
    if (auto st = KeepPrivate(path, true); !st) {
      sysLog->Error("system", "数据库备份失败: %v", st.error().What());
      return Err(DatabaseError("备份失败: " + st.error().What()));
    }
  }
  if (auto st = db->CopyTo(path); !st) {
    if (fresh) std::filesystem::remove(path, ec);
    sysLog->Error("system", "数据库备份失败: %v", st.error().What());
    return Err(DatabaseError("备份失败: " + st.error().What()));
  }
  sysLog->Info("system", "数据库备份完成: %s", name);
  return name;
}

std::vector<BackupInfo> AdminService::ListBackups() {
  std::vector<BackupInfo> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(cfg.Storage.Backups, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.ends_with(kBackupSuffix)) continue;
    // One lstat gives kind, size and time together; a file removed since the folder was read fails here
    // and is left out.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back(BackupInfo{std::move(name), static_cast<std::int64_t>(st.st_size), InLocalZone(st.st_mtim.tv_sec)});
  }
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) { return a.Name > b.Name; });
  return out;
}

}  // namespace corvessa::service
