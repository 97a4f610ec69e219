// Temporary links: a token that lets anyone fetch one file for a while, optionally a limited number of
// times and only with a password.
#include <algorithm>
#include <utility>

#include "apperr/apperr.hpp"
#include "service/file.hpp"
#include "utils/security.hpp"
#include "utils/time.hpp"

namespace corvessa::service {
using namespace corvessa::repository;
namespace {

// The validity when neither the request nor the setting gives one: an hour.
constexpr std::int64_t kDefaultLinkAge = 3600;
// No link lives longer than seven days, whatever the request or the setting says.
constexpr std::int64_t kMaxLinkAge = 604800;
// 48 hexadecimal digits: 24 random bytes.
constexpr std::size_t kTokenLength = 48;

}  // namespace

Result<TempLink> FileService::CreateTempLink(std::uint64_t userID, std::uint64_t fileID, bool isAdmin,
                                             const std::string& password, std::int64_t maxCount,
                                             std::int64_t expiresIn) {
  auto file = GetInfo(userID, fileID, isAdmin);
  if (!file) return Err(file.error());
  if (file->Status != kFileActive) return Err(apperr::ErrFileDeleted);
  if (expiresIn <= 0) expiresIn = settingInt("temp_link_max_age", kDefaultLinkAge);

  TempLink link;
  link.FileID = fileID;
  link.UserID = userID;
  link.Token = RandomKey(kTokenLength);
  link.MaxCount = maxCount;
  const Time now = Now();
  link.ExpiresAt = InLocalZone(now.sec + std::min(expiresIn, kMaxLinkAge), now.nsec);
  if (!password.empty()) {
    auto hash = HashPassword(password);
    if (!hash) return Err(hash.error());
    link.Password = std::move(*hash);
  }
  if (auto st = tempLinkRepo->Create(link); !st) return Err(st.error());
  link.HasPwd = !password.empty();
  return link;
}

Result<OpenedFile> FileService::ResolveTempLink(const std::string& token, const std::string& password,
                                                const std::string& clientIP, bool continuing) {
  auto link = tempLinkRepo->FindByToken(token);
  if (!link) return Err(apperr::ErrLinkExpired);
  // Still valid at the very instant of expiry.
  if (Now() > link->ExpiresAt) return Err(apperr::ErrLinkExpired);
  if (link->MaxCount > 0 && link->UsedCount >= link->MaxCount &&
      !(continuing && recent.Find({true, link->ID, clientIP})))
    return Err(apperr::ErrLinkExpired);
  // A disabled user's links end with the rest of the user's access (and one that cannot be checked
  // does not open).
  if (auto owner = userRepo->FindByID(link->UserID); !owner || owner->Status != 1) return Err(apperr::ErrLinkExpired);
  if (!link->Password.empty()) {
    auto matches = VerifyPassword(link->Password, password);
    if (!matches) return Err(matches.error());
    if (!*matches) return Err(apperr::ErrLinkPassword);
  }

  auto file = fileRepo->FindByID(link->FileID);
  if (!file || file->Status != kFileActive) return Err(apperr::ErrNotFound);
  auto content = openBlob(*file);
  if (!content) return Err(std::string(kReadFailed));
  return OpenedFile{std::move(*file), std::move(*content), link->ID};
}

}  // namespace corvessa::service
