#include "middleware/rate_limit.hpp"

#include <algorithm>
#include <utility>

#include "api/answer.hpp"
#include "api/caller.hpp"
#include "utils/text.hpp"

namespace corvessa::middleware {

// ---- TokenBucket ----

TokenBucket::TokenBucket(double ratePerSecond, std::int64_t capacity, TimePoint now)
    : rate_(ratePerSecond),
      capacity_(static_cast<double>(capacity)),
      tokens_(static_cast<double>(capacity)),
      last_(now) {}

bool TokenBucket::Take(TimePoint now) {
  std::lock_guard lock(mu_);
  // A clock that stepped back earns nothing rather than a negative amount.
  const TimePoint from = std::min(last_, now);
  const double earned = std::chrono::duration<double>(now - from).count() * rate_;
  const double tokens = std::min(capacity_, tokens_ + earned);
  if (tokens < 1) return false;
  tokens_ = tokens - 1;
  last_ = now;
  return true;
}

// ---- the limit ----

std::int64_t RateLimitFromSetting(std::string_view value) {
  const auto n = LeadingInt64(value);
  return n && *n > 0 ? *n : RateLimiter::kDefaultLimit;
}

// ---- RateLimiter ----

RateLimiter::RateLimiter(SettingSource settings, Clock clock)
    : settings_(std::move(settings)), clock_(std::move(clock)), lastReset_(clock_()) {}

std::int64_t RateLimiter::Limit() const {
  const auto value = settings_("api_rate_limit");
  if (!value) return kDefaultLimit;
  return RateLimitFromSetting(*value);
}

std::shared_ptr<TokenBucket> RateLimiter::BucketFor(const std::string& key, std::int64_t limit,
                                                    TokenBucket::TimePoint now) {
  std::lock_guard lock(mu_);
  if (now - lastReset_ > kResetInterval) {
    buckets_.clear();
    lastReset_ = now;
  }
  auto& bucket = buckets_[key];
  if (!bucket) bucket = std::make_shared<TokenBucket>(static_cast<double>(limit) / 60.0, limit, now);
  return bucket;
}

bool RateLimiter::Allow(std::uint64_t userID) {
  const std::string key = "user:" + std::to_string(userID);
  // The setting is read before the lock so that a slow database never holds up other users.
  const std::int64_t limit = Limit();
  const auto now = clock_();
  const auto bucket = BucketFor(key, limit, now);
  // Taken outside the map's lock; the bucket guards its own count.
  return bucket->Take(now);
}

// ---- the guard ----

http::Handler RateLimit(std::shared_ptr<RateLimiter> limiter) {
  return [limiter = std::move(limiter)](http::Context& c) {
    if (api::IsAdmin(c)) {
      c.Next();
      return;
    }
    if (limiter->Allow(api::CurrentUserID(c))) {
      c.Next();
      return;
    }
    c.SetHeader("Retry-After", "60");
    api::Fail(c, As(ErrorKind::Throttled, "请求过于频繁，请稍后再试"));
  };
}

}  // namespace corvessa::middleware
