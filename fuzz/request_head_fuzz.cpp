// A request head as a client may send it, read the way connections read it (the HTTP parser with the
// head's size limit, then the target split into the decoded path and query), then through the helpers
// that read headers and the query: the client's address, paging, header lookup.
#include <cstdint>
#include <string>

#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "api/request.hpp"
#include "fuzz.hpp"
#include "http/context.hpp"

using namespace corvessa;
namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(64 * 1024);
  parser.eager(false);
  boost::system::error_code ec;
  for (std::string_view piece : fuzz::Pieces(in)) {
    parser.put(boost::asio::buffer(piece.data(), piece.size()), ec);
    if (ec == bhttp::error::need_more) ec = {};
    if (ec || parser.is_header_done()) break;
  }
  if (ec || !parser.is_header_done()) return 0;

  const auto& msg = parser.get();
  http::Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.remoteIP = "192.0.2.1";
  req.trustForwarded = !req.target.empty() && req.target.back() != 'x';
  for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  auto url = boost::urls::parse_origin_form(req.target);
  if (!url) return 0;
  req.path = url->encoded_path().decode();
  if (url->has_query()) {
    req.rawQuery = std::string(url->encoded_query());
    for (auto p : url->params()) req.query.emplace_back(p.key, p.value);
  }
  http::Context c(std::move(req));
  (void)api::ClientIP(c);
  (void)api::ParsePage(c);
  (void)api::parseUintQuery(c, "project_id");
  (void)c.Header("content-type");
  (void)c.Header("X-Forwarded-For");
  return 0;
}
