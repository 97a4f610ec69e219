#pragma once
// The per-user request limit on protected routes: each ordinary user draws one token per request from a
// bucket of their own, sized by the setting "api_rate_limit" (requests per minute). Administrators are
// never limited.
//
// Memory stays bounded: buckets are never dropped one by one, but the whole map is emptied at the first
// limited request more than ten minutes after the previous emptying, so it only ever holds the users
// seen since then (each of them an authenticated account). Emptying also hands every user a full bucket
// sized by the setting of that moment, which is how a changed limit reaches users who already had one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/context.hpp"
#include "utils/error.hpp"

namespace corvessa::middleware {

// A token bucket: `capacity` tokens at most, refilled continuously at `ratePerSecond`, full when made.
// Safe to share between threads.
class TokenBucket {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  TokenBucket(double ratePerSecond, std::int64_t capacity, TimePoint now);
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Adds what was earned since the last update (never beyond the capacity) and takes one token when at
  // least one is there; false leaves the bucket as it was.
  bool Take(TimePoint now);

 private:
  std::mutex mu_;
  const double rate_;
  const double capacity_;
  double tokens_;
  TimePoint last_;
};

// The limit a stored "api_rate_limit" value stands for: a decimal integer read from the start of the
// text (leading blanks skipped, one sign allowed, anything after the digits ignored, so "120abc" is 120);
// 100 when no integer can be read (a number beyond 64 bits included) or it is 0 or negative.
std::int64_t RateLimitFromSetting(std::string_view value);

class RateLimiter {
 public:
  using Clock = std::function<TokenBucket::TimePoint()>;
  // The stored value of a setting by its key; an error when the row is missing or unreadable.
  using SettingSource = std::function<Result<std::string>(const std::string& key)>;

  static constexpr std::int64_t kDefaultLimit = 100;
  static constexpr std::chrono::seconds kResetInterval{600};

  // `clock` is the steady clock unless a test drives time itself.
  explicit RateLimiter(SettingSource settings, Clock clock = [] { return std::chrono::steady_clock::now(); });

  // Requests per minute as the setting reads right now; 100 when the row is missing or unreadable.
  std::int64_t Limit() const;

  // Draws one token from the user's bucket (made with the current limit when the user has none);
  // false when the bucket is empty.
  bool Allow(std::uint64_t userID);

 private:
  std::shared_ptr<TokenBucket> BucketFor(const std::string& key, std::int64_t limit, TokenBucket::TimePoint now);

  SettingSource settings_;
  Clock clock_;
  std::mutex mu_;  // guards buckets_ and lastReset_
  std::unordered_map<std::string, std::shared_ptr<TokenBucket>> buckets_;
  TokenBucket::TimePoint lastReset_;
};

// The guard: administrators pass untouched; anyone else without a token is answered 429 with
// "Retry-After: 60" and the chain stops.
http::Handler RateLimit(std::shared_ptr<RateLimiter> limiter);

}  // namespace corvessa::middleware
