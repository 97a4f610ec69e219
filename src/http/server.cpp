#include "http/server.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/preallocated.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "http/head.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__has_feature)
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/tsan_interface.h>
#endif

namespace corvessa::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ctx = boost::context;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Runs f() on the pool and resumes the awaiting coroutine on its own executor afterwards.
template <class F>
auto OnPool(asio::thread_pool& pool, F f) {
  return asio::async_initiate<decltype(use_awaitable), void()>(
      [&pool, f = std::move(f)](auto handler) mutable {
        asio::post(pool, [f = std::move(f), handler = std::move(handler)]() mutable {
          f();
          auto ex = asio::get_associated_executor(handler);
          asio::dispatch(ex, std::move(handler));
        });
      },
      use_awaitable);
}

// AddressSanitizer and ThreadSanitizer follow each thread's stack; they must be told when a fiber takes over
// a thread's stack and when it hands it back, or they take the switch for an overflow or a race.
#if defined(__SANITIZE_ADDRESS__)
#define CORVESSA_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVESSA_ASAN_FIBERS 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define CORVESSA_TSAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVESSA_TSAN_FIBERS 1
#endif
#endif

// What a sanitizer needs to know of the switches between a worker's stack and a fiber's; nothing otherwise.
class StackSwitches {
 public:
  explicit StackSwitches(const ctx::stack_context& fiberStack) {
#ifdef CORVESSA_ASAN_FIBERS
    fiberBottom_ = static_cast<char*>(fiberStack.sp) - fiberStack.size;
    fiberSize_ = fiberStack.size;
#else
    (void)fiberStack;
#endif
#ifdef CORVESSA_TSAN_FIBERS
    fiber_ = __tsan_create_fiber(0);
#endif
  }
  ~StackSwitches() {
#ifdef CORVESSA_TSAN_FIBERS
    __tsan_destroy_fiber(fiber_);
#endif
  }
  StackSwitches(const StackSwitches&) = delete;
  StackSwitches& operator=(const StackSwitches&) = delete;

  // On a worker, before it resumes the fiber; Returned() follows once the fiber has given the worker back.
  void IntoFiber() {
#ifdef CORVESSA_TSAN_FIBERS
    worker_ = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(fiber_, 0);
#endif
#ifdef CORVESSA_ASAN_FIBERS
    __sanitizer_start_switch_fiber(&workerFake_, fiberBottom_, fiberSize_);
#endif
  }
  void Returned() {
#ifdef CORVESSA_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(workerFake_, nullptr, nullptr);
#endif
  }
  // On the fiber, each time it starts or goes on (on whichever worker resumed it).
  void Entered() {
#ifdef CORVESSA_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(fiberFake_, &workerBottom_, &workerSize_);
#endif
  }
  // On the fiber, before it gives the worker back; `ending` when it will never go on.
  void OutOfFiber(bool ending) {
#ifdef CORVESSA_ASAN_FIBERS
    __sanitizer_start_switch_fiber(ending ? nullptr : &fiberFake_, workerBottom_, workerSize_);
#else
    (void)ending;
#endif
#ifdef CORVESSA_TSAN_FIBERS
    __tsan_switch_to_fiber(worker_, 0);
#endif
  }

 private:
#ifdef CORVESSA_ASAN_FIBERS
  const void* fiberBottom_ = nullptr;
  std::size_t fiberSize_ = 0;
  const void* workerBottom_ = nullptr;
  std::size_t workerSize_ = 0;
  void* workerFake_ = nullptr;
  void* fiberFake_ = nullptr;
#endif
#ifdef CORVESSA_TSAN_FIBERS
  void* fiber_ = nullptr;
  void* worker_ = nullptr;
#endif
};

// A handler chain that may wait for request body bytes runs on a stack of its own. When it needs bytes the
// connection has not received yet, it parks and hands its worker thread back to the pool; the connection
// resumes it on the pool once they are in. So however slowly a client sends, it holds no worker.
class Fiber : public std::enable_shared_from_this<Fiber> {
 public:
  Fiber(asio::thread_pool& pool, std::function<void()> work)
      : pool_(pool), work_(std::move(work)), stack_(StackAllocator().allocate()), switches_(stack_) {}

  ~Fiber() {
    // Only a server going down leaves a fiber parked. Its handler cannot be finished (the services it uses
    // may be gone) nor unwound (handlers catch everything, which unwinding does not survive): its stack is
    // left to the end of the process.
    if (fiber_) static_cast<void>(new ctx::fiber(std::move(fiber_)));
    // A stack that no fiber was ever made on is nobody else's to free.
    if (!made_) StackAllocator().deallocate(stack_);
  }

