/*
 * Carries request body pieces from the connection's executor to a handler running on a fiber. Read
 * starts a coroutine through Fetch and parks in Wait until the result is published in a shared
 * PieceRead. For large pieces it also starts the following read early, into the buffer shared with
 * the session, which uses Settle to wait for a read still running. Bounded bodies are registered
 * with what they hold before the handler waits on a direct read.
 */
#include "http/connection_body.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "http/connections.hpp"
#include "http/fiber.hpp"
#include "http/session.hpp"

namespace corvessa::http {

// One read of the connection made for the handler; the handler parks until its result is in.
struct PieceRead {
  std::mutex mu;
  std::optional<Result<std::size_t>> result;
  std::function<void()> wake;  // set when the handler parked before the result came
};

namespace {

// Pieces asked for at least this large are read ahead; small reads (JSON bodies) are not worth it.
constexpr std::size_t kReadAheadMin = 256 * 1024;

}  // namespace

Result<std::size_t> ConnectionBody::Read(char* buf, std::size_t cap) {
  // A read made ahead holds the next bytes of the body, so it must be used before anything new is
  // fetched. If it brought 0 bytes, the call falls through to a direct read.
  if (a_->ahead) {
    auto got = Wait(std::exchange(a_->ahead, nullptr));
    if (!got) return got;
    a_->len = *got;
    a_->pos = 0;
  }
  if (a_->pos < a_->len) {
    const std::size_t n = std::min(cap, a_->len - a_->pos);
    std::memcpy(buf, a_->data.data() + a_->pos, n);
    a_->pos += n;
    received_ += n;
    // The next read overwrites a_->data, so it starts only once all of it is handed out: of 300
    // KiB with a cap of 256 KiB, the second call returns 44 KiB and then starts it.
    if (a_->pos == a_->len) StartAhead(cap);
    return n;
  }
  if (!Hold(cap)) return std::unexpected(MakeError("读取请求体失败: 等待请求体的连接过多，已断开最慢的连接"));
  auto got = Wait(Fetch(buf, cap));
  if (got) received_ += *got;
  if (got && *got > 0) StartAhead(cap);
  return got;
}

ConnectionBody::~ConnectionBody() {
  // Hold registers under this object's address and points into the session, so the entry must go
  // before either does.
  if (bounded_) s_->conns.held.Release(this);
}

bool ConnectionBody::Hold(std::size_t cap) {
  if (!bounded_) return true;
  // The handler keeps what it has read and the buffer it passed for more.
  const std::size_t held = HeldBodies::kHandlerCost + static_cast<std::size_t>(received_) + cap;
  std::weak_ptr<Session> weak = s_;
  // Holds the session weakly so that a registered body does not keep it alive, and posts the work
  // so that the stream is touched on its own executor.
  const auto cut = [weak] {
    auto s = weak.lock();
    if (!s) return;
    auto ex = s->stream.get_executor();
    asio::post(ex, [s = std::move(s)] {
      s->bodyCut = true;
      s->stream.cancel();
    });
  };
  return s_->conns.held.Hold(this, {.address = s_->countedAs,
                                    .held = held,
                                    .received = &s_->bodyReceived,
                                    .cut = cut});
}

std::optional<std::uint64_t> ConnectionBody::Length() const {
  const auto len = s_->parser->content_length();
  if (!len) return std::nullopt;
  return *len;
}

void ConnectionBody::Bounded() {
  bounded_ = true;
  // Counted from when this reader was made, not from this call; reads already started keep their
  // old deadline.
  deadline_ = start_ + s_->opts.bodyDeadline;
}

std::shared_ptr<PieceRead> ConnectionBody::Fetch(char* buf, std::size_t cap) {
  auto read = std::make_shared<PieceRead>();
  // Set before the coroutine is spawned, so that Settle cannot miss a read that is queued but not
  // yet running.
  a_->inFlight = true;
  asio::co_spawn(
      s_->stream.get_executor(),
      [s = s_, a = a_, buf, cap, read, deadline = deadline_]() -> awaitable<void> {
        auto got = co_await s->ReadBodyPiece(buf, cap, deadline);
        a->bodyDone = s->BodyDone();
        a->inFlight = false;
        a->settled.cancel();
        std::function<void()> wake;
        {
          std::lock_guard lock(read->mu);
          read->result = std::move(got);
          // Taken out under the lock but called after it is released, because the resumed handler
          // locks mu again.
          wake = std::move(read->wake);
        }
        if (wake) wake();
      },
      asio::detached);
  return read;
}

void ConnectionBody::StartAhead(std::size_t cap) {
  if (cap < kReadAheadMin || a_->bodyDone) return;
  if (a_->data.size() < cap) a_->data.resize(cap);
  a_->len = a_->pos = 0;
  a_->ahead = Fetch(a_->data.data(), cap);
}

Result<std::size_t> ConnectionBody::Wait(std::shared_ptr<PieceRead> read) {
  std::unique_lock lock(read->mu);
  if (!read->result) {
    lock.unlock();
    // The result may arrive between the check above and the park, so it is checked again under the
    // lock. Without that, wake could be set after the coroutine had looked for it, and the handler
    // would stay parked.
    fiber_->Park([read, fiber = fiber_] {
      std::unique_lock lock(read->mu);
      if (read->result) {
        lock.unlock();
        fiber->Resume();
      } else {
        read->wake = [fiber] { fiber->Resume(); };
      }
    });
    lock.lock();
  }
  return std::move(*read->result);
}

awaitable<void> Settle(ReadAhead& a) {
  while (a.inFlight) co_await a.settled.async_wait(tuple_awaitable);
}

}  // namespace corvessa::http
