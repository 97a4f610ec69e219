#pragma once
// Webhook subscriptions, and the dispatch of file events to them.
//
// A user subscribes URLs to event names; when such an event happens, every matching active subscription
// of the owner receives one POST with a compact JSON body signed with HMAC-SHA256 under the
// subscription's secret (service/webhook_delivery.hpp sends it).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "model/records.hpp"
#include "repository/project.hpp"
#include "repository/system.hpp"
#include "service/system_log.hpp"
#include "service/webhook_delivery.hpp"
#include "utils/error.hpp"

namespace corvessa::service {

// The only events the system raises.
inline constexpr std::string_view kEventFileUpload = "file.upload";
inline constexpr std::string_view kEventFileDelete = "file.delete";

// The list of event names as stored: split at ",", blanks around each name trimmed, empty names and
// repeats dropped (exact comparison, the first occurrence keeps its place), joined with "," alone.
// Names are neither checked nor changed in case.
std::string normalizeEvents(std::string_view events);

// True when one of the comma-separated names (blanks trimmed) is exactly the event; no wildcards.
bool matchEvent(std::string_view events, std::string_view event);

struct WebhookOptions : WebhookDelivery::Options {
  std::int64_t maxPerUser = 50;  // subscriptions one user may hold, active or not
};

class WebhookService {
 public:
  using Options = WebhookOptions;

  WebhookService(std::shared_ptr<repository::WebhookRepo> webhookRepo,
                 std::shared_ptr<repository::SettingRepo> settingRepo,
                 std::shared_ptr<repository::ProjectRepo> projectRepo, std::shared_ptr<SystemLogWriter> sysLog,
                 Options options = {});

  // A subscription of the caller. projectID absent (or 0) covers all the caller's projects; otherwise the
  // project must be the caller's (administrators included), else ErrForbidden. An empty secret is
  // replaced by 32 random hexadecimal digits; status 0 means active (1). A user who already holds
  // maxPerUser subscriptions is refused ("webhook数量已达上限(<n>)").
  Result<Webhook> Create(std::uint64_t userID, std::optional<std::uint64_t> projectID, const std::string& url,
                         const std::string& secret, const std::string& events, std::int8_t status);
  // Changes the caller's subscription: a non-empty url or events replaces the stored one; status 0 or 1 is
  // taken, any other value leaves it. Missing or someone else's: ErrNotFound.
  Result<Webhook> Update(std::uint64_t userID, std::uint64_t id, const std::string& url, const std::string& events,
                         std::int8_t status);
  // The caller's subscriptions, newest first.
  Result<std::vector<Webhook>> List(std::uint64_t userID);
  // Removes the caller's subscription with that id; an unknown id or someone else's removes nothing and
  // still succeeds. A database failure becomes ErrNotFound.
  Status Delete(std::uint64_t userID, std::uint64_t id);

  // Sends the event to the owner's active subscriptions that cover the project and list the event, unless
  // the setting "webhook_enabled" exists with a value other than "true". Reads the subscriptions on the
  // caller's thread and returns without waiting for any delivery.
  void Dispatch(std::uint64_t userID, std::uint64_t projectID, std::string_view event,
                const boost::json::object& data);

  // {"data": data, "event": event, "timestamp": timestamp} as SortedCompactJSON writes it.
  static std::string buildBody(std::string_view event, std::int64_t timestamp, const boost::json::object& data);

  // For tests: waits until no delivery is waiting or running; false on timeout.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<repository::WebhookRepo> webhookRepo;
  std::shared_ptr<repository::SettingRepo> settingRepo;
  std::shared_ptr<repository::ProjectRepo> projectRepo;
  const std::int64_t maxPerUser;
  WebhookDelivery delivery;
};

}  // namespace corvessa::service
