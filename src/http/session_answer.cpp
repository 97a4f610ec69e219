// What a session writes back: the handler's answer (in one write, streamed through a buffer or sent from a
// file) and the answers it gives itself (rejected heads, "OPTIONS *").
#include "http/session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "http/pool_hop.hpp"
#include "http/stream_budget.hpp"
#include "utils/time.hpp"

namespace corvessa::http {
namespace {

// "Date" is sent with every answer; formatting it once a second is enough.
std::string DateHeader() {
  static std::mutex mu;
  static std::int64_t cachedSec = 0;
  static std::string cached;
  const Time now = Now();
  std::lock_guard lock(mu);
  if (now.sec != cachedSec) {
    cachedSec = now.sec;
    cached = FormatHTTPDate(now.sec);
  }
  return cached;
}

// Past this size a streamed answer is read piece by piece while it is sent; below it, it is read whole on
// the worker that ran the handler and leaves with its head in one write, sparing a hand-over per piece.
constexpr std::uint64_t kInlineAnswerMax = 64 * 1024;

// A streamed answer whose source already failed: the failure shows when the answer is sent.
class FailedProducer : public BodyProducer {
 public:
  explicit FailedProducer(Error e) : e_(std::move(e)) {}
  Result<std::size_t> Read(char*, std::size_t) override { return std::unexpected(e_); }

 private:
  Error e_;
};

// The most one sendfile call is asked to send: a fast client then still lets the worker go now and then.
constexpr std::size_t kSendFilePiece = 4 * 1024 * 1024;

// A descriptor closed when it goes out of scope.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// sendfile(2), without the SIGPIPE a write to a connection the client has gone from raises: unlike
// send(2) it takes no MSG_NOSIGNAL, and the signal would end the process. The signal is held back on this
// thread for the call and, when the call raised it (a call that sent part of its bytes may have, too),
// taken before it is let through again. errno is the call's.
ssize_t SendFileQuietly(int out, int in, off_t* offset, std::size_t count) {
  sigset_t pipe, old, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  const ssize_t n = ::sendfile(out, in, offset, count);
  const int err = errno;
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    const timespec none{};
    while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

}  // namespace

awaitable<bool> Session::AnswerServerOptions(bool keepAlive) {
  bhttp::response<bhttp::empty_body> res{bhttp::status::ok, 11};
  res.set(bhttp::field::allow, "GET, HEAD, POST, PUT, DELETE, OPTIONS");
  res.set(bhttp::field::date, DateHeader());
  res.content_length(0);
  res.keep_alive(keepAlive);
  stream.expires_after(opts.ioTimeout);
  auto [ec, n] = co_await bhttp::async_write(stream, res, tuple_awaitable);
  co_return !ec && keepAlive;
}

awaitable<void> Session::Reject(bhttp::status status, std::string_view text) {
  bhttp::response<bhttp::string_body> res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  stream.expires_after(opts.ioTimeout);
  co_await bhttp::async_write(stream, res, tuple_awaitable);
}

awaitable<boost::system::error_code> Session::Answer(Context& c, bool keepAlive) {
  Response& r = c.Res();
  bhttp::response<bhttp::buffer_body> res;
  // The status line names the version the server speaks, whatever the client's; an HTTP/1.0 client is
  // told when the connection stays open, since it would not assume so.
  res.version(11);
  res.result(static_cast<unsigned>(r.status));
  for (const auto& h : r.headers) res.insert(h.name, h.value);
  res.set(bhttp::field::date, DateHeader());
  res.keep_alive(keepAlive);
  if (keepAlive && c.Version() == 10) res.set(bhttp::field::connection, "keep-alive");
  const bool noBody = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  const std::uint64_t length = r.producer ? r.length : r.body.size();
  if (!noBody) res.content_length(length);
  const bool sendBody = !noBody && !r.headOnly && length > 0;

  stream.expires_after(opts.ioTimeout);
  if (!r.producer || !sendBody) {
    // An answer held in memory leaves in one write, head and body together.
    res.body().data = sendBody ? r.body.data() : nullptr;
    res.body().size = sendBody ? r.body.size() : 0;
    res.body().more = false;
    bhttp::response_serializer<bhttp::buffer_body> sr{res};
    auto [ec, n] = co_await bhttp::async_write(stream, sr, tuple_awaitable);
    if (!ec && sendBody) r.bodySent = r.body.size();
    co_return ec;
  }

  res.body().data = nullptr;
  res.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> sr{res};
  auto [ec, n] = co_await bhttp::async_write_header(stream, sr, tuple_awaitable);
  if (ec) co_return ec;

  if (const auto span = r.producer->File()) {
    if (auto sent = co_await SendFileBody(c, *span, length)) co_return *sent;
    // The file's file system cannot hand it to a socket: it goes through a buffer like other content.
  }

  // A streamed body: each piece is read on the worker pool (it may wait on the disk), then written. The
  // piece is taken from the server's budget for such pieces, so that clients that read slowly or not at
  // all hold little of the server's memory between them.
  const StreamBudget::Lease lease(budget, static_cast<std::size_t>(std::min<std::uint64_t>(length, opts.streamChunk)));
  std::vector<char> chunk(lease.Size());
  std::uint64_t left = length;
  while (left > 0) {
    Result<std::size_t> piece = std::size_t{0};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    co_await OnPool(pool, [&] { piece = r.producer->Read(chunk.data(), want); });
    if (!piece || *piece == 0) {
      c.AddError(piece ? "响应内容提前结束" : piece.error().What());
      co_return beast::errc::make_error_code(beast::errc::io_error);
    }
    left -= *piece;
    res.body().data = chunk.data();
    res.body().size = *piece;
    res.body().more = left > 0;
    stream.expires_after(opts.ioTimeout);
    auto [ec2, n2] = co_await bhttp::async_write(stream, sr, tuple_awaitable);
    if (ec2 && ec2 != bhttp::error::need_buffer) co_return ec2;
    r.bodySent += *piece;
  }
  co_return boost::system::error_code{};
}

awaitable<std::optional<boost::system::error_code>> Session::SendFileBody(Context& c, FileSpan span,
                                                                          std::uint64_t length) {
  Response& r = c.Res();
  boost::system::error_code ec;
  stream.socket().native_non_blocking(true, ec);
  if (ec) co_return ec;
  // The calls run on the pool while this thread goes on, and an orderly stop that cuts the connection
  // closes its socket from here: they write to a descriptor of their own, whose number cannot meanwhile
  // come to name another file or connection.
  const OwnedFd out(::fcntl(stream.socket().native_handle(), F_DUPFD_CLOEXEC, 0));
  if (out.Get() < 0) co_return boost::system::error_code(errno, boost::system::system_category());
  auto offset = static_cast<off_t>(span.offset);
  std::uint64_t left = length;
  while (left > 0) {
    ssize_t sent = 0;
    int err = 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendFilePiece));
    // On the pool: a page of the file not in memory makes the call wait for the disk.
    co_await OnPool(pool, [&] {
      sent = SendFileQuietly(out.Get(), span.fd, &offset, want);
      err = errno;
    });
    if (!stream.socket().is_open()) co_return asio::error::operation_aborted;
    if (sent > 0) {
      left -= static_cast<std::uint64_t>(sent);
      r.bodySent += static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent == 0) {
      c.AddError("响应内容提前结束");
      co_return beast::errc::make_error_code(beast::errc::io_error);
    }
    if (err == EINTR) continue;
    if ((err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) && left == length) co_return std::nullopt;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return boost::system::error_code(err, boost::system::system_category());
    // The socket is full: wait for the client to take some, without holding a thread.
    if (auto waited = co_await WaitWritable()) co_return waited;
  }
  co_return boost::system::error_code{};
}

