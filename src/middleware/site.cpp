#include "middleware/site.hpp"

#include <string>

#include "middleware/auth.hpp"
#include "service/admin.hpp"
#include "utils/response.hpp"

namespace corvessa {

http::Handler SiteStatus(AdminService& admin) {
  return [&admin](http::Context& c) {
    if (admin.IsSiteEnabled() || IsAdmin(c)) {
      c.Next();
      return;
    }
    const std::string text = admin.SiteStatus().MaintenanceMsg;
    Fail(c, 503, 503, text.empty() ? "系统维护中，请稍后再访问" : text);
    c.Abort();
  };
}

}  // namespace corvessa
