/*
 * Turns the admin service's site status into a JSON success answer, with no failure branch of its
 * own.
 */
#include "controller/admin.hpp"

#include "api/answer.hpp"
#include "service/admin.hpp"
#include "service/services.hpp"

namespace corvessa::controller {
using namespace corvessa::service;
using namespace corvessa::api;

void AdminController::SiteStatus(http::Context& c) { OK(c, ToJSON(svc->Admin->SiteStatus())); }

}  // namespace corvessa::controller
