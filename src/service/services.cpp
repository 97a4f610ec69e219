#include "service/services.hpp"

namespace corvessa {

Services::Services(const Config& c, std::shared_ptr<Database> d)
    : cfg(c),
      db(std::move(d)),
      settingRepo(std::make_shared<SettingRepo>(db)),
      opLogRepo(std::make_shared<OpLogRepo>(db)),
      sysLogRepo(std::make_shared<SysLogRepo>(db)),
      webhookRepo(std::make_shared<WebhookRepo>(db)),
      Admin(std::make_shared<AdminService>(cfg, db, settingRepo, opLogRepo, sysLogRepo)) {}

std::unique_ptr<Services> NewServices(const Config& cfg, std::shared_ptr<Database> db) {
  return std::make_unique<Services>(cfg, std::move(db));
}

}  // namespace corvessa
