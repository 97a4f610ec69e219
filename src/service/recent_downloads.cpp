#include "service/recent_downloads.hpp"

#include <algorithm>
#include <utility>

namespace corvessa::service {

DownloadTally::DownloadTally(std::uint64_t trafficID, std::int64_t fileSize, std::int64_t planned)
    : trafficID_(trafficID), cap_(fileSize), unfinished_(planned), written_(std::min(planned, fileSize)) {}

void DownloadTally::AddPiece(std::int64_t planned) {
  std::lock_guard lock(mu_);
  unfinished_ += planned;
}

void DownloadTally::FinishPiece(std::int64_t planned, std::int64_t sent,
                                const std::function<void(std::int64_t)>& write) {
  std::lock_guard lock(mu_);
  unfinished_ -= planned;
  finished_ += sent;
  const std::int64_t size = std::min(finished_ + unfinished_, cap_);
  if (size == written_) return;
  written_ = size;
  write(size);
}

RecentDownloads::RecentDownloads(std::chrono::seconds window, std::size_t capacity, Clock clock)
    : window_(window), capacity_(capacity), clock_(std::move(clock)) {}

void RecentDownloads::dropStale(std::chrono::steady_clock::time_point now) {
  while (!order_.empty() && (now - order_.front().first >= window_ || marks_.size() > capacity_ ||
                             order_.size() > 2 * capacity_)) {
    auto [at, key] = std::move(order_.front());
    order_.pop_front();
    auto it = marks_.find(key);
    if (it != marks_.end() && it->second.at == at) marks_.erase(it);
  }
}

std::shared_ptr<DownloadTally> RecentDownloads::Find(const Key& key) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  dropStale(now);
  auto it = marks_.find(key);
  if (it == marks_.end() || now - it->second.at >= window_) return nullptr;
  return it->second.tally;
}

void RecentDownloads::Remember(const Key& key, std::shared_ptr<DownloadTally> tally) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  marks_[key] = Mark{now, std::move(tally)};
  order_.emplace_back(now, key);
  dropStale(now);
}

}  // namespace corvessa::service
