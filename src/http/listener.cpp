// The listeners: opening a port on all interfaces, and accepting its connections onto the network threads.
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/server_impl.hpp"
#include "http/session.hpp"

namespace corvessa::http {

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

bool Server::Impl::Admit(const tcp::socket& socket, std::string& countedAs) {
  const auto peer = PeerAddress(socket);
  // A proxy in front of the server brings many clients over its connections: only the total caps it.
  if (peer && !proxies.Trusts(peer)) countedAs = peer->to_string();
  std::shared_ptr<Session> victim;
  {
    std::lock_guard lock(conns.mu);
    if (!countedAs.empty() && opts.maxConnectionsPerAddress > 0) {
      auto it = conns.perAddress.find(countedAs);
      if (it != conns.perAddress.end() && it->second >= opts.maxConnectionsPerAddress) return false;
    }
    if (opts.maxConnections > 0 && conns.total >= opts.maxConnections) {
      // Full: the connection that has waited longest for a request makes room, so that one client holding
      // idle connections cannot keep everyone else out. With none idle, the newcomer is refused.
      Session* idlest = nullptr;
      std::int64_t since = 0;
      for (Session* s : conns.open) {
        const std::int64_t t = s->idleSince.load();
        if (t != 0 && (idlest == nullptr || t < since)) {
          idlest = s;
          since = t;
        }
      }
      // Claimed, so that the next newcomer picks another one while this one is closing.
      if (idlest == nullptr || !idlest->idleSince.compare_exchange_strong(since, 0)) return false;
      victim = idlest->shared_from_this();
    }
    ++conns.total;
    if (!countedAs.empty()) ++conns.perAddress[countedAs];
  }
  if (victim) {
    asio::post(victim->stream.get_executor(), [victim] {
      if (victim->idle) victim->stream.cancel();
    });
  }
  return true;
}

awaitable<void> Server::Impl::Accept(Listener& l) {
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
    tcp::socket accepted(std::move(socket));
    std::string countedAs;
    if (!Admit(accepted, countedAs)) {
      accepted.close(ec);
      continue;
    }
    accepted.set_option(tcp::no_delay(true), ec);
    auto session =
        std::make_shared<Session>(std::move(accepted), l.engine, pool, opts, proxies, conns, budget, std::move(countedAs));
    auto ex = session->stream.get_executor();
    asio::co_spawn(ex, [session]() { return session->Run(); }, asio::detached);
  }
}

}  // namespace corvessa::http
