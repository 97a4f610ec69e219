#pragma once
// The short names the connection code (listeners, sessions, fibers) gives Asio, and the completion token
// that hands errors back as values instead of throwing them. Only files in src/http include this, so the
// layers above see no Asio.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvessa::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

}  // namespace corvessa::http
