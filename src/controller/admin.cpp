#include "controller/admin.hpp"

#include "service/admin.hpp"
#include "service/services.hpp"
#include "utils/response.hpp"

namespace corvessa {

void AdminController::SiteStatus(http::Context& c) { OK(c, ToJSON(svc->Admin->SiteStatus())); }

}  // namespace corvessa
