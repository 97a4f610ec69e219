/*
 * Builds the JSON answers that handlers send. The helpers fill a Response, Answer converts it with
 * ToJSON, and JSON serializes it into the context together with the HTTP status. Success carries
 * code 0, while failures go through Fail and never carry data.
 */
#include "utils/response.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace corvessa {

boost::json::value ToJSON(const Response& r) {
  boost::json::object o;
  o["code"] = r.Code;
  o["message"] = r.Message;
  // Without data the key is left out altogether instead of being written as null.
  if (r.Data) o["data"] = *r.Data;
  return o;
}

boost::json::value ToJSON(const PageData& p) {
  boost::json::object o;
  o["list"] = p.List;
  o["total"] = p.Total;
  o["page"] = p.Page;
  o["page_size"] = p.PageSize;
  return o;
}

void JSON(http::Context& c, int status, const boost::json::value& v) {
  c.Data(status, kJSONContentType, boost::json::serialize(v));
}

namespace {

void Answer(http::Context& c, int status, Response r) { JSON(c, status, ToJSON(r)); }

}  // namespace

void OK(http::Context& c, boost::json::value data) {
  Response r{0, "success", std::nullopt};
  // A JSON null counts as no data; an empty array or object is not null and is still sent.
  if (!data.is_null()) r.Data = std::move(data);
  Answer(c, 200, std::move(r));
}

void OKMsg(http::Context& c, std::string_view msg) { Answer(c, 200, {0, std::string(msg), std::nullopt}); }

void OKPage(http::Context& c, boost::json::array list, std::int64_t total, std::int64_t page, std::int64_t pageSize) {
  OK(c, ToJSON(PageData{std::move(list), total, page, pageSize}));
}

void Fail(http::Context& c, int status, int code, std::string_view msg) {
  Answer(c, status, {code, std::string(msg), std::nullopt});
}

// Code 1 differs from the status here, whereas the helpers below repeat the status as the code.
void FailMsg(http::Context& c, std::string_view msg) { Fail(c, 400, 1, msg); }

void NotFound(http::Context& c, std::string_view msg) { Fail(c, 404, 404, msg); }

void ServerError(http::Context& c, std::string_view msg) { Fail(c, 500, 500, msg); }

void Unauthorized(http::Context& c, std::string_view msg) {
  Fail(c, 401, 401, msg);
  // The answer is written before the context is aborted.
  c.Abort();
}

void Forbidden(http::Context& c, std::string_view msg) {
  Fail(c, 403, 403, msg);
  c.Abort();
}

}  // namespace corvessa
