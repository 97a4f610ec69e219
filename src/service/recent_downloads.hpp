#pragma once
// Which clients counted a download lately, and what each download has sent so far. Download managers
// fetch one file as several ranges at once and resume cut transfers later; each such piece belongs to a
// download already counted, recognised here by the client's address and what it fetched (a file, or a
// share link), and its bytes go to that download's traffic entry.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace corvessa::service {

// The bytes of one download: the pieces still being sent count with what they announced, finished ones
// with what actually left; the sum is never more than the file itself, since bytes a client fetched
// twice (say, the tail of a piece it dropped for a parallel one) are one file's worth of traffic.
class DownloadTally {
 public:
  // The download's first piece announced `planned` bytes, and its traffic entry was written with that
  // much, at most the file's size.
  DownloadTally(std::uint64_t trafficID, std::int64_t fileSize, std::int64_t planned);

  std::uint64_t TrafficID() const { return trafficID_; }
  // A further piece of the download starts.
  void AddPiece(std::int64_t planned);
  // A piece has been answered; when the traffic entry must change, `write` gets its new size (under the
  // tally's lock, so that writes land in order).
  void FinishPiece(std::int64_t planned, std::int64_t sent, const std::function<void(std::int64_t)>& write);

 private:
  std::mutex mu_;
  const std::uint64_t trafficID_;
  const std::int64_t cap_;
  std::int64_t unfinished_ = 0;  // announced by the pieces under way
  std::int64_t finished_ = 0;    // sent by the pieces answered
  std::int64_t written_ = 0;
};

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

  // The download counted for this key within the window, if any.
  std::shared_ptr<DownloadTally> Find(const Key& key);
  // Notes a download just counted.
  void Remember(const Key& key, std::shared_ptr<DownloadTally> tally);

 private:
  struct Mark {
    std::chrono::steady_clock::time_point at;
    std::shared_ptr<DownloadTally> tally;
  };
  void dropStale(std::chrono::steady_clock::time_point now);

  std::chrono::seconds window_;
  std::size_t capacity_;
  Clock clock_;
  std::mutex mu_;
  std::map<Key, Mark> marks_;
  // Keys in the order they were marked; a key marked again appears twice, and only its last place counts.
  std::deque<std::pair<std::chrono::steady_clock::time_point, Key>> order_;
};

}  // namespace corvessa::service
