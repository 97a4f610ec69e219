#include "api/request.hpp"

#include "api/answer.hpp"
#include "utils/text.hpp"

namespace corvessa::api {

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
    const std::string_view first = TrimSpace(header.substr(0, header.find(',')));
    if (!first.empty()) return std::string(first);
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
