#pragma once
// The S3 door: S3 clients reach the caller's own projects as buckets and their files as objects, signing
// with the access and secret key of an API key (signature version 4). Every request is translated into
// calls of the same services the JSON API uses, so quotas, deduplication, the recycle bin, webhooks and
// logs follow the same rules; failures go back as S3's XML errors.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/context.hpp"
#include "service/services.hpp"

namespace corvessa::s3 {

// What the door shares with the guards of the JSON API, handed over by whoever builds both.
struct Gates {
  // Whether the user may make one more request now (the per-user rate limit); null: no limit.
  std::function<bool(std::uint64_t userID)> allow;
};

class Door {
 public:
  Door(service::Services& svc, std::string region, Gates gates);
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  // Answers any request that reaches the S3 listener.
  void Serve(http::Context& c);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvessa::s3
