/*
 * Keeps users' webhook subscriptions and turns an event into one queued delivery for each active
 * subscription that lists it. Create and Update store an event list only after normalizeEvents has
 * cleaned it, and Dispatch later tests the stored lists with matchEvent. Dispatch builds the body
 * once and hands it to the delivery member, whose worker threads sign and send it, so the caller
 * does not wait on a receiver.
 */
#include "service/webhook.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "apperr/apperr.hpp"
#include "utils/canonical_json.hpp"
#include "utils/security.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace corvessa::service {
using namespace corvessa::repository;

namespace json = boost::json;

namespace {

constexpr std::string_view kBadURL = "回调地址必须以http://或https://开头";
constexpr std::string_view kNoEvents = "至少订阅一个事件";
constexpr std::size_t kSecretLength = 32;

bool HasWebScheme(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// Calls fn(item) for every comma-separated item with its blanks trimmed, empty ones included.
template <class F>
void ForEachItem(std::string_view list, F&& fn) {
  for (;;) {
    const auto comma = list.find(',');
    // Without a comma, substr cuts npos down to the end and yields the last item. "a, ,b" gives
    // "a", "" and "b"; an empty list still gives one empty item.
    fn(TrimSpace(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string normalizeEvents(std::string_view events) {
  // These views point into the caller's text, so they are joined into a string of their own before
  // returning. "a, b,,a" keeps a and b and returns "a,b".
  std::vector<std::string_view> kept;
  ForEachItem(events, [&](std::string_view item) {
    if (!item.empty() && std::find(kept.begin(), kept.end(), item) == kept.end()) kept.push_back(item);
  });
  std::string out;
  for (const auto item : kept) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

bool matchEvent(std::string_view events, std::string_view event) {
  bool found = false;
  ForEachItem(events, [&](std::string_view item) { found = found || item == event; });
  return found;
}

std::string WebhookService::buildBody(std::string_view event, std::int64_t timestamp, const json::object& data) {
  // Keys come out sorted whatever order they have here, and the signature is later computed over
  // exactly these bytes.
  return SortedCompactJSON(json::object{{"data", data}, {"event", event}, {"timestamp", timestamp}});
}

// w is copied into webhookRepo and used again for delivery, so the first initializer must not move
// it. A maxPerUser of 0 or below is raised to 1.
WebhookService::WebhookService(std::shared_ptr<WebhookRepo> w, std::shared_ptr<SettingRepo> s,
                               std::shared_ptr<ProjectRepo> p, std::shared_ptr<SystemLogWriter> log, Options o)
    : webhookRepo(w),
      settingRepo(std::move(s)),
      projectRepo(std::move(p)),
      maxPerUser(std::max<std::int64_t>(1, o.maxPerUser)),
      delivery(w, std::move(log), o) {}

Result<Webhook> WebhookService::Create(std::uint64_t userID, std::optional<std::uint64_t> projectID,
                                       const std::string& url, const std::string& secret, const std::string& events,
                                       std::int8_t status) {
  if (!HasWebScheme(url)) return Err(std::string(kBadURL));
  std::string names = normalizeEvents(events);
  if (names.empty()) return Err(std::string(kNoEvents));
  if (projectID && *projectID != 0) {
    // Only the project's owner may bind a subscription to it; administrators are no exception.
    auto project = projectRepo->FindByID(*projectID);
    if (!project || project->UserID != userID) return Err(apperr::ErrForbidden);
  }

  Webhook hook;
  hook.UserID = userID;
  hook.ProjectID = projectID;
  hook.URL = url;
  hook.Secret = secret.empty() ? RandomKey(kSecretLength) : secret;
  hook.Events = std::move(names);
  hook.Status = status != 0 ? status : 1;
  // The result has two layers: an error means the repository call failed, a false value that the
  // user already holds maxPerUser subscriptions.
  auto created = webhookRepo->CreateWithinLimit(hook, maxPerUser);
  if (!created) return Err(created.error());
  if (!*created) return Err(fmt::format("webhook数量已达上限({})", maxPerUser));
  return hook;
}

Result<Webhook> WebhookService::Update(std::uint64_t userID, std::uint64_t id, const std::string& url,
                                       const std::string& events, std::int8_t status) {
  auto hook = webhookRepo->FindByID(id);
  // Someone else's id gets the same answer as an unknown one, so a caller cannot learn which ids
  // exist.
  if (!hook || hook->UserID != userID) return Err(apperr::ErrNotFound);
  if (!url.empty()) {
    if (!HasWebScheme(url)) return Err(std::string(kBadURL));
    hook->URL = url;
  }
  // An empty string leaves the stored list alone, but " , " is not empty and normalizes to
  // nothing, so it is an error.
  if (!events.empty()) {
    std::string names = normalizeEvents(events);
    if (names.empty()) return Err(std::string(kNoEvents));
    hook->Events = std::move(names);
  }
  // A body without status carries 0 and so switches the subscription off.
  if (status == 0 || status == 1) hook->Status = status;
  if (auto st = webhookRepo->Update(*hook); !st) return Err(st.error());
  return hook;
}

Result<std::vector<Webhook>> WebhookService::List(std::uint64_t userID) { return webhookRepo->ListByUser(userID); }

Status WebhookService::Delete(std::uint64_t userID, std::uint64_t id) {
  if (auto st = webhookRepo->Delete(id, userID); !st) return Err(apperr::ErrNotFound);
  return {};
}

void WebhookService::Dispatch(std::uint64_t userID, std::uint64_t projectID, std::string_view event,
                              const json::object& data) {
  // Only an existing setting switches deliveries off; one that cannot be read leaves them on.
  if (auto enabled = settingRepo->GetValue("webhook_enabled"); enabled && *enabled != "true") return;
  auto hooks = webhookRepo->ListActive(userID, projectID);
  if (!hooks || hooks->empty()) return;
  // One body per event: every subscription gets the same bytes.
  auto body = std::make_shared<const std::string>(buildBody(event, Now().sec, data));
  // matchEvent has to read hook.Events before the move takes the hook's contents. The body is
  // passed as a shared pointer, so its text lives until the last delivery lets go of it.
  for (Webhook& hook : *hooks)
    if (matchEvent(hook.Events, event)) delivery.Enqueue({body, std::move(hook)});
}

bool WebhookService::WaitIdle(std::chrono::milliseconds timeout) { return delivery.WaitIdle(timeout); }

}  // namespace corvessa::service
