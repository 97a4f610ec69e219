#include "service/admin.hpp"

#include <boost/json/object.hpp>

namespace corvessa {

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

AdminService::AdminService(const Config& c, std::shared_ptr<Database> d, std::shared_ptr<SettingRepo> settings,
                           std::shared_ptr<OpLogRepo> opLogs, std::shared_ptr<SysLogRepo> sysLogs)
    : cfg(c),
      db(std::move(d)),
      settingRepo(std::move(settings)),
      opLogRepo(std::move(opLogs)),
      sysLogRepo(std::move(sysLogs)) {}

SiteStatusData AdminService::SiteStatus() {
  // A missing row and a database failure are treated alike: the fallback stands in.
  auto value = [this](const std::string& key, const std::string& fallback) {
    return settingRepo->GetValue(key).value_or(fallback);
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

bool AdminService::IsSiteEnabled() {
  auto v = settingRepo->GetValue("site_enabled");
  if (!v) return true;
  return *v == "true" || *v == "1";
}

}  // namespace corvessa
