/*
 * Turns HTTP requests for registration, login and the caller's own API keys into calls on
 * svc->Auth, and the results into answers. Handlers that take a body bind it to a request struct
 * first and stop when that fails. A result is checked before it is dereferenced, with errors
 * leaving through Fail or FailMsg. Where an operation is logged, the entry is written before the
 * answer.
 */
#include "controller/auth.hpp"

#include <boost/json.hpp>

#include "api/answer.hpp"
#include "api/caller.hpp"
#include "api/request.hpp"
#include "apperr/apperr.hpp"
#include "model/json.hpp"
#include "service/auth.hpp"
#include "service/services.hpp"

namespace corvessa::controller {
using namespace corvessa::service;
using namespace corvessa::api;

namespace json = boost::json;

const BodyFields<registerReq>& registerReq::Fields() {
  // Built once, on the first call, and shared by later ones; being static, it keeps the returned
  // reference valid.
  static const BodyFields<registerReq> f{
      Required("username", &registerReq::Username),
      Required("email", &registerReq::Email),
      Required("password", &registerReq::Password),
  };
  return f;
}

const BodyFields<loginReq>& loginReq::Fields() {
  static const BodyFields<loginReq> f{
      Required("account", &loginReq::Account),
      Required("password", &loginReq::Password),
  };
  return f;
}

const BodyFields<createAPIKeyReq>& createAPIKeyReq::Fields() {
  static const BodyFields<createAPIKeyReq> f{Optional("name", &createAPIKeyReq::Name)};
  return f;
}

namespace {

// What a login hands the client about the user: no hash, no timestamps.
json::value LoginUser(const User& u) {
  // A user without a role gets null, so the "role" key is present either way.
  return json::object{
      {"id", u.ID},
      {"username", u.Username},
      {"email", u.Email},
      {"role", u.Role ? ToJSON(*u.Role) : json::value(nullptr)},
      {"storage_used", u.StorageUsed},
      {"storage_limit", u.StorageLimit},
  };
}

}  // namespace

void AuthController::Register(http::Context& c) {
  registerReq req;
  if (!bindJSON(c, req)) return;
  auto user = svc->Auth->Register(req.Username, req.Email, req.Password);
  if (!user) {
    // A server too busy to hash is no fault of the client's.
    if (user.error().kind != ErrorKind::Throttled) NoteFailedAttempt(c);
    // No user was created, so the ID is 0 and the name is the one asked for. Throttled failures
    // are logged here too, unlike in Login.
    svc->RecordOpLog(opCtx(c), "create", "user", 0, req.Username, false, user.error().What());
    Fail(c, user.error());
    return;
  }
  svc->RecordOpLog(opCtx(c), "create", "user", user->ID, user->Username, true, "");
  OK(c, json::object{{"id", user->ID}, {"username", user->Username}, {"email", user->Email}});
}

void AuthController::Login(http::Context& c) {
  loginReq req;
  if (!bindJSON(c, req)) return;
  auto result = svc->Auth->Login(req.Account, req.Password, ClientIP(c));
  if (!result) {
    // Too busy to check the password: no attempt was judged, so none is logged or counted.
    if (result.error().kind == ErrorKind::Throttled) {
      Fail(c, result.error());
      return;
    }
    NoteFailedAttempt(c);
    svc->RecordOpLog(opCtx(c), "login", "user", 0, req.Account, false, result.error().What());
    // Whatever kind the service reported, the answer is Unauthenticated; the log entry above keeps
    // the service's own message.
    Fail(c, As(ErrorKind::Unauthenticated, result.error()));
    return;
  }
  const User& user = result->user;
  // The request carried no credentials; the entry names the user who has just logged in.
  c.Set(std::string(kAuthUserID), user.ID);
  c.Set(std::string(kAuthUsername), user.Username);
  // Must come after both Set calls: opCtx reads the username back from the context, and without it
  // the entry would lack the name.
  svc->RecordOpLog(opCtx(c), "login", "user", user.ID, user.Username, true, "");
  OK(c, json::object{{"token", result->token}, {"user", LoginUser(user)}});
}

void AuthController::CreateAPIKey(http::Context& c) {
  createAPIKeyReq req;
  if (!bindJSON(c, req)) return;
  auto created = svc->Auth->CreateAPIKey(CurrentUserID(c), req.Name);
  if (!created) {
    Fail(c, created.error());
    return;
  }
  const APIKey& key = created->key;
  svc->RecordOpLog(opCtx(c), "create", "apikey", key.ID, key.Name, true, "");
  // The secret comes from created->secret, beside the key record, and stays out of the log entry.
  OK(c, json::object{
            {"id", key.ID},
            {"access_key", key.AccessKey},
            {"secret_key", created->secret},
            {"name", key.Name},
            {"notice", "secret_key仅在创建时展示，请妥善保存"},
        });
}

void AuthController::ListAPIKeys(http::Context& c) {
  auto keys = svc->Auth->ListAPIKeys(CurrentUserID(c));
  if (!keys) {
    Fail(c, As(ErrorKind::Internal, keys.error()));
    return;
  }
  OK(c, ToJSONList(*keys));
}

void AuthController::DeleteAPIKey(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  if (auto st = svc->Auth->DeleteAPIKey(CurrentUserID(c), *id); !st) {
    // Every failure gets the same not-found message, whatever the service reported.
    FailMsg(c, apperr::ErrNotFound.What());
    return;
  }
  // The service returns only a status, so the entry identifies the key by its ID and leaves the
  // name empty.
  svc->RecordOpLog(opCtx(c), "delete", "apikey", *id, "", true, "");
  OKMsg(c, "密钥已删除");
}

}  // namespace corvessa::controller
