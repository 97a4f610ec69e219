#include "controller/file.hpp"

#include "http/engine.hpp"

namespace corvessa {

// Placeholders until these handlers are written: the routes answer 404 meanwhile.
void FileController::List(http::Context& c) { http::NotFoundText(c); }
void FileController::GetInfo(http::Context& c) { http::NotFoundText(c); }
void FileController::Download(http::Context& c) { http::NotFoundText(c); }
void FileController::Delete(http::Context& c) { http::NotFoundText(c); }
void FileController::Restore(http::Context& c) { http::NotFoundText(c); }
void FileController::CreateTempLink(http::Context& c) { http::NotFoundText(c); }
void FileController::TempAccess(http::Context& c) { http::NotFoundText(c); }

}  // namespace corvessa
