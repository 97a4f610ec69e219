#pragma once
// Handlers of the caller's webhook subscriptions. Only the owner sees and changes a subscription, and its
// secret is never part of an answer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "controller/base.hpp"
#include "http/context.hpp"

namespace corvessa::service {
class WebhookService;
}  // namespace corvessa::service

namespace corvessa::controller {

struct createWebhookReq {
  std::string URL;
  std::optional<std::uint64_t> ProjectID;  // absent or null: all the caller's projects
  std::string Secret;                      // empty: one is generated
  std::string Events;
  std::int8_t Status = 0;
  static const api::BodyFields<createWebhookReq>& Fields();
};

struct updateWebhookReq {
  std::string URL;
  std::string Events;
  std::int8_t Status = 0;  // absent reads as 0, which switches the subscription off
  static const api::BodyFields<updateWebhookReq>& Fields();
};

struct WebhookController : Base {
  WebhookController(service::Services* s, std::shared_ptr<service::WebhookService> w)
      : Base{s}, webhooks(std::move(w)) {}

  // POST /api/v1/webhooks
  void Create(http::Context& c);
  // GET /api/v1/webhooks
  void List(http::Context& c);
  // PUT /api/v1/webhooks/:id
  void Update(http::Context& c);
  // DELETE /api/v1/webhooks/:id
  void Delete(http::Context& c);

  std::shared_ptr<service::WebhookService> webhooks;
};

}  // namespace corvessa::controller
