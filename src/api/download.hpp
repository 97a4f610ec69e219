#pragma once
// A download as every door sends it: the one place that decides, as the content is about to leave,
// whether the fetch counts as a download of its own.
#include <functional>

#include "http/context.hpp"
#include "http/static.hpp"
#include "service/file.hpp"
#include "utils/error.hpp"

namespace corvessa::api {

// The door's words for a download refused at the last moment (a share link used up meanwhile).
using DownloadRefused = std::function<void(http::Context&, const Error&)>;

// The gate of a download of `opened` (which must outlive the answer's start): counts the fetch once it is
// known to carry content, with `counted` (an operation-log entry, say) in the same write when it is a
// download of its own. A refusal is answered by `refused`, and nothing of the content is sent.
http::ContentGate DownloadGate(service::FileService& files, const service::OpenedFile& opened,
                               DownloadRefused refused, std::function<void()> counted = {});

}  // namespace corvessa::api
