#pragma once
// Handlers of projects: the caller's own, or any user's for an administrator.
#include <cstdint>
#include <memory>
#include <string>

#include "controller/base.hpp"
#include "http/context.hpp"

namespace corvessa::service {
class ProjectService;
}  // namespace corvessa::service

namespace corvessa::controller {

struct createProjectReq {
  std::string Name;
  std::string Description;
  std::int64_t StorageLimit = 0;  // bytes; 0 or less: the default quota
  static const api::BodyFields<createProjectReq>& Fields();
};

// Every member optional: empty or 0 leaves the stored value.
struct updateProjectReq {
  std::string Name;
  std::string Description;
  std::int64_t StorageLimit = 0;
  static const api::BodyFields<updateProjectReq>& Fields();
};

struct ProjectController : Base {
  ProjectController(service::Services* s, std::shared_ptr<service::ProjectService> p)
      : Base{s}, projects(std::move(p)) {}

  // POST /api/v1/projects
  void Create(http::Context& c);
  // GET /api/v1/projects?page=&page_size=&keyword=&all=
  void List(http::Context& c);
  // GET /api/v1/projects/:id
  void Get(http::Context& c);
  // PUT /api/v1/projects/:id
  void Update(http::Context& c);
  // DELETE /api/v1/projects/:id
  void Delete(http::Context& c);

  std::shared_ptr<service::ProjectService> projects;
};

}  // namespace corvessa::controller
