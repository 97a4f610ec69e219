#pragma once
// Which peers may name the client through X-Real-IP / X-Forwarded-For (ServerOptions::trustedProxies), and
// the peer address a connection checks against them. Only files in src/http include this.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "http/asio_names.hpp"

namespace corvessa::http {

// The peer's address, an IPv4 client on the dual-stack socket as IPv4; nullopt when the socket has none.
std::optional<asio::ip::address> PeerAddress(const tcp::socket& socket);

// The peers allowed to name the client in forwarded-for headers: the listed addresses and networks, or,
// when the list is empty, the loopback peers (127.0.0.0/8 and ::1) alone.
class ProxyList {
 public:
  explicit ProxyList(const std::vector<std::string>& entries);

  bool Trusts(const std::optional<asio::ip::address>& peer) const;

 private:
  std::vector<asio::ip::network_v4> v4_;
  std::vector<asio::ip::network_v6> v6_;
};

}  // namespace corvessa::http
