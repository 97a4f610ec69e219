/*
 * Serves the calling user's own profile: reading it, changing the email and changing the password.
 * The user id is taken from the request's caller and never from the path or body, so these
 * handlers cannot be pointed at another account.
 */
#include "controller/user.hpp"

#include <string>

#include "api/answer.hpp"
#include "api/caller.hpp"
#include "model/json.hpp"
#include "service/services.hpp"
#include "service/user.hpp"

namespace corvessa::controller {
using namespace corvessa::service;
using namespace corvessa::api;
namespace {

// An absent email and an empty one both reach the service as an empty string.
struct updateProfileReq {
  std::string Email;
  static const BodyFields<updateProfileReq>& Fields() {
    static const BodyFields<updateProfileReq> f{Optional("email", &updateProfileReq::Email)};
    return f;
  }
};

struct changePasswordReq {
  std::string OldPassword;
  std::string NewPassword;
  static const BodyFields<changePasswordReq>& Fields() {
    static const BodyFields<changePasswordReq> f{
        Required("old_password", &changePasswordReq::OldPassword),
        Required("new_password", &changePasswordReq::NewPassword),
    };
    return f;
  }
};

}  // namespace

void UserController::GetProfile(http::Context& c) {
  auto user = svc->User->GetProfile(CurrentUserID(c));
  if (!user) {
    Fail(c, As(ErrorKind::Missing, "用户不存在"));
    return;
  }
  OK(c, ToJSON(*user));
}

void UserController::UpdateProfile(http::Context& c) {
  updateProfileReq req;
  if (!bindJSON(c, req)) return;
  const std::uint64_t self = CurrentUserID(c);
  if (auto st = svc->User->UpdateProfile(self, req.Email); !st) {
    Fail(c, st.error());
    return;
  }
  svc->RecordOpLog(opCtx(c), "update", "user", self, "", true, "");
  OKMsg(c, "资料已更新");
}

void UserController::ChangePassword(http::Context& c) {
  changePasswordReq req;
  if (!bindJSON(c, req)) return;
  const std::uint64_t self = CurrentUserID(c);
  if (auto st = svc->User->ChangePassword(self, req.OldPassword, req.NewPassword); !st) {
    // A refused password change is logged too, with the reason, whereas a failed profile update
    // leaves no entry. The log call comes before the answer, and both use the same error.
    svc->RecordOpLog(opCtx(c), "update", "user", self, "password", false, st.error().What());
    Fail(c, st.error());
    return;
  }
  svc->RecordOpLog(opCtx(c), "update", "user", self, "password", true, "");
  OKMsg(c, "密码已修改");
}

}  // namespace corvessa::controller
