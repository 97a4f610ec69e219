// What a session writes back: the handler's answer, in one write or streamed, and the answers it gives
// itself (rejected heads, "OPTIONS *").
#include "http/session.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "http/pool_hop.hpp"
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
