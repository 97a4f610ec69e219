#pragma once
// Handlers of site administration (users, settings, logs, backups) and of the public site status.
// Each administration route carries its own permission guard; the handlers assume it has passed.
#include "controller/base.hpp"
#include "http/context.hpp"

namespace corvessa::controller {

struct AdminController : Base {
  explicit AdminController(service::Services* s) : Base{s} {}

  // GET /api/v1/status: public, answered also while the site is switched off.
  void SiteStatus(http::Context& c);

  // /api/v1/admin/users
  void ListUsers(http::Context& c);
  void GetUser(http::Context& c);
  void CreateUser(http::Context& c);
  void UpdateUser(http::Context& c);
  void DeleteUser(http::Context& c);
  void SetUserStatus(http::Context& c);
  void AssignRole(http::Context& c);
  void ResetPassword(http::Context& c);

  // /api/v1/admin/settings
  void GetSettings(http::Context& c);
  void UpdateSettings(http::Context& c);
  void GetSettingsByGroup(http::Context& c);
  void UpdateSettingsByGroup(http::Context& c);

  // /api/v1/admin/logs
  void ListOperationLogs(http::Context& c);
  void GetOperationLog(http::Context& c);
  void ListSystemLogs(http::Context& c);
  void GetSystemLog(http::Context& c);
  void CleanupLogs(http::Context& c);

  // /api/v1/admin/backup, /api/v1/admin/backups
  void Backup(http::Context& c);
  void ListBackups(http::Context& c);
};

}  // namespace corvessa::controller
