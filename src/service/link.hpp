#pragma once
// The share links a user has handed out: listed for the console, and revoked before they run out.
#include <cstdint>
#include <memory>

#include "model/records.hpp"
#include "repository/file.hpp"
#include "utils/error.hpp"

namespace corvessa::service {

class LinkService {
 public:
  explicit LinkService(std::shared_ptr<repository::TempLinkRepo> tempLinkRepo);

  // The caller's links with their files, newest first; every user's when an administrator asks for all.
  Result<repository::Page<repository::LinkedFile>> List(std::uint64_t userID, bool isAdmin, bool all,
                                                        std::int64_t page, std::int64_t pageSize);

  // Removes one of the caller's links (any link for an administrator), so that it opens no more.
  // Someone else's link or none at all: ErrNotFound.
  Result<TempLink> Revoke(std::uint64_t userID, bool isAdmin, std::uint64_t id);

 private:
  std::shared_ptr<repository::TempLinkRepo> tempLinkRepo;
};

}  // namespace corvessa::service
