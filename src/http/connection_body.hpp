#pragma once
// The request body as a handler reads it: pieces the connection's session reads for it on the network thread
// while the handler waits on its fiber. Only files in src/http include this.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/asio_names.hpp"
#include "http/context.hpp"
#include "utils/error.hpp"

namespace corvessa::http {

class Fiber;
struct Session;
struct PieceRead;

// A piece of the body read on the network thread while the handler still works on the previous one, so
// that receiving and processing a large upload overlap instead of taking turns. Shared by the body reader
// (worker side) and the session, which waits for a read still running before it touches the connection.
struct ReadAhead {
  explicit ReadAhead(const asio::any_io_executor& ex) : settled(ex, asio::steady_timer::time_point::max()) {}

  std::vector<char> data;
  std::size_t len = 0;  // bytes of `data` filled by the last read
  std::size_t pos = 0;  // bytes of those already handed out
  std::shared_ptr<PieceRead> ahead;
  // Set by the worker before a read starts, cleared on the network thread when it ends.
  std::atomic<bool> inFlight{false};
  // Whether the body had ended when the last read finished; written before its result is published.
  bool bodyDone = false;
  // Cancelled whenever a read ends: the session waits on it. Network thread only.
  asio::steady_timer settled;
};

// The request body as the handler sees it: a read the connection cannot serve at once parks the handler's
// fiber until the connection has the piece.
class ConnectionBody : public BodyReader {
 public:
  ConnectionBody(std::shared_ptr<Session> s, std::shared_ptr<ReadAhead> ahead)
      : s_(std::move(s)), a_(std::move(ahead)), start_(std::chrono::steady_clock::now()) {}
  ~ConnectionBody() override;
  ConnectionBody(const ConnectionBody&) = delete;
  ConnectionBody& operator=(const ConnectionBody&) = delete;

  // The fiber the handler runs on; set before the handler starts.
  void RunsOn(std::shared_ptr<Fiber> fiber) { fiber_ = std::move(fiber); }

  Result<std::size_t> Read(char* buf, std::size_t cap) override;
  std::optional<std::uint64_t> Length() const override;
  void Bounded() override;

 private:
  // Starts a read of up to cap bytes on the connection's thread.
  std::shared_ptr<PieceRead> Fetch(char* buf, std::size_t cap);
  void StartAhead(std::size_t cap);
  Result<std::size_t> Wait(std::shared_ptr<PieceRead> read);
  // Counts what the handler holds of a capped body before it waits for more; false when it is to be cut.
  bool Hold(std::size_t cap);

  std::shared_ptr<Session> s_;
  std::shared_ptr<ReadAhead> a_;
  std::shared_ptr<Fiber> fiber_;
  // When the head ended, and by when the whole body must be in (for a bounded body).
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool bounded_ = false;
  std::uint64_t received_ = 0;  // bytes handed to the handler
};

// Waits until no read started for the handler is still running on the connection.
awaitable<void> Settle(ReadAhead& a);

}  // namespace corvessa::http
