/*
 * Keeps a running count of the bytes held by waiting bodies, in all and per address, and picks
 * slow senders to cut when a budget is exceeded. One mutex guards the entries and both counts,
 * which change together.
 */
#include "http/held_bodies.hpp"

#include <vector>

namespace corvessa::http {

bool HeldBodies::Hold(const void* key, Body body) {
  // Cuts are collected under the lock and called after it is released, since a cut that called
  // back into Release would block on mu_.
  std::vector<std::function<void()>> cuts;
  bool keep = true;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    const auto known = entries_.find(key);
    body.start = known == entries_.end() ? now : known->second.start;
    // Takes off the old amount first: a body going from 40 KiB to 64 KiB counts as 64, not 104.
    forget(key);
    const std::string address = body.address;
    total_ += body.held;
    if (!address.empty()) perAddress_[address] += body.held;
    entries_[key] = std::move(body);

    const auto over = [&](const std::string* a) {
      if (a == nullptr) return budget_.total > 0 && total_ > budget_.total;
      if (budget_.perAddress == 0 || a->empty()) return false;
      const auto it = perAddress_.find(*a);
      return it != perAddress_.end() && it->second > budget_.perAddress;
    };
    // The address's own share first, so that one address over its share loses its own bodies, not others'.
    for (const std::string* scope : {&address, static_cast<const std::string*>(nullptr)}) {
      while (over(scope)) {
        const void* victim = slowest(scope, now);
        // With no body past its grace period, the total may stay over budget.
        if (victim == nullptr) break;
        if (victim == key) keep = false;
        else cuts.push_back(std::move(entries_[victim].cut));
        forget(victim);
      }
    }
  }
  for (auto& c : cuts) c();
  return keep;
}

void HeldBodies::Release(const void* key) {
  std::lock_guard lock(mu_);
  forget(key);
}

const void* HeldBodies::slowest(const std::string* address, std::chrono::steady_clock::time_point now) const {
  const void* best = nullptr;
  double bestRate = 0;
  auto bestStart = now;
  for (const auto& [key, e] : entries_) {
    if (address != nullptr && e.address != *address) continue;
    const auto age = now - e.start;
    // This also keeps the age above zero for the division below.
    if (age < kGrace) continue;
    const double rate = static_cast<double>(e.received->load()) / std::chrono::duration<double>(age).count();
    if (best == nullptr || rate < bestRate || (rate == bestRate && e.start < bestStart)) {
      best = key;
      bestRate = rate;
      bestStart = e.start;
    }
  }
  return best;
}

void HeldBodies::forget(const void* key) {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return;
  total_ -= it->second.held;
  if (!it->second.address.empty()) {
    // Addresses whose count reaches zero are erased, so the map does not grow with every client
    // seen.
    const auto a = perAddress_.find(it->second.address);
    if (a != perAddress_.end() && (a->second -= it->second.held) == 0) perAddress_.erase(a);
  }
  entries_.erase(it);
}

}  // namespace corvessa::http
