#include "api/answer.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace corvessa::api {

boost::json::value ToJSON(const Response& r) {
  boost::json::object o;
  o["code"] = r.Code;
  o["message"] = r.Message;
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
  if (!data.is_null()) r.Data = std::move(data);
  Answer(c, 200, std::move(r));
}

void OKMsg(http::Context& c, std::string_view msg) { Answer(c, 200, {0, std::string(msg), std::nullopt}); }

void OKPage(http::Context& c, boost::json::array list, std::int64_t total, std::int64_t page, std::int64_t pageSize) {
  OK(c, ToJSON(PageData{std::move(list), total, page, pageSize}));
}

FailureAnswer AnswerFor(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Unauthenticated: return {401, 401, true};
    case ErrorKind::Forbidden: return {403, 403, true};
    case ErrorKind::Missing: return {404, 404, false};
    case ErrorKind::TooLarge: return {413, 413, false};
    case ErrorKind::Throttled: return {429, 429, true};
    case ErrorKind::Unavailable: return {503, 503, true};
    case ErrorKind::Internal: return {500, 500, false};
    case ErrorKind::Plain:
    case ErrorKind::NotFound:
    case ErrorKind::Database:
    case ErrorKind::Business:
    case ErrorKind::Storage: break;
  }
  // Whatever else went wrong was a request the server refused: the answer of every failed change.
  return {400, 1, false};
}

void Fail(http::Context& c, const Error& err) {
  const FailureAnswer a = AnswerFor(err.kind);
  Answer(c, a.status, {a.code, err.What(), std::nullopt});
  if (a.stopsChain) c.Abort();
}

void FailMsg(http::Context& c, std::string_view msg) { Fail(c, MakeError(std::string(msg))); }

}  // namespace corvessa::api
