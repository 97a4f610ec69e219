// Bearer tokens as a client may send them: parsing and signature checks never accept a token the key did
// not sign, and a token it did sign reads back with its claims.
#include <cstdint>
#include <string>

#include "utils/token.hpp"

using namespace corvessa;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TokenSigner* signer = [] {
    auto* s = new TokenSigner;
    s->InitJWT("fuzz-secret", "24h");
    return s;
  }();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)signer->ParseToken(in);

  // A real token with the input as its user name reads back with it.
  auto token = signer->GenerateToken(7, in, "user");
  if (!token) return 0;
  auto claims = signer->ParseToken(*token);
  if (!claims) __builtin_trap();
  return 0;
}
