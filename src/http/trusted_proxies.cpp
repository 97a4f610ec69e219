/*
 * Decides whether a connection's peer may name the client in forwarded-for headers. The
 * constructor sorts the entries into IPv4 and IPv6 networks, a plain address becoming a network of
 * one host. Trusts then compares a peer, as PeerAddress returns it, with the list of its own
 * family.
 */
#include "http/trusted_proxies.hpp"

#include <algorithm>

namespace corvessa::http {

std::optional<asio::ip::address> PeerAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr;
}

ProxyList::ProxyList(const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    boost::system::error_code ec;
    const auto slash = e.find('/');
    if (slash == std::string::npos) {
      const auto addr = asio::ip::make_address(e, ec);
      // A malformed entry is dropped, yet the list still isn't empty: one with only malformed
      // entries trusts nobody, not even loopback.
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
  // Without a list only a proxy on this host is believed: a client elsewhere names nobody but itself.
  if (entries.empty()) {
    v4_.emplace_back(asio::ip::make_address_v4("127.0.0.0"), 8);
    v6_.emplace_back(asio::ip::address_v6::loopback(), 128);
  }
}

bool ProxyList::Trusts(const std::optional<asio::ip::address>& peer) const {
  if (!peer) return false;
  if (peer->is_v4()) {
    const asio::ip::network_v4 host(peer->to_v4(), 32);
    // is_subnet_of wants a strictly longer prefix, so a /32 entry matches by equality alone.
    return std::any_of(v4_.begin(), v4_.end(), [&](const auto& n) { return host == n || host.is_subnet_of(n); });
  }
  const asio::ip::network_v6 host(peer->to_v6(), 128);
  return std::any_of(v6_.begin(), v6_.end(), [&](const auto& n) { return host == n || host.is_subnet_of(n); });
}

}  // namespace corvessa::http
