#pragma once
// What every controller shares: the service container and the operation-log context of a request.
// Handlers read their input through api/bind.hpp and api/request.hpp and answer through api/answer.hpp.
#include "api/bind.hpp"
#include "http/context.hpp"

namespace corvessa::service {
class Services;
struct OpLogContext;
}  // namespace corvessa::service

namespace corvessa::controller {

struct Base {
  service::Services* svc = nullptr;

  // Who is making this request and from where, for the operation log: the authenticated user (none
  // when the request carries no authentication), the client address, the user agent, the path without
  // its query and the method.
  service::OpLogContext opCtx(const http::Context& c) const;
};

}  // namespace corvessa::controller
