#pragma once
// Handlers of the caller's files.
#include <memory>

#include "controller/base.hpp"
#include "http/context.hpp"

namespace corvessa::service {
class FileService;
}  // namespace corvessa::service

namespace corvessa::controller {

struct FileController : Base {
  FileController(service::Services* s, std::shared_ptr<service::FileService> f) : Base{s}, files(std::move(f)) {}

  // POST /api/v1/files/upload: a multipart form with the part "file" and the fields "project_id", "path"
  // and "visibility". The body is read here, after the guards, and streamed once into a staged file.
  void Upload(http::Context& c);

  void List(http::Context& c);
  void GetInfo(http::Context& c);
  void Download(http::Context& c);
  void Delete(http::Context& c);
  void Restore(http::Context& c);
  void CreateTempLink(http::Context& c);
  // GET /api/v1/files/temp/:token: public, no guards.
  void TempAccess(http::Context& c);

  std::shared_ptr<service::FileService> files;
};

}  // namespace corvessa::controller
