#pragma once
// Which clients counted a download lately. Download managers fetch one file as several ranges at once and
// resume cut transfers later; each such piece belongs to a download already counted, recognised here by
// the client's address and what it fetched (a file, or a share link), and counts nothing of its own, as
// long as such pieces together stay within one copy of the file: past that, a fetch is a download again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace corvessa::service {

class RecentDownloads {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // What was fetched: a file by id, or a share link by id.
  struct Key {
    bool link = false;
    std::uint64_t id = 0;
    std::string clientIP;
    friend auto operator<=>(const Key&, const Key&) = default;
  };

  // Marks are kept for `window` and at most `capacity` of them: past that the oldest go first, so a
  // flood of addresses costs bounded memory (and at worst a piece of a download counts again).
  explicit RecentDownloads(std::chrono::seconds window = std::chrono::hours(1), std::size_t capacity = 100000,
                           Clock clock = std::chrono::steady_clock::now);

  // Whether a download was counted for this key within the window.
  bool Find(const Key& key);
  // Whether a piece of `bytes` rides on a download counted for this key within the window: true when the
  // pieces so far and this one stay within the budget that download was given, which it then uses up.
  bool Ride(const Key& key, std::uint64_t bytes);
  // Notes a download just counted; the pieces riding on it may add up to `budget` bytes.
  void Remember(const Key& key, std::uint64_t budget = UINT64_MAX);

 private:
  void dropStale(std::chrono::steady_clock::time_point now);

  std::chrono::seconds window_;
  std::size_t capacity_;
  Clock clock_;
  std::mutex mu_;
  struct Mark {
    std::chrono::steady_clock::time_point at;  // when the key was last marked
    std::uint64_t budget = 0;                  // the bytes pieces may still take
  };
  std::map<Key, Mark> marks_;
  // Keys in the order they were marked; a key marked again appears twice, and only its last place counts.
  std::deque<std::pair<std::chrono::steady_clock::time_point, Key>> order_;
};

}  // namespace corvessa::service
