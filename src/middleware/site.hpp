#pragma once
// The maintenance guard: while the site is switched off only administrators get through; everyone else
// is answered 503 with the maintenance text.
#include "http/context.hpp"

namespace corvessa::service {
class AdminService;
}  // namespace corvessa::service

namespace corvessa::middleware {

http::Handler SiteStatus(service::AdminService& admin);

}  // namespace corvessa::middleware
