/*
 * Copies a parsed request head into a Request, splits its target and checks its Host header.
 * HostIsValid judges the headers as they stand, so after ParseTarget it sees the host taken from
 * an absolute target.
 */
#include "http/head.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "utils/text.hpp"

namespace corvessa::http {

Request BuildRequest(const boost::beast::http::request_header<>& head, const std::string& peer, bool trustForwarded) {
  Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.version = head.version();
  req.remoteIP = peer;
  req.trustForwarded = trustForwarded;
  // Repeated headers stay separate entries, which lets HostIsValid count duplicates.
  for (const auto& f : head) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  return req;
}

bool ParseTarget(Request& req) {
  boost::urls::url_view url;
  if (req.target.starts_with('/')) {
    auto origin = boost::urls::parse_origin_form(req.target);
    if (!origin) return false;
    url = *origin;
  } else {
    auto absolute = boost::urls::parse_absolute_uri(req.target);
    if (!absolute || !absolute->has_authority() || absolute->has_userinfo() ||
        (absolute->scheme_id() != boost::urls::scheme::http && absolute->scheme_id() != boost::urls::scheme::https))
      return false;
    url = *absolute;
    // Removing every Host header before adding the URL's leaves exactly one.
    std::erase_if(req.headers, [](const HeaderField& h) { return EqualFold(h.name, "Host"); });
    req.headers.push_back({"Host", std::string(url.encoded_host_and_port())});
  }
  req.path = url.encoded_path().decode();
  if (req.path.empty()) req.path = "/";
  std::string target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) {
    req.rawQuery = std::string(url.encoded_query());
    for (auto p : url.params()) req.query.emplace_back(p.key, p.value);
    target += "?" + req.rawQuery;
  }
  req.target = std::move(target);
  return true;
}

bool HostIsValid(const Request& req) {
  std::size_t count = 0;
  std::string_view value;
  for (const auto& h : req.headers) {
    if (!EqualFold(h.name, "Host")) continue;
    ++count;
    value = h.value;
  }
  // Version 10 is HTTP/1.0, the one version allowed to omit Host.
  if (count == 0) return req.version == 10;
  if (count > 1) return false;
  if (value.empty()) return true;
  auto authority = boost::urls::parse_authority(value);
  return authority && !authority->has_userinfo();
}

}  // namespace corvessa::http