  // Runs the work on the pool, across as many parkings as it takes; resumes the awaiting coroutine on its
  // own executor when the work has ended.
  auto Run() {
    return asio::async_initiate<decltype(use_awaitable), void()>(
        [self = shared_from_this()](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          self->done_ = [ex, handler = std::move(handler)]() mutable { asio::dispatch(ex, std::move(handler)); };
          self->made_ = true;
          self->fiber_ = ctx::fiber(std::allocator_arg, ctx::preallocated(self->stack_.sp, self->stack_.size, self->stack_),
                                    StackAllocator(), [raw = self.get()](ctx::fiber&& caller) {
                                      raw->switches_.Entered();
                                      raw->caller_ = std::move(caller);
                                      raw->work_();
                                      raw->work_ = nullptr;  // it holds the request, which holds this
                                      raw->switches_.OutOfFiber(true);
                                      return std::move(raw->caller_);
                                    });
          self->Resume();
        },
        use_awaitable);
  }

  // Called by the work: gives the worker back. `parked` runs on that worker once the work is off it, and
  // arranges for Resume() to be called (on any thread) when the work may go on.
  void Park(std::function<void()> parked) {
    parked_ = std::move(parked);
    switches_.OutOfFiber(false);
    caller_ = std::move(caller_).resume();
    switches_.Entered();
  }

  void Resume() {
    asio::post(pool_, [self = shared_from_this()] { self->Step(); });
  }

 private:
  // Handlers keep up to a few hundred KiB on their stack (buffers, SQLite, hashing); pages are only
  // committed once touched, and a guard page turns an overflow into a crash instead of a corruption.
  static constexpr std::size_t kStackSize = 2 * 1024 * 1024;
  static ctx::protected_fixedsize_stack StackAllocator() { return ctx::protected_fixedsize_stack(kStackSize); }

  void Step() {
    switches_.IntoFiber();
    fiber_ = std::move(fiber_).resume();
    switches_.Returned();
    if (fiber_) {
      auto parked = std::move(parked_);
      parked();
      return;
    }
    auto done = std::move(done_);
    done();
  }

  asio::thread_pool& pool_;
  std::function<void()> work_;
  ctx::stack_context stack_;  // owned by fiber_ once it is made
  bool made_ = false;
  StackSwitches switches_;
  std::move_only_function<void()> done_;
  std::function<void()> parked_;
  ctx::fiber fiber_;   // the work, while it is not running
  ctx::fiber caller_;  // while the work runs: the worker it runs on
};

// The peer's address, an IPv4 client on the dual-stack socket as IPv4; nullopt when the socket has none.
std::optional<asio::ip::address> PeerAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr;
}

// The peers allowed to name the client in forwarded-for headers.
class ProxyList {
 public:
  explicit ProxyList(const std::vector<std::string>& entries) {
    for (const auto& e : entries) {
      boost::system::error_code ec;
      const auto slash = e.find('/');
      if (slash == std::string::npos) {
        const auto addr = asio::ip::make_address(e, ec);
        if (ec) continue;
        if (addr.is_v4())
          v4_.emplace_back(addr.to_v4(), 32);
        else
          v6_.emplace_back(addr.to_v6(), 128);
      } else if (e.find(':') == std::string::npos) {
        const auto net = asio::ip::make_network_v4(e, ec);
        if (!ec) v4_.push_back(net);
      } else {
        const auto net = asio::ip::make_network_v6(e, ec);
        if (!ec) v6_.push_back(net);
      }
    }
    any_ = entries.empty();
  }

  bool Trusts(const std::optional<asio::ip::address>& peer) const {
    if (any_) return true;
    if (!peer) return false;
    if (peer->is_v4()) {
      const asio::ip::network_v4 host(peer->to_v4(), 32);
      return std::any_of(v4_.begin(), v4_.end(), [&](const auto& n) { return host == n || host.is_subnet_of(n); });
    }
    const asio::ip::network_v6 host(peer->to_v6(), 128);
    return std::any_of(v6_.begin(), v6_.end(), [&](const auto& n) { return host == n || host.is_subnet_of(n); });
  }

 private:
  bool any_ = true;
  std::vector<asio::ip::network_v4> v4_;
  std::vector<asio::ip::network_v6> v6_;
};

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

