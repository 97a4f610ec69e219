/*
 * Builds the callback that starts a download once its byte range is planned, and stops the answer
 * when that start is refused.
 */
#include "api/download.hpp"

#include <utility>

#include "api/request.hpp"

namespace corvessa::api {

http::ContentGate DownloadGate(service::FileService& files, const service::OpenedFile& opened,
                               DownloadRefused refused, std::function<void()> counted) {
  // files is held by reference as well, so it must outlive the gate.
  return [&files, &opened, refused = std::move(refused), counted = std::move(counted)](
             http::Context& c, const http::ContentPlan& plan) {
    auto started = files.StartDownload(opened, ClientIP(c), plan.firstByte, plan.length, counted);
    if (!started) {
      refused(c, started.error());
      return false;
    }
    return true;
  };
}

}  // namespace corvessa::api
