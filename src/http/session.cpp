#include "http/session.hpp"

#include <algorithm>
#include <string>
#include <vector>


#include "http/connection_body.hpp"
#include "http/connections.hpp"
#include "http/fiber.hpp"
#include "http/head.hpp"
#include "http/pool_hop.hpp"
#include "http/trusted_proxies.hpp"

namespace corvessa::http {
namespace {

// CR or LF in a header would end its line early and make the rest a header (or a body) of its own, and
// NUL is cut or refused by clients as they please. Whatever text a handler copied into its answer, such
// an answer never leaves: the client gets an empty 500 instead, and the access log says which header. A
// dropped header could change what the answer means (a download shown inline, a type sniffed), a 500
// cannot.
void RefuseUnsafeHeaders(Context& c) {
  const auto unsafe = [](std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
  const auto& headers = c.Res().headers;
  const auto bad = std::find_if(headers.begin(), headers.end(),
                                [&](const HeaderField& h) { return unsafe(h.name) || unsafe(h.value); });
  if (bad == headers.end()) return;
  c.AddError("header " + (unsafe(bad->name) ? std::string("name") : bad->name) + " holds CR, LF or NUL: answered 500");
  Response& r = c.Res();
  r.headers.clear();
  r.producer.reset();
  r.length = 0;
  c.Data(500, "", "");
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
  RefuseUnsafeHeaders(c);
}

}  // namespace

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
    if (ec) break;
    if (!keepAlive || !co_await Drain()) {
      if (!BodyDone()) co_await LingeringClose();
      break;
    }
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
  conns.Remove(this, countedAs);
}

// Reads the next request head. false ends the connection.
awaitable<bool> Session::ReadHead() {
  if (buffer.size() == 0) {
    // Waiting for the next request costs no thread; the idle timeout ends a silent connection, and a new
    // one has only the head timeout to say anything at all.
    stream.expires_after(fresh ? opts.headTimeout : opts.idleTimeout);
    idle = true;
    idleSince = std::max<std::int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count());
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), tuple_awaitable);
    idle = false;
    idleSince = 0;
    if (ec) co_return false;
    buffer.commit(n);
  }
  fresh = false;
  parser.emplace();
  rawLeft.reset();
  bodyReceived = 0;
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

awaitable<Result<std::size_t>> Session::ReadBodyPiece(char* buf, std::size_t cap,
                                                      std::chrono::steady_clock::time_point deadline) {
  const auto due = [&] { return std::min(std::chrono::steady_clock::now() + opts.bodyTimeout, deadline); };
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
    if (bodyCut) co_return std::unexpected(MakeError("读取请求体失败: 等待请求体的连接过多，已断开最慢的连接"));
    if (!rawLeft && buffer.size() == 0 && !parser->chunked()) {
      // Everything that came with the head has gone through the parser: the rest of a body of known
      // length is read straight into the caller's buffer, in reads as large as it has room for, instead
      // of being copied through the parser's buffer 64 KiB at a time.
      if (const auto left = parser->content_length_remaining()) rawLeft = *left;
    }
    if (rawLeft) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap - filled, *rawLeft));
      stream.expires_at(due());
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf + filled, want), tuple_awaitable);
      if (ec) co_return std::unexpected(MakeError("读取请求体失败: " + ec.message()));
      filled += n;
      *rawLeft -= n;
      bodyReceived += n;
      continue;
    }
    parser->get().body().data = buf + filled;
    parser->get().body().size = cap - filled;
    stream.expires_at(due());
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, *parser, tuple_awaitable);
    if (ec && ec != bhttp::error::need_buffer) co_return std::unexpected(MakeError("读取请求体失败: " + ec.message()));
    bodyReceived += cap - parser->get().body().size - filled;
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

}  // namespace corvessa::http