using Parser = bhttp::request_parser<bhttp::buffer_body>;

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

// One connection: its stream, read buffer and the parser of the current request.
struct Session : std::enable_shared_from_this<Session> {
  Session(tcp::socket socket, const Engine& engine, asio::thread_pool& pool, const ServerOptions& opts,
          const ProxyList& proxies, Connections& conns)
      : stream(std::move(socket)), engine(engine), pool(pool), opts(opts), proxies(proxies), conns(conns) {}

  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  const Engine& engine;
  asio::thread_pool& pool;
  const ServerOptions& opts;
  const ProxyList& proxies;
  Connections& conns;
  // Waiting for the first byte of the next request: an orderly stop closes the connection right away.
  bool idle = false;
  bool continueSent = false;
  bool expectContinue = false;
  // Bytes of the current body still to come once it is read past the parser; unset until then.
  std::optional<std::uint64_t> rawLeft;

  bool BodyDone() const { return parser->is_done() || (rawLeft && *rawLeft == 0); }

  awaitable<void> Run();
  awaitable<bool> ReadHead();
  awaitable<Result<std::size_t>> ReadBodyPiece(char* buf, std::size_t cap);
  awaitable<boost::system::error_code> Answer(Context& c, bool keepAlive);
  awaitable<bool> Drain();
  awaitable<void> LingeringClose();
  awaitable<void> Reject(bhttp::status status, std::string_view text);
  // Answers "OPTIONS *"; false ends the connection.
  awaitable<bool> AnswerServerOptions(bool keepAlive);
};

// One read of the connection made for the handler; the handler parks until its result is in.
struct PieceRead {
  std::mutex mu;
  std::optional<Result<std::size_t>> result;
  std::function<void()> wake;  // set when the handler parked before the result came
};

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

// Pieces asked for at least this large are read ahead; small reads (JSON bodies) are not worth it.
constexpr std::size_t kReadAheadMin = 256 * 1024;

// The request body as the handler sees it: a read the connection cannot serve at once parks the handler's
// fiber until the connection has the piece.
class ConnectionBody : public BodyReader {
 public:
  ConnectionBody(std::shared_ptr<Session> s, std::shared_ptr<ReadAhead> ahead)
      : s_(std::move(s)), a_(std::move(ahead)) {}

  // The fiber the handler runs on; set before the handler starts.
  void RunsOn(std::shared_ptr<Fiber> fiber) { fiber_ = std::move(fiber); }

  Result<std::size_t> Read(char* buf, std::size_t cap) override {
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
      if (a_->pos == a_->len) StartAhead(cap);
      return n;
    }
    auto got = Wait(Fetch(buf, cap));
    if (got && *got > 0) StartAhead(cap);
    return got;
  }

  std::optional<std::uint64_t> Length() const override {
    const auto len = s_->parser->content_length();
    if (!len) return std::nullopt;
    return *len;
  }

 private:
  // Starts a read of up to cap bytes on the connection's thread.
  std::shared_ptr<PieceRead> Fetch(char* buf, std::size_t cap) {
    auto read = std::make_shared<PieceRead>();
    a_->inFlight = true;
    asio::co_spawn(
        s_->stream.get_executor(),
        [s = s_, a = a_, buf, cap, read]() -> awaitable<void> {
          auto got = co_await s->ReadBodyPiece(buf, cap);
          a->bodyDone = s->BodyDone();
          a->inFlight = false;
          a->settled.cancel();
          std::function<void()> wake;
          {
            std::lock_guard lock(read->mu);
            read->result = std::move(got);
            wake = std::move(read->wake);
          }
          if (wake) wake();
        },
        asio::detached);
    return read;
  }

  void StartAhead(std::size_t cap) {
    if (cap < kReadAheadMin || a_->bodyDone) return;
    if (a_->data.size() < cap) a_->data.resize(cap);
    a_->len = a_->pos = 0;
    a_->ahead = Fetch(a_->data.data(), cap);
  }

  Result<std::size_t> Wait(std::shared_ptr<PieceRead> read) {
    std::unique_lock lock(read->mu);
    if (!read->result) {
      lock.unlock();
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

  std::shared_ptr<Session> s_;
  std::shared_ptr<ReadAhead> a_;
  std::shared_ptr<Fiber> fiber_;
};

// Waits until no read started for the handler is still running on the connection.
awaitable<void> Settle(ReadAhead& a) {
  while (a.inFlight) co_await a.settled.async_wait(tuple_awaitable);
}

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

// Reads the next request head. false ends the connection.
awaitable<bool> Session::ReadHead() {
  if (buffer.size() == 0) {
    // Waiting for the next request costs no thread; the idle timeout ends a silent connection.
    stream.expires_after(opts.idleTimeout);
    idle = true;
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), tuple_awaitable);
    idle = false;
    if (ec) co_return false;
    buffer.commit(n);
  }
  parser.emplace();
  rawLeft.reset();
  parser->header_limit(static_cast<std::uint32_t>(opts.headerLimit));
  parser->body_limit(boost::none);
  stream.expires_after(opts.headTimeout);
  auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, *parser, tuple_awaitable);
  if (!ec) co_return true;
  if (ec == bhttp::error::header_limit) {
    // A request line the parser never got to the end of is what is too long: the target.
    if (parser->get().target().empty()) {
      co_await Reject(bhttp::status::uri_too_long, "414 URI Too Long");
    } else {
      co_await Reject(bhttp::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    }
  } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    co_await Reject(bhttp::status::bad_request, "400 Bad Request");
  }
  co_return false;
}

