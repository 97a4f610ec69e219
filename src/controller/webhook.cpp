#include "controller/webhook.hpp"

#include <boost/json.hpp>

#include "middleware/auth.hpp"
#include "model/json.hpp"
#include "service/services.hpp"
#include "service/webhook.hpp"
#include "utils/response.hpp"

namespace corvessa {

namespace json = boost::json;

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
    FailMsg(c, hook.error().What());
    return;
  }
  svc->RecordOpLog(opCtx(c), "create", "webhook", hook->ID, hook->URL, true, "");
  OK(c, ToJSON(*hook));
}

void WebhookController::List(http::Context& c) {
  auto hooks = webhooks->List(CurrentUserID(c));
  if (!hooks) {
    ServerError(c, hooks.error().What());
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
    FailMsg(c, hook.error().What());
    return;
  }
  svc->RecordOpLog(opCtx(c), "update", "webhook", *id, hook->URL, true, "");
  OK(c, ToJSON(*hook));
}

void WebhookController::Delete(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  if (auto st = webhooks->Delete(CurrentUserID(c), *id); !st) {
    FailMsg(c, st.error().What());
    return;
  }
  svc->RecordOpLog(opCtx(c), "delete", "webhook", *id, "", true, "");
  OKMsg(c, "webhook已删除");
}

}  // namespace corvessa
