#pragma once
// What a Server holds: the network threads, the worker pool, the listeners and the open connections.
// server.cpp starts, runs and stops it; listener.cpp opens the ports and accepts the connections. Only
// files in src/http include this.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/asio_names.hpp"
#include "http/connections.hpp"
#include "http/engine.hpp"
#include "http/server.hpp"
#include "http/stream_budget.hpp"
#include "http/trusted_proxies.hpp"
#include "utils/error.hpp"

namespace corvessa::http {

// One io_context per network thread: a connection lives on one thread for its whole life, so its steps
// need no strand.
struct Server::Impl {
  Impl(const Engine& e, ServerOptions o);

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
  // Before the threads, so that it outlives the sessions that hold pieces of it.
  StreamBudget budget;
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

  // Runs f on the thread of every open connection; false when none is open. (server.cpp)
  template <class F>
  bool EachConnection(F f);

  // On the first network thread, which owns the acceptor. (server.cpp)
  void BeginShutdown(std::chrono::milliseconds limit);

  // Whether a new connection may stay, by the caps on connections; makes room when the server is full and
  // counts the connection in, under `countedAs` (its client address, or empty). (listener.cpp)
  bool Admit(const tcp::socket& socket, std::string& countedAs);

  // Accepts the listener's connections until it closes; each becomes a session. (listener.cpp)
  awaitable<void> Accept(Listener& l);
};

}  // namespace corvessa::http
