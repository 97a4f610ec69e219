#pragma once
// Which clients counted a download lately. Download managers fetch one file as several ranges at once and
// resume cut transfers later; each such piece belongs to a download already counted, recognised here by
// the client's address and what it fetched (a file, or a share link), and counts nothing of its own.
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
  // Notes a download just counted.
  void Remember(const Key& key);

 private:
  void dropStale(std::chrono::steady_clock::time_point now);

  std::chrono::seconds window_;
  std::size_t capacity_;
  Clock clock_;
  std::mutex mu_;
  std::map<Key, std::chrono::steady_clock::time_point> marks_;  // when each key was last marked
  // Keys in the order they were marked; a key marked again appears twice, and only its last place counts.
  std::deque<std::pair<std::chrono::steady_clock::time_point, Key>> order_;
};

}  // namespace corvessa::service
