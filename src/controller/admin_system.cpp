#include "controller/admin.hpp"

#include "http/engine.hpp"

namespace corvessa {

// Placeholders until these handlers are written: the routes answer 404 meanwhile.
void AdminController::GetSettings(http::Context& c) { http::NotFoundText(c); }
void AdminController::UpdateSettings(http::Context& c) { http::NotFoundText(c); }
void AdminController::GetSettingsByGroup(http::Context& c) { http::NotFoundText(c); }
void AdminController::UpdateSettingsByGroup(http::Context& c) { http::NotFoundText(c); }
void AdminController::ListOperationLogs(http::Context& c) { http::NotFoundText(c); }
void AdminController::GetOperationLog(http::Context& c) { http::NotFoundText(c); }
void AdminController::ListSystemLogs(http::Context& c) { http::NotFoundText(c); }
void AdminController::GetSystemLog(http::Context& c) { http::NotFoundText(c); }
void AdminController::CleanupLogs(http::Context& c) { http::NotFoundText(c); }
void AdminController::Backup(http::Context& c) { http::NotFoundText(c); }
void AdminController::ListBackups(http::Context& c) { http::NotFoundText(c); }

}  // namespace corvessa
