#include "middleware/cors.hpp"

#include <string>

namespace corvessa::middleware {

http::Handler CORS() {
  return [](http::Context& c) {
    if (const std::string_view origin = c.Header("Origin"); !origin.empty()) {
      // The answer echoes this origin: a cache must not hand it to a page of another origin.
      c.AddHeader("Vary", "Origin");
      c.SetHeader("Access-Control-Allow-Origin", std::string(origin));
      c.SetHeader("Access-Control-Allow-Credentials", "true");
      c.SetHeader("Access-Control-Allow-Headers",
                  "Origin, Content-Type, Accept, Authorization, X-Access-Key, X-Timestamp, X-Nonce, X-Signature, "
                  "X-Request-Id, X-Link-Password");
      // Without these a script reads null for the headers that name a download, a range and the request.
      c.SetHeader("Access-Control-Expose-Headers",
                  "Content-Disposition, Content-Range, Content-Length, ETag, X-Request-Id");
      c.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS, PATCH");
      c.SetHeader("Access-Control-Max-Age", "86400");
    }
    if (c.Method() == "OPTIONS") {
      c.Data(204, "", "");
      c.Abort();
      return;
    }
    c.Next();
  };
}

}  // namespace corvessa::middleware
