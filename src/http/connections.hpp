#pragma once
// The registry of open connections. Only files in src/http include this.
#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_set>

namespace corvessa::http {

struct Session;

// The open connections, so that an orderly stop can close the idle ones at once and let the others end the
// request they are serving first.
struct Connections {
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::unordered_set<Session*> open;
  std::function<void()> lastClosed;  // called when the last connection closes while stopping

  void Add(Session* s) {
    std::lock_guard lock(mu);
    open.insert(s);
  }
  void Remove(Session* s) {
    std::unique_lock lock(mu);
    open.erase(s);
    if (!stopping || !open.empty()) return;
    lock.unlock();
    lastClosed();
  }
};

}  // namespace corvessa::http
