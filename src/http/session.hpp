#pragma once
// One connection's life: read a request head, run the request's handler chain on the worker pool, write the
// answer, and again while the connection stays open. session.cpp holds the loop and the reads,
// session_answer.cpp the answers. Only files in src/http include this.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "http/asio_names.hpp"
#include "http/context.hpp"
#include "http/engine.hpp"
#include "http/server.hpp"
#include "utils/error.hpp"

namespace corvessa::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

class ProxyList;
class StreamBudget;
struct Connections;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// One connection: its stream, read buffer and the parser of the current request.
struct Session : std::enable_shared_from_this<Session> {
  Session(tcp::socket socket, const Engine& engine, asio::thread_pool& pool, const ServerOptions& opts,
          const ProxyList& proxies, Connections& conns, StreamBudget& budget, std::string countedAs)
      : stream(std::move(socket)),
        engine(engine),
        pool(pool),
        opts(opts),
        proxies(proxies),
        conns(conns),
        budget(budget),
        countedAs(std::move(countedAs)) {}

  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  const Engine& engine;
  asio::thread_pool& pool;
  const ServerOptions& opts;
  const ProxyList& proxies;
  Connections& conns;
  StreamBudget& budget;
  // The client address the connection is counted under in `conns` (empty: counted only in the total).
  const std::string countedAs;
  // Waiting for the first byte of the next request: an orderly stop closes the connection right away.
  bool idle = false;
  // Since when (steady clock, ns) the connection has been idle, 0 while it is busy; read by the listener,
  // under the lock of `conns`, to find the idlest connection when the server is full.
  std::atomic<std::int64_t> idleSince{0};
  // No request has arrived yet: the first byte is due within the head timeout, not the idle one.
  bool fresh = true;
  bool continueSent = false;
  // The body being read was cut to keep held bodies within their budget: no further byte of it is read.
  bool bodyCut = false;
  // Bytes of the current body read from the client so far; read by other threads to judge its pace.
  std::atomic<std::uint64_t> bodyReceived{0};
  bool expectContinue = false;
  // Bytes of the current body still to come once it is read past the parser; unset until then.
  std::optional<std::uint64_t> rawLeft;

  bool BodyDone() const { return parser->is_done() || (rawLeft && *rawLeft == 0); }

  awaitable<void> Run();
  awaitable<bool> ReadHead();
  // Reads body bytes; each read must make progress within the body timeout, and all by `deadline`.
  awaitable<Result<std::size_t>> ReadBodyPiece(
      char* buf, std::size_t cap,
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  awaitable<boost::system::error_code> Answer(Context& c, bool keepAlive);
  // The body of an answer whose head has left, sent by the kernel from a stretch of a file; nullopt, with
  // nothing sent, when the file's file system does not allow it.
  awaitable<std::optional<boost::system::error_code>> SendFileBody(Context& c, FileSpan span, std::uint64_t length);
  // Until the socket takes more bytes; fails with a timeout after the send timeout.
  awaitable<boost::system::error_code> WaitWritable();
  awaitable<bool> Drain();
  awaitable<void> LingeringClose();
  awaitable<void> Reject(bhttp::status status, std::string_view text);
  // Answers "OPTIONS *"; false ends the connection.
  awaitable<bool> AnswerServerOptions(bool keepAlive);
};

// On the worker that ran the handler: a small streamed answer is read whole, to leave with its head in one
// write (session_answer.cpp).
void InlineSmallAnswer(Response& r);

}  // namespace corvessa::http
