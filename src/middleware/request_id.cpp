/*
 * Sets the response header and the context value before the chain runs, so later handlers and the
 * access log find them.
 */
#include "middleware/request_id.hpp"

#include <string>

#include "utils/security.hpp"

namespace corvessa::middleware {

http::Handler RequestID() {
  return [](http::Context& c) {
    std::string id(c.Header(kRequestIDHeader));
    if (id.empty()) id = RandomKey(8);
    c.SetHeader(kRequestIDHeader, id);
    c.Set(std::string(kRequestIDKey), std::move(id));
    c.Next();
  };
}

}  // namespace corvessa::middleware