awaitable<boost::system::error_code> Session::WaitWritable() {
  // The stream's own deadline covers only its own operations, not a wait on its socket: a timer cancels
  // the wait instead. The state is shared with the timer's handler, which may run after this returns.
  enum class Wait { Pending, TimedOut, Over };
  auto state = std::make_shared<Wait>(Wait::Pending);
  asio::steady_timer timer(stream.get_executor(), opts.ioTimeout);
  timer.async_wait([self = shared_from_this(), state](boost::system::error_code e) {
    if (e || *state != Wait::Pending) return;
    *state = Wait::TimedOut;
    boost::system::error_code ignored;
    self->stream.socket().cancel(ignored);
  });
  auto [ec] = co_await stream.socket().async_wait(tcp::socket::wait_write, tuple_awaitable);
  const bool timedOut = *state == Wait::TimedOut;
  *state = Wait::Over;
  timer.cancel();
  if (timedOut) co_return beast::error::timeout;
  co_return ec;
}

void InlineSmallAnswer(Response& r) {
  if (!r.producer || r.headOnly || r.length > kInlineAnswerMax) return;
  std::string body(static_cast<std::size_t>(r.length), '\0');
  std::size_t got = 0;
  while (got < body.size()) {
    auto piece = r.producer->Read(body.data() + got, body.size() - got);
    if (!piece || *piece == 0) {
      r.producer = std::make_unique<FailedProducer>(piece ? MakeError("响应内容提前结束") : piece.error());
      return;
    }
    got += *piece;
  }
  r.producer.reset();
  r.body = std::move(body);
}

}  // namespace corvessa::http
