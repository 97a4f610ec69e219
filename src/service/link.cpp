#include "service/link.hpp"

#include <utility>

#include "apperr/apperr.hpp"

namespace corvessa::service {

LinkService::LinkService(std::shared_ptr<repository::TempLinkRepo> links) : tempLinkRepo(std::move(links)) {}

Result<repository::Page<repository::LinkedFile>> LinkService::List(std::uint64_t userID, bool isAdmin, bool all,
                                                                   std::int64_t page, std::int64_t pageSize) {
  auto links = tempLinkRepo->List(isAdmin && all ? 0 : userID, page, pageSize);
  // Only the hash is stored; whether there is one is what callers may know.
  if (links)
    for (auto& entry : links->list) entry.link.HasPwd = !entry.link.Password.empty();
  return links;
}

Result<TempLink> LinkService::Revoke(std::uint64_t userID, bool isAdmin, std::uint64_t id) {
  auto link = tempLinkRepo->FindByID(id);
  // Someone else's link is answered like a missing one: its existence is not the caller's business.
  if (!link || (!isAdmin && link->UserID != userID)) return Err(apperr::ErrNotFound);
  auto removed = tempLinkRepo->Delete(id);
  if (!removed) return Err(removed.error());
  if (!*removed) return Err(apperr::ErrNotFound);
  return link;
}

}  // namespace corvessa::service
