// A request head as a client may send it, read the way connections read it (the HTTP parser with the
// head's size limit, then the connection's own request record, target split and Host rules), then through
// the helpers that read headers and the query: the client's address, paging, header lookup.
#include <cstdint>
#include <string>

#include <boost/beast/http.hpp>

#include "api/request.hpp"
#include "fuzz.hpp"
#include "http/context.hpp"
#include "http/head.hpp"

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
  const bool trustForwarded = !msg.target().empty() && msg.target().back() != 'x';
  http::Request req = http::BuildRequest(msg, "192.0.2.1", trustForwarded);
  if (!http::ParseTarget(req) || !http::HostIsValid(req)) return 0;
  http::Context c(std::move(req));
  (void)api::ClientIP(c);
  (void)api::ParsePage(c);
  (void)api::parseUintQuery(c, "project_id");
  (void)c.Header("content-type");
  (void)c.Header("X-Forwarded-For");
  return 0;
}
