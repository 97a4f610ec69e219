#pragma once
// Limits on failed attempts per client address on the public routes: failed logins, refused
// registrations and wrong share-link passwords. Each kind counts on its own, in fixed windows: once an
// address has failed `limit` times within a window, its requests of that kind are answered 429 (with
// Retry-After) until the window ends. Only requests the handler noted as failed attempts count, so
// honest traffic from a shared address is never held back by its successes.
//
// The limits are settings read at every request, each with a default used while its row is absent:
// "login_fail_limit" (20), "register_fail_limit" (20) and "link_password_fail_limit" (10) failures per
// window of "fail_limit_window" seconds (900). An unusable value (not a positive integer) also reads as
// the default.
//
// Memory stays bounded: an address counts with at most its first 64 bytes, and once more than 100 000
// windows are held, the ended ones are dropped; should that free too little, the table starts afresh.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/context.hpp"
#include "utils/error.hpp"

namespace corvessa::middleware {

class AttemptLimiter {
 public:
  enum class Kind { Login, Register, LinkPassword };
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;
  // The stored value of a setting by its key; an error when the row is missing or unreadable.
  using SettingSource = std::function<Result<std::string>(const std::string& key)>;

  struct Limits {
    std::int64_t maxFailures;
    std::int64_t windowSeconds;
  };

  static constexpr std::int64_t kDefaultLoginFailures = 20;
  static constexpr std::int64_t kDefaultRegisterFailures = 20;
  static constexpr std::int64_t kDefaultLinkPasswordFailures = 10;
  static constexpr std::int64_t kDefaultWindowSeconds = 900;
  static constexpr std::size_t kMaxAddressBytes = 64;
  static constexpr std::size_t kMaxWindows = 100000;

  // `clock` is the steady clock unless a test drives time itself.
  explicit AttemptLimiter(
      SettingSource settings, Clock clock = [] { return std::chrono::steady_clock::now(); });

  // The limits of a kind as the settings read right now.
  Limits LimitsOf(Kind kind) const;

  // Seconds until the address may try again (at least 1); 0 when it may now.
  std::int64_t RetryAfter(Kind kind, const std::string& address, const Limits& limits);
  void RecordFailure(Kind kind, const std::string& address, const Limits& limits);

 private:
  struct window {
    TimePoint ends;
    std::int64_t failures = 0;
  };

  static std::string keyOf(Kind kind, const std::string& address);
  // Under mu_.
  void makeRoom(TimePoint now);

  SettingSource settings_;
  Clock clock_;
  std::mutex mu_;  // guards windows_
  std::unordered_map<std::string, window> windows_;
};

// The guard: a client address over the limit of `kind` is answered 429 with Retry-After and the chain
// stops; otherwise the chain runs and a request the handler noted as a failed attempt is counted.
http::Handler LimitFailedAttempts(std::shared_ptr<AttemptLimiter> limiter, AttemptLimiter::Kind kind);

}  // namespace corvessa::middleware
