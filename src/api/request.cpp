#include "api/request.hpp"

#include <boost/asio/ip/address.hpp>

#include "api/answer.hpp"
#include "utils/text.hpp"

namespace corvessa::api {
namespace {

// The longest text of an IPv6 address (its last 32 bits as IPv4); anything longer names nobody.
constexpr std::size_t kMaxAddressText = 45;

// The address in its usual written form (an IPv4 client behind an IPv6 socket as IPv4, as the peer is
// given), or nullopt when the text is not one IPv4 or IPv6 address. Zone indexes ("%eth0") are refused:
// they name an interface of the sender's host, not a client.
std::optional<std::string> CanonicalAddress(std::string_view text) {
  namespace ip = boost::asio::ip;
  if (text.empty() || text.size() > kMaxAddressText || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const ip::address addr = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, addr.to_v6()).to_string();
  return addr.to_string();
}

}  // namespace

PageQuery ParsePage(const http::Context& c) {
  PageQuery q;
  if (auto v = c.Query("page")) {
    if (auto n = ParseInt64(*v); n && *n > 0) q.page = *n;
  }
  if (auto v = c.Query("page_size")) {
    if (auto n = ParseInt64(*v); n && *n > 0 && *n <= 100) q.pageSize = *n;
  }
  return q;
}

std::string ClientIP(const http::Context& c) {
  if (!c.TrustsForwarded()) return c.RemoteIP();
  std::string_view header = c.Header("X-Real-IP");
  if (header.empty()) header = c.Header("X-Forwarded-For");
  if (!header.empty()) {
    // Whatever else the proxy's header holds is text of the client's choosing: it becomes a stored and
    // logged address, and a key of the per-address limits, only when it is one.
    const std::string_view first = TrimSpace(header.substr(0, header.find(',')));
    if (auto addr = CanonicalAddress(first)) return *std::move(addr);
  }
  return c.RemoteIP();
}

namespace {

constexpr std::string_view kFailedAttempt = "failedAttempt";

}  // namespace

void NoteFailedAttempt(http::Context& c) { c.Set(std::string(kFailedAttempt), true); }

bool IsFailedAttempt(const http::Context& c) {
  const bool* failed = c.GetAs<bool>(kFailedAttempt);
  return failed != nullptr && *failed;
}

std::optional<std::uint64_t> paramID(http::Context& c) {
  const auto id = ParseUint64(c.Param("id"));
  if (!id || *id == 0) {
    FailMsg(c, "无效的资源ID");
    return std::nullopt;
  }
  return id;
}

std::uint64_t parseUintQuery(const http::Context& c, std::string_view key) {
  const auto v = c.Query(key);
  if (!v) return 0;
  return ParseUint64(*v).value_or(0);
}

std::int64_t parseIntQuery(const http::Context& c, std::string_view key, std::int64_t def) {
  const auto v = c.Query(key);
  if (!v) return def;
  return ParseInt64(*v).value_or(def);
}

}  // namespace corvessa::api
