#pragma once
// The registry of open connections. Only files in src/http include this.
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "http/held_bodies.hpp"

namespace corvessa::http {

struct Session;

// The open connections, so that an orderly stop can close the idle ones at once and let the others end the
// request they are serving first, and so that no client address, and no crowd of them, holds more
// connections than the server allows.
struct Connections {
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::unordered_set<Session*> open;
  // Admitted connections, counted from the accept (a session registers in `open` a moment later), in all
  // and by client address; peers trusted as proxies are counted only in all.
  std::size_t total = 0;
  std::unordered_map<std::string, std::size_t> perAddress;
  std::function<void()> lastClosed;  // called when the last connection closes while stopping
  // Bodies handlers are waiting for, and what they hold; locks on its own.
  HeldBodies held;

  void Add(Session* s) {
    std::lock_guard lock(mu);
    open.insert(s);
  }
  // `address` is what the connection was counted under at its admission (empty: not by address).
  void Remove(Session* s, const std::string& address) {
    std::unique_lock lock(mu);
    open.erase(s);
    if (total > 0) --total;
    if (!address.empty()) {
      auto it = perAddress.find(address);
      if (it != perAddress.end() && --it->second == 0) perAddress.erase(it);
    }
    if (!stopping || !open.empty()) return;
    lock.unlock();
    lastClosed();
  }
};

}  // namespace corvessa::http