awaitable<Result<std::size_t>> Session::ReadBodyPiece(char* buf, std::size_t cap) {
  if (expectContinue && !continueSent) {
    continueSent = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream.expires_after(opts.ioTimeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), tuple_awaitable);
    if (ec) co_return std::unexpected(MakeError("读取请求体失败: " + ec.message()));
  }
  // The caller's buffer is filled as far as the body goes: every return is a hand-over between threads,
  // and a socket read yields far less than a large buffer holds.
  std::size_t filled = 0;
  while (filled < cap && !BodyDone()) {
    if (!rawLeft && buffer.size() == 0 && !parser->chunked()) {
      // Everything that came with the head has gone through the parser: the rest of a body of known
      // length is read straight into the caller's buffer, in reads as large as it has room for, instead
      // of being copied through the parser's buffer 64 KiB at a time.
      if (const auto left = parser->content_length_remaining()) rawLeft = *left;
    }
    if (rawLeft) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap - filled, *rawLeft));
      stream.expires_after(opts.bodyTimeout);
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf + filled, want), tuple_awaitable);
      if (ec) co_return std::unexpected(MakeError("读取请求体失败: " + ec.message()));
      filled += n;
      *rawLeft -= n;
      continue;
    }
    parser->get().body().data = buf + filled;
    parser->get().body().size = cap - filled;
    stream.expires_after(opts.bodyTimeout);
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, *parser, tuple_awaitable);
    if (ec && ec != bhttp::error::need_buffer) co_return std::unexpected(MakeError("读取请求体失败: " + ec.message()));
    filled = cap - parser->get().body().size;
  }
  co_return filled;
}

// Skips what the handler left of the body, so that the connection can carry the next request.
awaitable<bool> Session::Drain() {
  if (BodyDone()) co_return true;
  if (expectContinue && !continueSent) co_return false;  // the client is still waiting to send it
  std::vector<char> scratch(64 * 1024);
  std::size_t total = 0;
  while (!BodyDone()) {
    auto piece = co_await ReadBodyPiece(scratch.data(), scratch.size());
    if (!piece) co_return false;
    total += *piece;
    if (total > opts.drainLimit) co_return false;
  }
  co_return true;
}

// Closing while the client is still sending would reset the connection and could destroy the answer
// before the client reads it; so the sending half is closed first and the rest is read and dropped for a
// short while.
awaitable<void> Session::LingeringClose() {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  std::vector<char> scratch(64 * 1024);
  std::size_t total = 0;
  stream.expires_after(std::chrono::seconds(2));
  while (total < 64 * 1024 * 1024) {
    auto [err, n] = co_await stream.async_read_some(asio::buffer(scratch), tuple_awaitable);
    if (err) break;
    total += n;
  }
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

  // A streamed body: each piece is read on the worker pool (it may wait on the disk), then written.
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(length, opts.streamChunk)));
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

// The recovery middleware answers for failing handlers; this is the last line behind it, so that nothing a
// handler throws can end a worker thread.
void RunGuarded(Context& c) {
  try {
    c.Next();
  } catch (...) {
    c.AddError("handler failed");
    if (!c.Written()) c.Data(500, "", "");
  }
}

