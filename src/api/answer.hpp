#pragma once
// The answers: every JSON answer of the interface goes out through one of these, in the envelope
// {"code", "message", "data"}. A failure is answered by `Fail` from its kind alone, through the one
// table in answer.cpp; failures that deny the caller (not known, not allowed, too many requests, site
// switched off) also stop the rest of the handler chain, every other answer leaves that to the
// handler, which returns right after answering.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "http/context.hpp"
#include "utils/error.hpp"

namespace corvessa::api {

// The envelope. `data` is left out of the JSON form when there is no payload.
struct Response {
  int Code = 0;
  std::string Message;
  std::optional<boost::json::value> Data;
};

// The payload of every paged list.
struct PageData {
  boost::json::array List;
  std::int64_t Total = 0;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
};

boost::json::value ToJSON(const Response& r);
boost::json::value ToJSON(const PageData& p);

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// Writes any JSON value as the whole answer (the health check's bare object, for one).
void JSON(http::Context& c, int status, const boost::json::value& v);

// 200, code 0, "success", with the payload; a null payload leaves `data` out.
void OK(http::Context& c, boost::json::value data);
// 200, code 0, the message, no data.
void OKMsg(http::Context& c, std::string_view msg);
// 200, code 0, "success", a PageData of the list.
void OKPage(http::Context& c, boost::json::array list, std::int64_t total, std::int64_t page, std::int64_t pageSize);

// How a failure of one kind is told: the HTTP status, the envelope's code, and whether the rest of the
// chain is stopped.
struct FailureAnswer {
  int status;
  int code;
  bool stopsChain;
};
FailureAnswer AnswerFor(ErrorKind kind);

// The failure's message, with the status and code its kind stands for and no data.
void Fail(http::Context& c, const Error& err);

// The message of a refused change: 400, code 1. Shorthand for a failure of kind `Plain`.
void FailMsg(http::Context& c, std::string_view msg);

}  // namespace corvessa::api
