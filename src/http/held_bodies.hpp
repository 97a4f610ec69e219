#pragma once
// The memory that handlers hold while they wait for the rest of a request body. Only files in src/http
// include this.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvessa::http {

// Bodies of routes that cap their size (JSON, logins) are kept whole by their handlers, so a client that
// sends nearly all of one and holds the rest back pins the handler's stack and the body for as long as the
// deadlines allow; thousands of them, from many addresses, would pin the server's memory. Such bodies are
// counted here, in all and per client address, and past either budget the slowest sender is cut first:
// the fewest bytes a second since its head (the oldest among equals), among bodies old enough to have shown
// their pace. A client
// that sends its body at once is never the slowest for long; one that trickles is.
class HeldBodies {
 public:
  struct Budget {
    std::size_t total = 0;       // bytes; 0: no cap
    std::size_t perAddress = 0;  // bytes; 0: no cap
  };
  // What a handler waiting for a body is taken to hold besides the body itself: its fiber's touched stack,
  // the request and its context (measured with a login held one byte short).
  static constexpr std::size_t kHandlerCost = 32 * 1024;
  // A body younger than this is not cut for being slow: it has not had time to arrive.
  static constexpr std::chrono::seconds kGrace{2};

  void SetBudget(Budget budget) { budget_ = budget; }

  // What is known of a body waiting for its client.
  struct Body {
    std::string address;  // the client's; empty: counted only in all
    std::size_t held = 0;  // bytes its handler holds
    // Bytes of it received so far, kept up to date by the connection; must outlive the body's entry.
    const std::atomic<std::uint64_t>* received = nullptr;
    // When it was first counted (set here): its pace is judged from then, so a body whose handler was slow
    // to start reading, on a busy server, is not taken for a slow sender.
    std::chrono::steady_clock::time_point start;
    std::function<void()> cut;  // ends the body's reading; may only post work elsewhere
  };

  // Counts (again) the body `key`. While a budget is exceeded, the slowest bodies are cut: `cut` of each
  // other one is called, and false is returned when the slowest is `key` itself.
  bool Hold(const void* key, Body body);
  // The body is done with (or was cut): it no longer counts.
  void Release(const void* key);


 private:
  // Under mu_. The slowest body old enough to be cut, of `address` (empty: of anyone); null when none is.
  const void* slowest(const std::string* address, std::chrono::steady_clock::time_point now) const;
  void forget(const void* key);

  Budget budget_{};
  mutable std::mutex mu_;
  std::unordered_map<const void*, Body> entries_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> perAddress_;
};

}  // namespace corvessa::http
