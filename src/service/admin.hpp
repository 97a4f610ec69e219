#pragma once
// Site administration: settings, logs, backups and the public site status. Settings are read from the
// database at every call, so an administrator's change shows at the next request.
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "config/config.hpp"
#include "repository/db.hpp"
#include "repository/system.hpp"

namespace corvessa {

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

class AdminService {
 public:
  AdminService(const Config& cfg, std::shared_ptr<Database> db, std::shared_ptr<SettingRepo> settingRepo,
               std::shared_ptr<OpLogRepo> opLogRepo, std::shared_ptr<SysLogRepo> sysLogRepo);

  // Never fails: a setting that cannot be read takes its fallback, so a broken settings table leaves the
  // site open with registration open. A switch is on only for the exact text "true".
  SiteStatusData SiteStatus();
  // The maintenance guard's test: on for "true" or "1", and when the setting cannot be read.
  bool IsSiteEnabled();

 private:
  const Config& cfg;
  std::shared_ptr<Database> db;
  std::shared_ptr<SettingRepo> settingRepo;
  std::shared_ptr<OpLogRepo> opLogRepo;
  std::shared_ptr<SysLogRepo> sysLogRepo;
};

}  // namespace corvessa
