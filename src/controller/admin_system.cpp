#include <boost/json.hpp>

#include "api/answer.hpp"
#include "api/request.hpp"
#include "controller/admin.hpp"
#include "model/json.hpp"
#include "service/admin.hpp"
#include "service/services.hpp"

namespace corvessa::controller {
using namespace corvessa::service;
using namespace corvessa::api;
namespace {

namespace json = boost::json;

// The settings update shared by both routes; only the resource name of the log entry differs.
void UpdateSettingsAs(Base& h, http::Context& c, std::string_view resourceName) {
  std::map<std::string, std::string> values;
  if (!bindJSON(c, values)) return;
  if (auto st = h.svc->Admin->UpdateSettings(values); !st) {
    Fail(c, st.error());
    return;
  }
  h.svc->RecordOpLog(h.opCtx(c), "update", "system", 0, resourceName, true, "");
  OKMsg(c, "设置已更新");
}

// A log listing: the day window and paging read here, the log's own filters already set by the caller.
template <class Filter, class ListFn>
void AnswerLogList(http::Context& c, Filter f, ListFn list) {
  const PageQuery pq = ParsePage(c);
  f.Days = parseIntQuery(c, "days", 0);
  f.Page = pq.page;
  f.PageSize = pq.pageSize;
  auto page = list(std::move(f));
  if (!page) {
    Fail(c, As(ErrorKind::Internal, page.error()));
    return;
  }
  OKPage(c, ToJSONList(page->list), page->total, pq.page, pq.pageSize);
}

// One log entry by the path identifier; any failure to read it is the same "no such entry".
template <class GetFn>
void AnswerLogEntry(http::Context& c, GetFn get) {
  const auto id = paramID(c);
  if (!id) return;
  auto entry = get(*id);
  if (!entry) {
    Fail(c, As(ErrorKind::Missing, "日志不存在"));
    return;
  }
  OK(c, ToJSON(*entry));
}

}  // namespace

// ---- settings ----

void AdminController::GetSettings(http::Context& c) {
  auto groups = svc->Admin->GetSettings();
  if (!groups) {
    Fail(c, As(ErrorKind::Internal, groups.error()));
    return;
  }
  json::object data;
  for (const auto& [group, settings] : *groups) data[group] = ToJSONList(settings);
  OK(c, std::move(data));
}

void AdminController::GetSettingsByGroup(http::Context& c) {
  auto settings = svc->Admin->GetSettingsByGroup(std::string(c.Param("group")));
  if (!settings) {
    Fail(c, As(ErrorKind::Internal, settings.error()));
    return;
  }
  OK(c, ToJSONList(*settings));
}

void AdminController::UpdateSettings(http::Context& c) { UpdateSettingsAs(*this, c, "settings"); }

void AdminController::UpdateSettingsByGroup(http::Context& c) {
  // The group names the log entry only: keys of any group in the body are written.
  UpdateSettingsAs(*this, c, "settings:" + std::string(c.Param("group")));
}

// ---- logs ----

void AdminController::ListOperationLogs(http::Context& c) {
  repository::OpLogFilter f;
  if (const std::uint64_t userID = parseUintQuery(c, "user_id"); userID != 0) f.UserID = userID;
  f.Username = c.Query("username").value_or("");
  f.Action = c.Query("action").value_or("");
  f.Status = c.Query("status").value_or("");
  AnswerLogList(c, std::move(f),
                [this](repository::OpLogFilter q) { return svc->Admin->ListOperationLogs(std::move(q)); });
}

void AdminController::GetOperationLog(http::Context& c) {
  AnswerLogEntry(c, [this](std::uint64_t id) { return svc->Admin->GetOperationLog(id); });
}

void AdminController::ListSystemLogs(http::Context& c) {
  repository::SysLogFilter f;
  f.Level = c.Query("level").value_or("");
  f.Module = c.Query("module").value_or("");
  AnswerLogList(c, std::move(f),
                [this](repository::SysLogFilter q) { return svc->Admin->ListSystemLogs(std::move(q)); });
}

void AdminController::GetSystemLog(http::Context& c) {
  AnswerLogEntry(c, [this](std::uint64_t id) { return svc->Admin->GetSystemLog(id); });
}

void AdminController::CleanupLogs(http::Context& c) {
  // The answer repeats the count as sent; the service itself replaces one that is not positive.
  const std::int64_t days = parseIntQuery(c, "days", kDefaultLogRetentionDays);
  auto counts = svc->Admin->CleanupLogs(days);
  if (!counts) {
    Fail(c, As(ErrorKind::Internal, counts.error()));
    return;
  }
  svc->RecordOpLog(opCtx(c), "delete", "system", 0, "logs", true, "");
  OK(c, json::object{{"days", days},
                     {"operation_logs_deleted", counts->OperationLogs},
                     {"system_logs_deleted", counts->SystemLogs}});
}

// ---- backups ----

void AdminController::Backup(http::Context& c) {
  auto name = svc->Admin->BackupDatabase();
  if (!name) {
    Fail(c, As(ErrorKind::Internal, name.error()));
    return;
  }
  svc->RecordOpLog(opCtx(c), "create", "system", 0, "backup:" + *name, true, "");
  OK(c, json::object{{"name", *name}});
}

void AdminController::ListBackups(http::Context& c) { OK(c, ToJSONList(svc->Admin->ListBackups())); }

}  // namespace corvessa::controller
