#pragma once
// Tests reach the records and contents underneath the services directly, to set up a state or look at
// what a request left behind; the server's own doors cannot.
#include "service/services.hpp"

namespace corvessa::service {

struct ServicesAccess {
  static Services::Stores& Of(Services& s) { return s.stores; }
};

}  // namespace corvessa::service

namespace corvessa::testutil {

inline service::Services::Stores& Stores(service::Services& s) { return service::ServicesAccess::Of(s); }

}  // namespace corvessa::testutil
