// The server's threads and worker pool, Run, and the two ways of stopping. Ports and accepting are in
// listener.cpp, one connection's life in session.cpp.
#include "http/server.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "http/server_impl.hpp"
#include "http/session.hpp"

namespace corvessa::http {

Server::Impl::Impl(const Engine& e, ServerOptions o)
    : engine(e),
      opts(o),
      proxies(opts.trustedProxies),
      budget(opts.streamBudget, opts.streamChunkFloor),
      pool(static_cast<std::size_t>(o.workerThreads)) {
  const int n = std::max(1, o.networkThreads);
  for (int i = 0; i < n; ++i) {
    iocs.push_back(std::make_unique<asio::io_context>(1));
    guards.emplace_back(iocs.back()->get_executor());
  }
  conns.lastClosed = [this] { StopAll(); };
  conns.held.SetBudget({.total = opts.heldBodies, .perAddress = opts.heldBodiesPerAddress});
}

template <class F>
bool Server::Impl::EachConnection(F f) {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(conns.mu);
    // A registered session is alive: its Run holds it until it removes itself under this lock.
    for (Session* s : conns.open) open.push_back(s->shared_from_this());
  }
  for (auto& s : open) asio::post(s->stream.get_executor(), [s, f] { f(*s); });
  return !open.empty();
}

void Server::Impl::BeginShutdown(std::chrono::milliseconds limit) {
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

Server::Server(const Engine& engine, ServerOptions options) : impl_(std::make_unique<Impl>(engine, options)) {}

Server::~Server() {
  Stop();
  impl_->pool.join();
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
