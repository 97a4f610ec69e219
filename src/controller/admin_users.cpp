/*
 * Serves the administration of user accounts by turning requests into user service calls and their
 * results into answers. A handler that targets one user takes the path identifier first, then the
 * body where there is one, and returns at once if either cannot be had, so the service is not
 * reached with half-read input. Changing calls also tell the service whether the caller is a super
 * admin. The operation log is written after the service has replied and before the answer; only
 * creation logs a refusal by the service as well.
 */
#include <boost/json.hpp>

#include "api/answer.hpp"
#include "api/caller.hpp"
#include "api/request.hpp"
#include "controller/admin.hpp"
#include "model/json.hpp"
#include "service/auth.hpp"
#include "service/services.hpp"
#include "service/user.hpp"

namespace corvessa::controller {
using namespace corvessa::service;
using namespace corvessa::api;
namespace {

struct adminCreateUserReq {
  std::string Username;
  std::string Email;
  std::string Password;
  std::uint64_t RoleID = 0;
  std::int64_t StorageLimit = 0;  // bytes; 0 or less takes the default quota
  static const BodyFields<adminCreateUserReq>& Fields() {
    // Built on the first call and shared by later ones; the language guarantees a single
    // initialisation even if several threads arrive together.
    static const BodyFields<adminCreateUserReq> f{
        Required("username", &adminCreateUserReq::Username),
        Required("email", &adminCreateUserReq::Email),
        Required("password", &adminCreateUserReq::Password),
        Optional("role_id", &adminCreateUserReq::RoleID),
        Optional("storage_limit", &adminCreateUserReq::StorageLimit),
    };
    return f;
  }
};

// An absent field keeps its empty or zero value, so the service cannot tell it from one sent as ""
// or 0.
struct adminUpdateUserReq {
  std::string Email;
  std::uint64_t RoleID = 0;
  std::int64_t StorageLimit = 0;
  static const BodyFields<adminUpdateUserReq>& Fields() {
    static const BodyFields<adminUpdateUserReq> f{
        Optional("email", &adminUpdateUserReq::Email),
        Optional("role_id", &adminUpdateUserReq::RoleID),
        Optional("storage_limit", &adminUpdateUserReq::StorageLimit),
    };
    return f;
  }
};

// A body without the field therefore passes the 0 or 1 check in the handler and sets status 0.
struct setUserStatusReq {
  std::int8_t Status = 0;  // absent means 0
  static const BodyFields<setUserStatusReq>& Fields() {
    static const BodyFields<setUserStatusReq> f{Optional("status", &setUserStatusReq::Status)};
    return f;
  }
};

struct assignRoleReq {
  std::uint64_t RoleID = 0;
  static const BodyFields<assignRoleReq>& Fields() {
    static const BodyFields<assignRoleReq> f{Required("role_id", &assignRoleReq::RoleID)};
    return f;
  }
};

struct resetPasswordReq {
  std::string Password;
  static const BodyFields<resetPasswordReq>& Fields() {
    static const BodyFields<resetPasswordReq> f{Required("password", &resetPasswordReq::Password)};
    return f;
  }
};

// Changing a role through the general edit route needs the permission of the role route as well, so a
// role that may edit users cannot use it to hand out roles.
constexpr std::string_view kAssignRolePermission = "user:assign_role";

}  // namespace

void AdminController::ListUsers(http::Context& c) {
  const PageQuery pq = ParsePage(c);
  // Filters go on as raw text, and a missing one becomes an empty string.
  auto page = svc->User->AdminListUsers(c.Query("keyword").value_or(""), c.Query("role_id").value_or(""),
                                        c.Query("status").value_or(""), pq.page, pq.pageSize);
  if (!page) {
    Fail(c, As(ErrorKind::Internal, page.error()));
    return;
  }
  OKPage(c, ToJSONList(page->list), page->total, pq.page, pq.pageSize);
}

void AdminController::GetUser(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  auto user = svc->User->AdminGetUser(*id);
  if (!user) {
    // Every failure of the lookup gets this answer, so its real cause does not reach the client.
    Fail(c, As(ErrorKind::Missing, "用户不存在"));
    return;
  }
  OK(c, ToJSON(*user));
}

void AdminController::CreateUser(http::Context& c) {
  adminCreateUserReq req;
  if (!bindJSON(c, req)) return;
  auto user = svc->User->AdminCreateUser(req.Username, req.Email, req.Password, req.RoleID, req.StorageLimit,
                                           IsSuperAdmin(c));
  if (!user) {
    // No account exists to point at, so the entry carries identifier 0 and the name as it was
    // sent.
    svc->RecordOpLog(opCtx(c), "create", "user", 0, req.Username, false, user.error().What());
    Fail(c, user.error());
    return;
  }
  svc->RecordOpLog(opCtx(c), "create", "user", user->ID, user->Username, true, "");
  OK(c, ToJSON(*user));
}

void AdminController::UpdateUser(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  adminUpdateUserReq req;
  if (!bindJSON(c, req)) return;
  // With role_id 3 and no such permission the whole edit is refused before the service call, so an
  // email in the same body is not saved either. With role_id 0 or absent the check is skipped.
  if (req.RoleID != 0 && !HasPermission(c, kAssignRolePermission)) {
    Fail(c, As(ErrorKind::Forbidden, "没有操作权限: " + std::string(kAssignRolePermission)));
    return;
  }
  auto user = svc->User->AdminUpdateUser(*id, req.Email, req.RoleID, req.StorageLimit, IsSuperAdmin(c));
  if (!user) {
    Fail(c, user.error());
    return;
  }
  svc->RecordOpLog(opCtx(c), "update", "user", *id, user->Username, true, "");
  OK(c, ToJSON(*user));
}

void AdminController::DeleteUser(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  if (auto st = svc->User->AdminDeleteUser(*id, IsSuperAdmin(c)); !st) {
    Fail(c, st.error());
    return;
  }
  // The service returns only a status here, so the entry identifies the user by number and leaves
  // the name empty.
  svc->RecordOpLog(opCtx(c), "delete", "user", *id, "", true, "");
  OKMsg(c, "用户已删除");
}

void AdminController::SetUserStatus(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  setUserStatusReq req;
  if (!bindJSON(c, req)) return;
  // Values such as 2 or -1 stop here, before the service is called.
  if (req.Status != 0 && req.Status != 1) {
    FailMsg(c, "status仅支持0或1");
    return;
  }
  if (auto st = svc->User->AdminSetUserStatus(*id, req.Status, IsSuperAdmin(c)); !st) {
    Fail(c, st.error());
    return;
  }
  // The name slot holds what was changed, not the user's name; the new value is not recorded.
  svc->RecordOpLog(opCtx(c), "update", "user", *id, "status", true, "");
  OKMsg(c, "状态已更新");
}

void AdminController::AssignRole(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  assignRoleReq req;
  if (!bindJSON(c, req)) return;
  if (auto st = svc->User->AdminAssignRole(*id, req.RoleID, IsSuperAdmin(c)); !st) {
    Fail(c, st.error());
    return;
  }
  svc->RecordOpLog(opCtx(c), "update", "user", *id, "role", true, "");
  OKMsg(c, "角色已更新");
}

void AdminController::ResetPassword(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  resetPasswordReq req;
  if (!bindJSON(c, req)) return;
  if (auto st = svc->User->AdminResetPassword(*id, req.Password, IsSuperAdmin(c)); !st) {
    Fail(c, st.error());
    return;
  }
  // Only the word "password" is logged; the new password itself must stay out of the entry.
  svc->RecordOpLog(opCtx(c), "update", "user", *id, "password", true, "");
  OKMsg(c, "密码已重置");
}

}  // namespace corvessa::controller
