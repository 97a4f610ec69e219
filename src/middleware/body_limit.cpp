/*
 * Sets the cap on the context before looking at the announced length, so a body of unannounced
 * length still meets it when read.
 */
#include "middleware/body_limit.hpp"

#include "api/answer.hpp"

namespace corvessa::middleware {

http::Handler BodyLimit(std::uint64_t max) {
  return [max](http::Context& c) {
    c.LimitBody(max);
    if (max > 0 && c.HasBody()) {
      if (const auto len = c.BodyLength(); len && *len > max) {
        c.CloseAfter();
        api::Fail(c, http::ErrBodyTooLarge);
        c.Abort();
        return;
      }
    }
    c.Next();
  };
}

}  // namespace corvessa::middleware
