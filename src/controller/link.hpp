#pragma once
// Handlers of the caller's share links: the list the console shows, and revoking one.
#include "controller/base.hpp"
#include "http/context.hpp"

namespace corvessa::controller {

struct LinkController : Base {
  explicit LinkController(service::Services* s) : Base{s} {}

  // GET /api/v1/links: the caller's links, paged, newest first; "all=true" lists every user's links for
  // an administrator and is ignored for anyone else.
  void List(http::Context& c);
  // DELETE /api/v1/links/:id: the owner's or an administrator's; the link then opens no more.
  void Revoke(http::Context& c);
};

}  // namespace corvessa::controller
