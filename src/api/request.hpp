#pragma once
// Request helpers shared by all handlers: paging, the client address, path identifiers and numeric
// query parameters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace corvessa::api {

struct PageQuery {
  std::int64_t page = 1;
  std::int64_t pageSize = 20;
};

// "page": a positive decimal integer, else 1. "page_size": 1 to 100, else 20 (so 101 gives 20, not 100).
PageQuery ParsePage(const http::Context& c);

// "X-Real-IP", else "X-Forwarded-For": of the first one that is set, the text before its first comma,
// trimmed, when that is one IPv4 or IPv6 address (given in its usual written form); otherwise the peer
// address. The headers count only when the peer is one of the trusted proxies (by default, loopback).
std::string ClientIP(const http::Context& c);

// A handler's note that the request was a failed attempt at a credential (a wrong password, a refused
// registration), read by the guard that limits such failures per client address.
void NoteFailedAttempt(http::Context& c);
bool IsFailedAttempt(const http::Context& c);

// The path parameter "id" as an unsigned decimal 64-bit number other than 0; otherwise answers
// "无效的资源ID" and gives nullopt.
std::optional<std::uint64_t> paramID(http::Context& c);

// The query parameter as an unsigned decimal number; 0 when absent or unreadable.
std::uint64_t parseUintQuery(const http::Context& c, std::string_view key);

// The query parameter as a signed decimal number ("+" or "-" allowed); `def` when absent or unreadable.
std::int64_t parseIntQuery(const http::Context& c, std::string_view key, std::int64_t def);

}  // namespace corvessa::api
