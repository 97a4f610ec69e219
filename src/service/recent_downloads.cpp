/*
 * Keeps, under one mutex, a map with the latest mark of each key and a queue of markings in time
 * order. Find and Ride trim both from the old end before they look, while Remember adds to both
 * first and trims afterwards.
 */
#include "service/recent_downloads.hpp"

#include <utility>

namespace corvessa::service {

RecentDownloads::RecentDownloads(std::chrono::seconds window, std::size_t capacity, Clock clock)
    : window_(window), capacity_(capacity), clock_(std::move(clock)) {}

void RecentDownloads::dropStale(std::chrono::steady_clock::time_point now) {
  // The bound on the queue matters when one key is marked over and over: marks_ then stays at one
  // entry while order_ grows.
  while (!order_.empty() && (now - order_.front().first >= window_ || marks_.size() > capacity_ ||
                             order_.size() > 2 * capacity_)) {
    auto [at, key] = std::move(order_.front());
    order_.pop_front();
    auto it = marks_.find(key);
    // For a key marked at 10 s and again at 50 s, popping the 10 s entry leaves the mark alone,
    // since its time is now 50 s.
    if (it != marks_.end() && it->second.at == at) marks_.erase(it);
  }
}

bool RecentDownloads::Find(const Key& key) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  dropStale(now);
  auto it = marks_.find(key);
  return it != marks_.end() && now - it->second.at < window_;
}

bool RecentDownloads::Ride(const Key& key, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  dropStale(now);
  auto it = marks_.find(key);
  // A refused piece takes nothing: with 100 bytes left, a piece of 60 rides and leaves 40, and a
  // following 50 is refused with the 40 kept.
  if (it == marks_.end() || now - it->second.at >= window_ || it->second.budget < bytes) return false;
  it->second.budget -= bytes;
  return true;
}

void RecentDownloads::Remember(const Key& key, std::uint64_t budget) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  marks_[key] = Mark{now, budget};
  order_.emplace_back(now, key);
  dropStale(now);
}

}  // namespace corvessa::service
