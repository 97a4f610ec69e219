#pragma once
// What the application owns and hands to its services (the application log and the token signer), for
// tests that build services without starting a server.
#include "utils/logger.hpp"
#include "utils/token.hpp"

namespace corvessa::testutil {

struct AppParts {
  AppParts() { tokens.InitJWT("test-secret", "24h"); }

  AppLogger log{LogLevel::Info, {}, nullptr};  // writes nowhere
  TokenSigner tokens;
};

}  // namespace corvessa::testutil
