/*
 * Gathers who made a request and from where, for the entries handlers pass to RecordOpLog.
 */
#include "controller/base.hpp"

#include "api/caller.hpp"
#include "api/request.hpp"
#include "service/services.hpp"

namespace corvessa::controller {

service::OpLogContext Base::opCtx(const http::Context& c) const {
  service::OpLogContext ctx;
  // 0 means no signed-in user; UserID then keeps its default.
  if (const std::uint64_t id = api::CurrentUserID(c); id != 0) ctx.UserID = id;
  if (const auto* name = c.GetAs<std::string>(api::kAuthUsername)) ctx.Username = *name;
  ctx.IP = api::ClientIP(c);
  ctx.UserAgent = c.Header("User-Agent");
  ctx.Path = c.Path();
  ctx.Method = c.Method();
  return ctx;
}

}  // namespace corvessa::controller
