#pragma once
// Handlers of registration and login (public) and of the caller's own API key pairs.
#include <string>

#include "controller/base.hpp"
#include "http/context.hpp"

namespace corvessa::controller {

struct registerReq {
  std::string Username;
  std::string Email;
  std::string Password;
  static const api::BodyFields<registerReq>& Fields();
};

struct loginReq {
  std::string Account;  // a username or an e-mail address
  std::string Password;
  static const api::BodyFields<loginReq>& Fields();
};

struct createAPIKeyReq {
  std::string Name;
  static const api::BodyFields<createAPIKeyReq>& Fields();
};

struct AuthController : Base {
  explicit AuthController(service::Services* s) : Base{s} {}

  // POST /api/v1/auth/register
  void Register(http::Context& c);
  // POST /api/v1/auth/login
  void Login(http::Context& c);
  // POST /api/v1/auth/apikeys
  void CreateAPIKey(http::Context& c);
  // GET /api/v1/auth/apikeys
  void ListAPIKeys(http::Context& c);
  // DELETE /api/v1/auth/apikeys/:id
  void DeleteAPIKey(http::Context& c);
};

}  // namespace corvessa::controller
