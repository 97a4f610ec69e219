// The authentication guard over any Authorization, X-Access-Key, X-Timestamp, X-Nonce and X-Signature
// headers, against a database holding one user with one key pair: nothing the fuzzer makes up may pass
// for a signed request or a token.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz.hpp"
#include "http/context.hpp"
#include "middleware/auth.hpp"
#include "repository/migrate.hpp"
#include "repository/seed.hpp"
#include "service/auth.hpp"
#include "service/services.hpp"
#include "utils/time.hpp"

using namespace corvessa;

namespace {

struct World {
  config::Config cfg;
  AppLogger log{LogLevel::Fatal, nullptr, nullptr};
  TokenSigner tokens;
  std::unique_ptr<service::Services> services;
  std::string accessKey;
};

std::string& Folder() {
  static std::string dir;
  return dir;
}

World*& Current() {
  static World* world = nullptr;
  return world;
}

World* Build() {
  auto* w = new World;
  Current() = w;
  char dir[] = "/tmp/crv-fuzz-auth-XXXXXX";
  if (mkdtemp(dir) == nullptr) return nullptr;
  Folder() = dir;
  std::atexit([] { std::filesystem::remove_all(Folder()); });
  auto db = repository::Database::Open(std::string(dir) + "/data.db");
  if (!db || !repository::AutoMigrate(**db) || !repository::SeedData(**db)) return nullptr;
  w->tokens.InitJWT("fuzz-secret", "24h");
  w->services = service::NewServices(w->cfg, *db, w->log, w->tokens);
  model::User u;
  u.Username = "fuzz";
  u.Email = "fuzz@example.com";
  u.PasswordHash.assign(1, 'x');  // never matches a password: the key pair is what signs
  u.RoleID = 3;
  u.Status = 1;
  if (!repository::UserRepo(*db).Create(u)) return nullptr;
  auto key = w->services->Auth->CreateAPIKey(u.ID, "fuzz");
  if (!key) return nullptr;
  w->accessKey = key->key.AccessKey;
  return w;
}

}  // namespace

// The services' threads (the writer, the system log) stop before the process tears down what they use.
extern "C" void CorvessaFuzzTeardown() {
  delete Current();
  Current() = nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = Build();
  if (world == nullptr) __builtin_trap();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Lines: Authorization, X-Access-Key ("=" for the real one), X-Timestamp ("=" for now), X-Nonce,
  // X-Signature, the path.
  http::Request req;
  req.method = "GET";
  auto header = [&](const char* name, std::string value) {
    if (!value.empty()) req.headers.push_back({name, std::move(value)});
  };
  header("Authorization", std::string(fuzz::Take(in)));
  std::string key(fuzz::Take(in));
  header("X-Access-Key", key == "=" ? world->accessKey : key);
  std::string stamp(fuzz::Take(in));
  header("X-Timestamp", stamp == "=" ? std::to_string(Now().sec) : stamp);
  header("X-Nonce", std::string(fuzz::Take(in)));
  header("X-Signature", std::string(fuzz::Take(in)));
  req.path.push_back('/');
  req.path.append(fuzz::Take(in));
  req.target = req.path;
  http::Context c(std::move(req));
  auto guard = middleware::Auth(*world->services->Auth);
  guard(c);
  // Only a refusal may come out of made-up credentials.
  if (!c.IsAborted() || c.Status() != 401) __builtin_trap();
  return 0;
}
