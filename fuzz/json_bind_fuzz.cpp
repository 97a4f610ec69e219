// JSON request bodies bound into the records the handlers read: any body binds or is refused with an
// answer, never half of each.
#include <cstdint>
#include <map>
#include <string>

#include "api/bind.hpp"
#include "controller/auth.hpp"
#include "controller/project.hpp"
#include "controller/webhook.hpp"
#include "http/context.hpp"

using namespace corvessa;

namespace {

std::unique_ptr<http::Context> WithBody(std::string_view body) {
  http::Request req;
  req.method = "POST";
  req.body = std::make_unique<http::StringBodyReader>(std::string(body));
  return std::make_unique<http::Context>(std::move(req));
}

template <class R>
void Bind(std::string_view body) {
  auto c = WithBody(body);
  R target{};
  const bool ok = api::bindJSON(*c, target);
  // A refusal answers the client; a success leaves the answer to the handler.
  if (ok == c->Written()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: Bind<controller::registerReq>(body); break;
    case 1: Bind<controller::createProjectReq>(body); break;
    case 2: Bind<controller::createWebhookReq>(body); break;
    case 3: Bind<controller::updateWebhookReq>(body); break;
    default: Bind<std::map<std::string, std::string>>(body); break;
  }
  return 0;
}
