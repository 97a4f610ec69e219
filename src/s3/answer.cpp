#include <ctime>

#include <fmt/format.h>

#include "apperr/apperr.hpp"
#include "api/request.hpp"
#include "s3/call.hpp"
#include "s3/wire/xml.hpp"
#include "service/file.hpp"
#include "utils/time.hpp"

namespace corvessa::s3 {

std::string Call::Resource() const {
  if (bucket.empty()) return "/";
  return hasKey ? "/" + bucket + "/" + key : "/" + bucket;
}

service::OpLogContext Call::OpLog() const {
  service::OpLogContext ctx;
  ctx.UserID = caller.ID;
  ctx.Username = caller.Username;
  ctx.IP = api::ClientIP(c);
  ctx.UserAgent = std::string(c.Header("User-Agent"));
  ctx.Path = c.Path();
  ctx.Method = c.Method();
  return ctx;
}

void SendXML(Call& call, int status, const pugi::xml_document& doc) {
  call.c.Data(status, "application/xml", xml::Serialize(doc));
}

void SendError(Call& call, const S3Error& error) {
  call.c.AddError(error.code + ": " + error.message);
  call.c.Data(error.status, "application/xml", xml::ErrorBody(error, call.Resource(), call.requestID));
}

void SendEmpty(Call& call, int status) { call.c.Data(status, "", ""); }

S3Error FromService(const Error& e) {
  if (e.Is(service::ErrPreconditionFailed)) return errors::PreconditionFailed();
  if (e.Is(apperr::ErrQuotaExceeded)) return {"QuotaExceeded", 403, e.What()};
  if (e.Is(apperr::ErrFileTooLarge))
    return {"EntityTooLarge", 400, "Your proposed upload exceeds the maximum allowed object size."};
  if (e.Is(apperr::ErrFileTypeDenied)) return {"AccessDenied", 403, e.What()};
  if (e.Is(apperr::ErrForbidden)) return errors::AccessDenied();
  if (e.Is(apperr::ErrNotFound) || e.IsNotFound() || e.Is(apperr::ErrFileDeleted))
    return {"NoSuchKey", 404, "The specified key does not exist."};
  switch (e.kind) {
    case ErrorKind::Plain:
    case ErrorKind::Business: return {"InvalidRequest", 400, e.What()};
    case ErrorKind::Forbidden:
    case ErrorKind::Unauthenticated: return {"AccessDenied", 403, e.What()};
    case ErrorKind::Throttled: return {"SlowDown", 503, "Please reduce your request rate."};
    case ErrorKind::Unavailable: return {"ServiceUnavailable", 503, e.What()};
    // A full or failing disk is the server's fault: clients may try again later, as they do after a 500.
    case ErrorKind::Storage: return {"InternalError", 500, e.What()};
    case ErrorKind::TooLarge: return {"EntityTooLarge", 400, e.What()};
    case ErrorKind::Missing:
    case ErrorKind::NotFound: return {"NoSuchKey", 404, "The specified key does not exist."};
    case ErrorKind::Database:
    case ErrorKind::Internal: break;
  }
  return errors::InternalError();
}

std::string ISO8601(const Time& t) {
  std::tm tm{};
  const std::time_t sec = t.sec;
  gmtime_r(&sec, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, t.nsec / 1000000);
}

}  // namespace corvessa::s3