awaitable<void> Session::Run() {
  auto self = shared_from_this();
  const auto peerAddress = PeerAddress(stream.socket());
  const std::string peer = peerAddress ? peerAddress->to_string() : std::string();
  const bool trustForwarded = proxies.Trusts(peerAddress);
  conns.Add(this);
  for (;;) {
    // Once the server is stopping, no further request is read; the one being served ends the connection.
    if (conns.stopping || !co_await ReadHead()) break;
    continueSent = false;
    expectContinue = beast::iequals(parser->get()[bhttp::field::expect], "100-continue");

    Request req = BuildRequest(parser->get(), peer, trustForwarded);
    if (req.target.size() > opts.targetLimit) {
      co_await Reject(bhttp::status::uri_too_long, "414 URI Too Long");
      break;
    }
    if (req.method == "OPTIONS" && req.target == "*" && HostIsValid(req)) {
      // A question about the server itself, not about a resource.
      if (!parser->is_done() || !co_await AnswerServerOptions(parser->get().keep_alive())) break;
      continue;
    }
    if (!ParseTarget(req) || !HostIsValid(req)) {
      co_await Reject(bhttp::status::bad_request, "400 Bad Request");
      break;
    }
    std::shared_ptr<ReadAhead> ahead;
    ConnectionBody* body = nullptr;
    if (!parser->is_done()) {
      ahead = std::make_shared<ReadAhead>(stream.get_executor());
      auto reader = std::make_unique<ConnectionBody>(self, ahead);
      body = reader.get();
      req.body = std::move(reader);
    }
    const bool headOnly = req.method == "HEAD";
    bool keepAlive = parser->get().keep_alive();

    auto ctx = std::make_shared<Context>(std::move(req));
    ctx->Res().headOnly = headOnly;
    auto work = [ctx] {
      RunGuarded(*ctx);
      InlineSmallAnswer(ctx->Res());
    };
    const bool inlineSafe = engine.Prepare(*ctx);
    if (body) {
      // Whoever reads the body may have to wait for it, which only a fiber can do without holding a thread.
      auto fiber = std::make_shared<Fiber>(pool, work);
      body->RunsOn(fiber);
      co_await fiber->Run();
    } else if (inlineSafe) {
      RunGuarded(*ctx);
    } else {
      co_await OnPool(pool, work);
    }
    if (ahead) co_await Settle(*ahead);

    if (ctx->Res().closeAfter || conns.stopping) keepAlive = false;
    // A body left unread is skipped when it is small; otherwise the connection ends with this answer.
    if (keepAlive && !BodyDone() && (expectContinue && !continueSent)) keepAlive = false;
    const auto ec = co_await Answer(*ctx, keepAlive);
    if (ec) ctx->AddError(ec.message());
    // What follows an answer is light (the access entry); doing it here spares a hand-over per request.
    ctx->RunFinished();
    if (ctx->HasAfterAnswer()) asio::post(pool, [ctx] { ctx->RunAfterAnswer(); });
    if (ec) break;
    if (!keepAlive || !co_await Drain()) {
      if (!BodyDone()) co_await LingeringClose();
      break;
    }
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
  conns.Remove(this);
}

}  // namespace

// One io_context per network thread: a connection lives on one thread for its whole life, so its steps
// need no strand.
struct Server::Impl {
  Impl(const Engine& e, ServerOptions o)
      : engine(e), opts(o), proxies(opts.trustedProxies), pool(static_cast<std::size_t>(o.workerThreads)) {
    const int n = std::max(1, o.networkThreads);
    for (int i = 0; i < n; ++i) {
      iocs.push_back(std::make_unique<asio::io_context>(1));
      guards.emplace_back(iocs.back()->get_executor());
    }
    conns.lastClosed = [this] { StopAll(); };
  }

  // A port and the engine that answers what arrives on it. Every listener shares the threads, the worker
  // pool and the orderly stop.
  struct Listener {
    Listener(asio::io_context& ioc, const Engine& e) : acceptor(ioc), engine(e) {}
    tcp::acceptor acceptor;
    const Engine& engine;
  };

  const Engine& engine;
  ServerOptions opts;
  ProxyList proxies;
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  asio::thread_pool pool;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::size_t next = 0;
  std::mutex mu;
  std::optional<Error> failure;
  Connections conns;
  std::optional<asio::steady_timer> grace;

  void StopAll() {
    for (auto& ioc : iocs) ioc->stop();
  }

