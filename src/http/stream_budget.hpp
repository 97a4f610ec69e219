#pragma once
// The memory that answers streamed through a buffer hold while they are sent, shared by every connection
// of a server, so that many clients that read slowly (or not at all) cannot pin a full piece each. Only
// files in src/http include this.
#include <algorithm>
#include <cstddef>
#include <mutex>

namespace corvessa::http {

class StreamBudget {
 public:
  // `total` bytes are handed out in full pieces; past it an answer still goes out, in pieces of at most
  // `floor` bytes.
  StreamBudget(std::size_t total, std::size_t floor) : total_(total), floor_(floor) {}
  StreamBudget(const StreamBudget&) = delete;
  StreamBudget& operator=(const StreamBudget&) = delete;

  // A piece taken for one answer, given back when the answer ends.
  class Lease {
   public:
    Lease(StreamBudget& budget, std::size_t want) : budget_(budget), size_(budget.Take(want)) {}
    ~Lease() { budget_.Give(size_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    std::size_t Size() const { return size_; }

   private:
    StreamBudget& budget_;
    std::size_t size_;
  };

 private:
  std::size_t Take(std::size_t want) {
    std::lock_guard lock(mu_);
    const std::size_t n = used_ + want <= total_ ? want : std::min(want, floor_);
    used_ += n;
    return n;
  }
  void Give(std::size_t n) {
    std::lock_guard lock(mu_);
    used_ -= n;
  }

  const std::size_t total_;
  const std::size_t floor_;
  std::mutex mu_;
  std::size_t used_ = 0;
};

}  // namespace corvessa::http
