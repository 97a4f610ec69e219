/*
 * Refuses requests from an address that has failed too often, counting failures per kind and
 * address in fixed time windows. The handler asks RetryAfter before the request goes on and calls
 * RecordFailure after it, both with the limits read once for that request. The counters sit in one
 * map of bounded size, guarded by a mutex.
 */
#include "middleware/attempt_limit.hpp"

#include <algorithm>
#include <utility>

#include "api/answer.hpp"
#include "api/request.hpp"
#include "utils/text.hpp"

namespace corvessa::middleware {
namespace {

struct kindSettings {
  const char* failuresKey;
  std::int64_t defaultFailures;
};

kindSettings SettingsOf(AttemptLimiter::Kind kind) {
  switch (kind) {
    case AttemptLimiter::Kind::Register:
      return {"register_fail_limit", AttemptLimiter::kDefaultRegisterFailures};
    case AttemptLimiter::Kind::LinkPassword:
      return {"link_password_fail_limit", AttemptLimiter::kDefaultLinkPasswordFailures};
    case AttemptLimiter::Kind::Login:
      break;
  }
  return {"login_fail_limit", AttemptLimiter::kDefaultLoginFailures};
}

}  // namespace

AttemptLimiter::AttemptLimiter(SettingSource settings, Clock clock)
    : settings_(std::move(settings)), clock_(std::move(clock)) {}

AttemptLimiter::Limits AttemptLimiter::LimitsOf(Kind kind) const {
  // A setting that is absent, holds no number or is below 1 gives the default, so zero doesn't
  // switch the limit off.
  const auto positive = [this](const std::string& key, std::int64_t fallback) {
    const auto value = settings_(key);
    if (!value) return fallback;
    const auto n = LeadingInt64(*value);
    return n && *n > 0 ? *n : fallback;
  };
  const kindSettings s = SettingsOf(kind);
  return {positive(s.failuresKey, s.defaultFailures), positive("fail_limit_window", kDefaultWindowSeconds)};
}

// The leading kind character keeps one address's counts apart per kind; cutting the address bounds
// the key's size.
std::string AttemptLimiter::keyOf(Kind kind, const std::string& address) {
  std::string key(1, static_cast<char>('0' + static_cast<int>(kind)));
  key.append(CutUTF8(address, kMaxAddressBytes));
  return key;
}

std::int64_t AttemptLimiter::RetryAfter(Kind kind, const std::string& address, const Limits& limits) {
  const TimePoint now = clock_();
  std::lock_guard lock(mu_);
  const auto it = windows_.find(keyOf(kind, address));
  if (it == windows_.end() || it->second.ends <= now || it->second.failures < limits.maxFailures) return 0;
  // Rounded up: 2.3 seconds left gives 3, so a client that waits it out isn't back too early.
  const auto left = std::chrono::ceil<std::chrono::seconds>(it->second.ends - now).count();
  return std::max<std::int64_t>(1, left);
}

void AttemptLimiter::RecordFailure(Kind kind, const std::string& address, const Limits& limits) {
  const TimePoint now = clock_();
  std::lock_guard lock(mu_);
  auto [it, inserted] = windows_.try_emplace(keyOf(kind, address));
  window& w = it->second;
  // Later failures don't extend the window: with 60 seconds, failures at 0 and 50 both lapse at
  // 60.
  if (inserted || w.ends <= now) w = window{now + std::chrono::seconds(limits.windowSeconds), 0};
  ++w.failures;
  // Nothing may use w after this, since makeRoom can erase its entry.
  if (inserted && windows_.size() > kMaxWindows) makeRoom(now);
}

// The caller holds mu_. Were kMaxWindows 1000, a sweep leaving 751 windows would clear the table,
// while 750 would stay, with room for 250 more before the next sweep.
void AttemptLimiter::makeRoom(TimePoint now) {
  std::erase_if(windows_, [&](const auto& entry) { return entry.second.ends <= now; });
  // Only a flood from more addresses than the table holds gets here; forgetting them all is what a
  // restart would do, and it keeps each failure's cost flat.
  if (windows_.size() > kMaxWindows / 4 * 3) windows_.clear();
}

http::Handler LimitFailedAttempts(std::shared_ptr<AttemptLimiter> limiter, AttemptLimiter::Kind kind) {
  return [limiter = std::move(limiter), kind](http::Context& c) {
    const std::string address = api::ClientIP(c);
    const AttemptLimiter::Limits limits = limiter->LimitsOf(kind);
    if (const std::int64_t wait = limiter->RetryAfter(kind, address, limits); wait > 0) {
      c.SetHeader("Retry-After", std::to_string(wait));
      api::Fail(c, As(ErrorKind::Throttled, "请求过于频繁，请稍后再试"));
      return;
    }
    c.Next();
    // The outcome is known only after Next. A throttled request returned above, so it adds no
    // failure.
    if (api::IsFailedAttempt(c)) limiter->RecordFailure(kind, address, limits);
  };
}

}  // namespace corvessa::middleware