  // Runs f on the thread of every open connection; false when none is open.
  template <class F>
  bool EachConnection(F f) {
    std::vector<std::shared_ptr<Session>> open;
    {
      std::lock_guard lock(conns.mu);
      // A registered session is alive: its Run holds it until it removes itself under this lock.
      for (Session* s : conns.open) open.push_back(s->shared_from_this());
    }
    for (auto& s : open) asio::post(s->stream.get_executor(), [s, f] { f(*s); });
    return !open.empty();
  }

  // On the first network thread, which owns the acceptor.
  void BeginShutdown(std::chrono::milliseconds limit) {
    if (conns.stopping.exchange(true)) return;
    boost::system::error_code ignored;
    for (auto& l : listeners) l->acceptor.close(ignored);
    grace.emplace(*iocs.front(), limit);
    grace->async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      // What is still being served is cut off. Its connection is closed, so that a handler waiting for body
      // bytes wakes with an error and ends as for a client that went away, freeing what it holds; a moment
      // later everything stops, whatever is left.
      EachConnection([](Session& s) {
        boost::system::error_code e;
        s.stream.socket().close(e);
      });
      grace->expires_after(std::chrono::seconds(2));
      grace->async_wait([this](boost::system::error_code e) {
        if (!e) StopAll();
      });
    });
    if (!EachConnection([](Session& s) {
          if (s.idle) s.stream.cancel();
        }))
      StopAll();
  }

  awaitable<void> Accept(Listener& l) {
    for (;;) {
      asio::io_context& target = *iocs[next++ % iocs.size()];
      auto [ec, socket] = co_await l.acceptor.async_accept(target, tuple_awaitable);
      if (ec == asio::error::operation_aborted || conns.stopping) co_return;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted) {
        // Out of file descriptors: wait a little instead of spinning, the others are still served.
        asio::steady_timer t(*iocs.front(), std::chrono::milliseconds(50));
        co_await t.async_wait(tuple_awaitable);
        continue;
      }
      if (ec) {
        std::lock_guard lock(mu);
        failure = MakeError(ec.message());
        StopAll();
        co_return;
      }
      socket.set_option(tcp::no_delay(true), ec);
      auto session = std::make_shared<Session>(std::move(socket), l.engine, pool, opts, proxies, conns);
      auto ex = session->stream.get_executor();
      asio::co_spawn(ex, [session]() { return session->Run(); }, asio::detached);
    }
  }
};

Server::Server(const Engine& engine, ServerOptions options) : impl_(std::make_unique<Impl>(engine, options)) {}

Server::~Server() {
  Stop();
  impl_->pool.join();
}

Status Server::Listen(int port) { return ListenAlso(port, impl_->engine); }

Status Server::ListenAlso(int port, const Engine& engine) {
  boost::system::error_code ec;
  auto listener = std::make_unique<Impl::Listener>(*impl_->iocs.front(), engine);
  auto& a = listener->acceptor;
  const auto p = static_cast<unsigned short>(port);
  a.open(tcp::v6(), ec);
  if (!ec) {
    a.set_option(asio::ip::v6_only(false), ec);
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(tcp::endpoint(tcp::v6(), p), ec);
  }
  if (ec) {
    // No IPv6 on this machine: all IPv4 interfaces then.
    a.close(ec);
    a.open(tcp::v4(), ec);
    if (ec) return Err("listen tcp :" + std::to_string(port) + ": " + ec.message());
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(tcp::endpoint(tcp::v4(), p), ec);
  }
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err("listen tcp :" + std::to_string(port) + ": " + ec.message());
  impl_->listeners.push_back(std::move(listener));
  return {};
}

int Server::Port(std::size_t listener) const {
  if (listener >= impl_->listeners.size()) return 0;
  boost::system::error_code ec;
  return impl_->listeners[listener]->acceptor.local_endpoint(ec).port();
}

Status Server::Run() {
  for (auto& l : impl_->listeners) asio::co_spawn(*impl_->iocs.front(), impl_->Accept(*l), asio::detached);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl_->iocs.size(); ++i) threads.emplace_back([this, i] { impl_->iocs[i]->run(); });
  impl_->iocs.front()->run();
  for (auto& t : threads) t.join();
  std::lock_guard lock(impl_->mu);
  if (impl_->failure) return std::unexpected(*impl_->failure);
  return {};
}

void Server::Stop() {
  impl_->StopAll();
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  asio::post(*impl_->iocs.front(), [im = impl_.get(), grace] { im->BeginShutdown(grace); });
}

}  // namespace corvessa::http
