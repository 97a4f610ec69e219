/*
 * Asks for the site switch first and for the caller's role only when it is off; an empty
 * maintenance text falls back to a built-in message.
 */
#include "middleware/site.hpp"

#include <string>

#include "api/answer.hpp"
#include "api/caller.hpp"
#include "service/admin.hpp"

namespace corvessa::middleware {

http::Handler SiteStatus(service::AdminService& admin) {
  return [&admin](http::Context& c) {
    if (admin.IsSiteEnabled() || api::IsAdmin(c)) {
      c.Next();
      return;
    }
    const std::string text = admin.SiteStatus().MaintenanceMsg;
    api::Fail(c, As(ErrorKind::Unavailable, text.empty() ? "系统维护中，请稍后再访问" : text));
  };
}

}  // namespace corvessa::middleware
