#pragma once
// The one service container: made once at start-up, reached by every handler.
#include <memory>

#include "config/config.hpp"
#include "repository/db.hpp"
#include "repository/system.hpp"
#include "service/admin.hpp"

namespace corvessa {

class Services {
 public:
  Services(const Config& cfg, std::shared_ptr<Database> db);

  const Config& cfg;
  std::shared_ptr<Database> db;

  // One instance of each repository, shared by every service that needs it.
  std::shared_ptr<SettingRepo> settingRepo;
  std::shared_ptr<OpLogRepo> opLogRepo;
  std::shared_ptr<SysLogRepo> sysLogRepo;
  std::shared_ptr<WebhookRepo> webhookRepo;

  std::shared_ptr<AdminService> Admin;
};

std::unique_ptr<Services> NewServices(const Config& cfg, std::shared_ptr<Database> db);

}  // namespace corvessa
