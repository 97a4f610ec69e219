/*
 * Lets a caller create, list, change and delete webhook subscriptions through the webhook service,
 * which is held apart from the common service set. Each call passes the caller's id along, so the
 * service can tie the subscription to its owner. Successful changes are logged before the answer
 * is set; failures are answered without a log entry.
 */
#include "controller/webhook.hpp"

#include <boost/json.hpp>

#include "api/answer.hpp"
#include "api/caller.hpp"
#include "api/request.hpp"
#include "model/json.hpp"
#include "service/services.hpp"
#include "service/webhook.hpp"

namespace corvessa::controller {
using namespace corvessa::service;
using namespace corvessa::api;

namespace json = boost::json;

// The table is built on the first call and shared by later ones, so the returned reference stays
// valid.
const BodyFields<createWebhookReq>& createWebhookReq::Fields() {
  static const BodyFields<createWebhookReq> f{
      Required("url", &createWebhookReq::URL),
      Optional("project_id", &createWebhookReq::ProjectID),
      Optional("secret", &createWebhookReq::Secret),
      Required("events", &createWebhookReq::Events),
      Optional("status", &createWebhookReq::Status),
  };
  return f;
}

// Project and secret cannot be changed by an update. Since absent members keep their defaults, a
// body with only "events" also sends an empty URL and status 0 to the service.
const BodyFields<updateWebhookReq>& updateWebhookReq::Fields() {
  static const BodyFields<updateWebhookReq> f{
      Optional("url", &updateWebhookReq::URL),
      Optional("events", &updateWebhookReq::Events),
      Optional("status", &updateWebhookReq::Status),
  };
  return f;
}

void WebhookController::Create(http::Context& c) {
  createWebhookReq req;
  if (!bindJSON(c, req)) return;
  auto hook = webhooks->Create(CurrentUserID(c), req.ProjectID, req.URL, req.Secret, req.Events, req.Status);
  if (!hook) {
    Fail(c, hook.error());
    return;
  }
  svc->RecordOpLog(opCtx(c), "create", "webhook", hook->ID, hook->URL, true, "");
  OK(c, ToJSON(*hook));
}

void WebhookController::List(http::Context& c) {
  auto hooks = webhooks->List(CurrentUserID(c));
  if (!hooks) {
    Fail(c, As(ErrorKind::Internal, hooks.error()));
    return;
  }
  OK(c, ToJSONList(*hooks));
}

void WebhookController::Update(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  updateWebhookReq req;
  if (!bindJSON(c, req)) return;
  auto hook = webhooks->Update(CurrentUserID(c), *id, req.URL, req.Events, req.Status);
  if (!hook) {
    Fail(c, hook.error());
    return;
  }
  svc->RecordOpLog(opCtx(c), "update", "webhook", *id, hook->URL, true, "");
  OK(c, ToJSON(*hook));
}

void WebhookController::Delete(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  if (auto st = webhooks->Delete(CurrentUserID(c), *id); !st) {
    Fail(c, st.error());
    return;
  }
  // The service returns only success or failure here, so the entry has the id but no URL.
  svc->RecordOpLog(opCtx(c), "delete", "webhook", *id, "", true, "");
  OKMsg(c, "webhook已删除");
}

}  // namespace corvessa::controller
