/*
 * Takes one content as numbered parts, keeps them as blobs with database records and a share of
 * the storage counters, and joins the chosen ones into a single file. Complete looks the upload up
 * and hands it to join; when the upload is gone, repeated answers from the record of the earlier
 * completion. Blobs are stored before the write that records them and removed only after the write
 * that drops them, so a write that is undone still finds its blobs. Abort serves the clean-up by
 * project, user, missing project and age, while DropAllOf works inside its caller's write.
 */
#include "service/multipart.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <map>

#include "apperr/apperr.hpp"
#include "utils/security.hpp"
#include "utils/text.hpp"

namespace corvessa::service {
using namespace corvessa::repository;

// Each of these constants hands over its own address, so a copy that travels through Err still
// tells which refusal it is, whatever its text. Complete depends on this when it tests for
// ErrNoSuchUpload.
const Error ErrNoSuchUpload{ErrorKind::Business, "no such upload", &ErrNoSuchUpload};
const Error ErrPartOrder{ErrorKind::Business, "parts not in ascending order", &ErrPartOrder};
const Error ErrPartMissing{ErrorKind::Business, "part not found or entity tag differs", &ErrPartMissing};
const Error ErrPartTooSmall{ErrorKind::Business, "part smaller than the minimum", &ErrPartTooSmall};
const Error ErrPartNumber{ErrorKind::Business, "part number out of range", &ErrPartNumber};
const Error ErrNoSuchPart{ErrorKind::Business, "the object has no part of that number", &ErrNoSuchPart};

MultipartService::MultipartService(std::shared_ptr<MultipartRepo> r, std::shared_ptr<FileService> f,
                                   std::shared_ptr<ProjectRepo> p, std::shared_ptr<UserRepo> u,
                                   std::shared_ptr<BlobStore> b, Clock c)
    : repo(std::move(r)),
      files(std::move(f)),
      projects(std::move(p)),
      users(std::move(u)),
      blobs(std::move(b)),
      clock(std::move(c)) {}

namespace {

// Gives back the room the parts held in the counters of their project and owner.
void ReleaseParts(ProjectRepo& projects, UserRepo& users, const MultipartUpload& upload,
                  const std::vector<MultipartPart>& parts) {
  // Callers pass the parts their own delete returned, within the same write, so the room is given
  // back once. Parts of 5 and 3 bytes change both counters by -8.
  std::int64_t bytes = 0;
  for (const MultipartPart& p : parts) bytes += p.Size;
  if (bytes == 0) return;
  (void)projects.UpdateStorageUsed(upload.ProjectID, -bytes);
  (void)users.UpdateStorageUsed(upload.UserID, -bytes);
}

// What tells one list of parts from another: their numbers and entity tags, as the parts' records hold
// the tags (unquoted, lower case), hashed.
std::string DigestOfChosen(const std::vector<MultipartService::ChosenPart>& chosen) {
  std::string text;
  for (const auto& p : chosen) text += std::to_string(p.number) + ":" + AsciiLower(Unquoted(p.etag)) + "\n";
  return ToHex(SHA256Bytes(text));
}

// Sizes of 5242880 and 100 become "5242880,100". Only the position survives, not the client's
// number: a file completed from parts 2 and 7 is later read as parts 1 and 2.
std::string JoinSizes(const std::vector<const MultipartPart*>& parts) {
  std::string text;
  for (const MultipartPart* p : parts) {
    if (!text.empty()) text += ',';
    text += std::to_string(p->Size);
  }
  return text;
}

// The sizes JoinSizes wrote; nullopt for a damaged record.
std::optional<std::vector<std::int64_t>> SplitSizes(std::string_view text) {
  std::vector<std::int64_t> sizes;
  while (!text.empty()) {
    // Without a comma the item is the whole rest, and the text is emptied below, which ends the
    // loop.
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    std::int64_t size = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), size);
    // from_chars stops at the first character that is no digit without reporting an error, so the
    // end is compared too: "12x" is refused. A negative size parses well but would turn into a
    // huge unsigned offset in PartOf.
    if (ec != std::errc{} || end != item.data() + item.size() || size < 0) return std::nullopt;
    sizes.push_back(size);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return sizes;
}

}  // namespace

Result<MultipartUpload> MultipartService::Create(std::uint64_t userID, std::uint64_t projectID,
                                                 const std::string& key, const std::string& contentType,
                                                 const std::string& objectMeta) {
  // No room is charged yet, as no bytes have arrived. Type and metadata wait in the record until
  // join passes them to the staged content and to metaFor.
  MultipartUpload upload;
  upload.UploadID = RandomHex(16);
  upload.UserID = userID;
  upload.ProjectID = projectID;
  upload.ObjectKey = key;
  upload.ContentType = contentType;
  upload.ObjectMeta = objectMeta;
  if (auto st = repo->Create(upload); !st) return Err(st.error());
  return upload;
}

Result<MultipartUpload> MultipartService::Find(std::uint64_t userID, std::uint64_t projectID, std::string_view key,
                                               const std::string& uploadID) {
  auto upload = repo->FindByUploadID(uploadID);
  // Only a missing record becomes ErrNoSuchUpload. Other errors pass unchanged, or Complete would
  // take a failed lookup for an upload that is already finished.
  if (!upload) return Err(upload.error().IsNotFound() ? ErrNoSuchUpload : upload.error());
  // A mismatch is answered like a missing upload, so the caller does not learn that the id exists
  // elsewhere.
  if (upload->ProjectID != projectID || upload->UserID != userID || upload->ObjectKey != key)
    return Err(ErrNoSuchUpload);
  return upload;
}

Result<MultipartPart> MultipartService::PutPart(const MultipartUpload& upload, std::int64_t number,
                                                StagedUpload& content) {
  // Size and MD5 are read below and go into the record, so the content has to be complete by now.
  if (!content.Finished()) return Err("part content incomplete");
  if (number < 1 || number > kMaxParts) return Err(ErrPartNumber);
  const std::int64_t limit = files->MaxFileSize();
  // This looks at the part alone, before a blob is stored; the sum of the upload's parts is
  // checked inside the write.
  if (content.Size() > limit) return Err(apperr::ErrFileTooLarge);
  MultipartPart part;
  part.UploadRef = upload.ID;
  part.PartNumber = number;
  part.Size = content.Size();
  part.MD5 = content.MD5();
  // A name of its own for each attempt: a part sent again must not overwrite the one a completion may be
  // reading.
  part.StoredPath = "multipart/" + upload.UploadID + "-" + std::to_string(number) + "-" + RandomHex(4);
  // The blob comes first, so that a committed record has its content in place.
  if (auto st = blobs->Put(part.StoredPath, content.TempPath()); !st) return Err(st.error());
  // The record, the upload's total and the room in both counters are one write: a part that does not fit
  // leaves nothing behind, and parallel parts cannot both take the last free bytes.
  auto replaced = repo->DB->Atomically([&]() -> Result<std::optional<MultipartPart>> {
    // Gives the record this part replaces, or an empty optional when the number is new. The total
    // is asked for afterwards so that it takes the new part into account.
    auto old = repo->PutPart(part);
    if (!old) return Err(old.error().IsNotFound() ? ErrNoSuchUpload : old.error());
    auto total = repo->TotalSize(upload.ID);
    if (!total) return Err(total.error());
    if (*total > limit) return Err(apperr::ErrFileTooLarge);
    // Only the difference is charged: replacing 8 bytes by 10 adds 2, replacing 8 by 5 gives 3
    // back, and a new number is charged in full. An equal size touches neither counter.
    const std::int64_t delta = part.Size - (*old ? (*old)->Size : 0);
    if (delta > 0) {
      auto projectRoom = projects->AddStorageWithinLimit(upload.ProjectID, delta);
      if (!projectRoom) return Err(projectRoom.error());
      if (!*projectRoom) return Err(apperr::ErrQuotaExceeded);
      auto userRoom = users->AddStorageWithinLimit(upload.UserID, delta);
      if (!userRoom) return Err(userRoom.error());
      // The error ends the whole write, so the project's share added just above is undone as well.
      if (!*userRoom) return Err(apperr::ErrQuotaExceeded);
    } else if (delta < 0) {
      (void)projects->UpdateStorageUsed(upload.ProjectID, delta);
      (void)users->UpdateStorageUsed(upload.UserID, delta);
    }
    return std::move(*old);
  });
  if (!replaced) {
    (void)blobs->Remove(part.StoredPath);
    // The new blob was removed because no record names it; the part it was to replace stays valid.
    return Err(replaced.error());
  }
  // The replaced blob goes only after the commit, since an undone write would bring back the
  // record that names it.
  if (*replaced) (void)blobs->Remove((*replaced)->StoredPath);
  return part;
}

Result<std::vector<MultipartPart>> MultipartService::Parts(const MultipartUpload& upload, std::int64_t afterNumber,
                                                           std::int64_t limit) {
  return repo->Parts(upload.ID, afterNumber, limit);
}

Result<std::vector<MultipartUpload>> MultipartService::List(std::uint64_t projectID, const std::string& prefix,
                                                            const std::string& afterKey,
                                                            const std::string& afterUploadID, std::int64_t limit) {
  return repo->ListByProject(projectID, prefix, afterKey, afterUploadID, limit);
}

Result<MultipartService::Completed> MultipartService::Complete(
    std::uint64_t userID, std::uint64_t projectID, std::string_view key, const std::string& uploadID,
    const std::vector<ChosenPart>& chosen, UploadForm form, const MetaFor& metaFor,
    const std::function<void(const File&)>& alongside) {
  auto upload = Find(userID, projectID, key, uploadID);
  if (!upload) {
    // A missing upload may be one completed earlier, so the completion record is asked before the
    // client is refused.
    if (upload.error().Is(ErrNoSuchUpload)) return repeated(userID, projectID, key, uploadID, chosen);
    return Err(upload.error());
  }
  auto done = join(userID, *upload, chosen, std::move(form), metaFor, alongside);
  // A completion running beside this one took the upload first: this one is a repeat of it.
  if (!done && done.error().Is(ErrNoSuchUpload)) return repeated(userID, projectID, key, uploadID, chosen);
  return done;
}

Result<MultipartService::Completed> MultipartService::repeated(std::uint64_t userID, std::uint64_t projectID,
                                                               std::string_view key, const std::string& uploadID,
                                                               const std::vector<ChosenPart>& chosen) {
  auto record = repo->FindCompletion(uploadID);
  if (!record) return Err(record.error().IsNotFound() ? ErrNoSuchUpload : record.error());
  if (record->UserID != userID || record->ProjectID != projectID || record->ObjectKey != key)
    return Err(ErrNoSuchUpload);
  // Other parts than those it was completed from: the parts named are no longer there to join.
  if (record->PartsDigest != DigestOfChosen(chosen)) return Err(ErrPartMissing);
  // The flag tells the caller that nothing was stored this time; metaFor and alongside are not
  // called on this path.
  return Completed{record->ETag, true};
}

Result<MultipartService::Completed> MultipartService::join(std::uint64_t userID, const MultipartUpload& upload,
                                                           const std::vector<ChosenPart>& chosen, UploadForm form,
                                                           const MetaFor& metaFor,
                                                           const std::function<void(const File&)>& alongside) {
  auto stored = repo->Parts(upload.ID);
  if (!stored) return Err(stored.error());
  // The map and the list of parts hold pointers into the stored vector, which must stay unchanged
  // until the sizes have been joined.
  std::map<std::int64_t, const MultipartPart*> byNumber;
  for (const MultipartPart& p : *stored) byNumber[p.PartNumber] = &p;

  // Every part named is checked before anything is read.
  std::vector<const MultipartPart*> parts;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    // Strictly ascending also refuses duplicates: 1, 3, 3 fails at the third entry, while gaps as
    // in 1, 3, 7 are fine.
    if (i > 0 && chosen[i].number <= chosen[i - 1].number) return Err(ErrPartOrder);
    const auto it = byNumber.find(chosen[i].number);
    if (it == byNumber.end() || AsciiLower(Unquoted(chosen[i].etag)) != it->second->MD5) return Err(ErrPartMissing);
    parts.push_back(it->second);
  }
  // Written as i + 1 < size because size - 1 would wrap around for an empty list. The last part is
  // exempt from the minimum.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i]->Size < kMinPartSize) return Err(ErrPartTooSmall);

  // One content made of the parts in order, hashed as it is written; the entity tag is the MD5 of the
  // parts' MD5s.
  const std::int64_t limit = files->MaxFileSize();
  auto staged = StagedUpload::Create(std::string(BaseName(upload.ObjectKey)), upload.ContentType, limit);
  if (!staged) return Err(staged.error());
  std::string digests;
  std::int64_t total = 0;
  for (const MultipartPart* p : parts) {
    total += p->Size;
    // Checked before the part is opened, so a part that would pass the limit is not copied.
    if (total > limit) return Err(apperr::ErrFileTooLarge);
    auto reader = blobs->Open(p->StoredPath);
    if (!reader) return StorageErr("a part of the upload cannot be read: " + reader.error().What());
    auto copied = CopyContent(**reader, 0, static_cast<std::uint64_t>(p->Size),
                              [&](std::string_view piece) { return (*staged)->Write(piece); });
    if (!copied) return Err(copied.error());
    // The tag is computed over the raw digest bytes, so the hexadecimal text is decoded first;
    // hashing the text itself would give another tag.
    const auto digest = FromHex(p->MD5);
    if (!digest) return Err("a part of the upload has no valid digest");
    digests += *digest;
  }
  if (auto st = (*staged)->Finish(); !st) return Err(st.error());
  unsigned char md5[EVP_MAX_MD_SIZE];
  unsigned int md5Len = 0;
  if (EVP_Digest(digests.data(), digests.size(), md5, &md5Len, EVP_md5(), nullptr) != 1)
    return Err("digest failed");
  Completed done;
  // Three parts give 32 hexadecimal digits followed by "-3". This is not the MD5 of the joined
  // content.
  done.etag = ToHex(std::string_view(reinterpret_cast<const char*>(md5), md5Len)) + "-" + std::to_string(parts.size());

  // The key comes from the upload's record, whatever the form held. The metadata has to wait until
  // here because metaFor needs the finished tag.
  form.ObjectKey = upload.ObjectKey;
  form.ObjectMeta = metaFor(upload.ObjectMeta, done.etag);
  // The parts give their room back in the write that charges the file, before its quota checks: the
  // bytes count once, and a failure keeps the parts with their room. The record of the completion is
  // written in that same write, so a repeat finds it as soon as the upload is gone.
  std::vector<MultipartPart> released;
  const auto release = [&]() -> Status {
    auto removed = repo->Delete(upload.ID);
    if (!removed) return Err(removed.error());
    // Another completion or an abort removed the upload first. The error stops this store, and
    // Complete then looks for a completion record.
    if (!removed->first) return Err(ErrNoSuchUpload);
    ReleaseParts(*projects, *users, upload, removed->second);
    // Moved out only after ReleaseParts has summed the sizes. The list comes from the delete
    // rather than from the chosen parts, so parts left out of the completion go too.
    released = std::move(removed->second);
    MultipartCompletion record;
    record.UploadID = upload.UploadID;
    record.UserID = userID;
    record.ProjectID = upload.ProjectID;
    record.ObjectKey = upload.ObjectKey;
    record.PartsDigest = DigestOfChosen(chosen);
    record.ETag = done.etag;
    record.CompletedAt = clock();
    return repo->RecordCompletion(record);
  };
  const std::string sizes = JoinSizes(parts);
  // Runs as the file is stored, because the sizes are recorded under the file's ID, which is not
  // known before.
  const auto withParts = [&](const File& stored) {
    ObjectParts kept;
    kept.FileID = stored.ID;
    kept.Sizes = sizes;
    // Without it the file reads as one part: a read of a single part is all it would cost.
    (void)repo->RecordObjectParts(kept);
    if (alongside) alongside(stored);
  };
  auto file = files->Upload(userID, upload.ProjectID, form, **staged, withParts, release);
  if (!file) return Err(file.error());
  // Reached only when the file is stored; on a failure the parts keep their blobs for another
  // attempt.
  for (const MultipartPart& p : released) (void)blobs->Remove(p.StoredPath);
  return done;
}

Result<MultipartService::PartSpan> MultipartService::PartOf(const File& file, std::int64_t number) {
  PartSpan span;
  // Starts as a file stored whole: part 1 is the entire content at offset 0. A completion record
  // of sizes replaces this.
  std::vector<std::int64_t> sizes{file.Size};
  auto kept = repo->ObjectPartsOf(file.ID);
  if (kept) {
    auto split = SplitSizes(kept->Sizes);
    if (!split) return Err("the part sizes of file #" + std::to_string(file.ID) + " are damaged");
    sizes = std::move(*split);
    span.fromParts = true;
  } else if (!kept.error().IsNotFound()) {
    return Err(kept.error());
  }
  // Must come before the indexing below, which relies on a number between 1 and the count.
  if (number < 1 || number > static_cast<std::int64_t>(sizes.size())) return Err(ErrNoSuchPart);
  // Adds up the sizes before the part: with sizes 5, 5 and 2, part 3 has offset 10 and length 2.
  for (std::int64_t i = 0; i + 1 < number; ++i) span.offset += static_cast<std::uint64_t>(sizes[i]);
  span.length = static_cast<std::uint64_t>(sizes[number - 1]);
  span.count = static_cast<std::int64_t>(sizes.size());
  return span;
}

void MultipartService::Abort(const MultipartUpload& upload) {
  auto removed = repo->DB->Atomically([&]() -> Result<std::vector<MultipartPart>> {
    auto gone = repo->Delete(upload.ID);
    if (!gone) return Err(gone.error());
    // Only the request that removed the upload gives its room back.
    if (!gone->first) return std::vector<MultipartPart>{};
    ReleaseParts(*projects, *users, upload, gone->second);
    return std::move(gone->second);
  });
  // When the write fails the blobs stay, as the records still name them, and a later Abort can try
  // again.
  if (!removed) return;
  for (const MultipartPart& p : *removed) (void)blobs->Remove(p.StoredPath);
}

void MultipartService::AbortAllOf(std::uint64_t projectID) {
  auto uploads = repo->ListAllOfProject(projectID);
  if (!uploads) return;
  // Each upload ends in a write of its own, unlike in DropAllOf, so one that fails does not hold
  // up the others.
  for (const MultipartUpload& u : *uploads) Abort(u);
}

Result<std::vector<std::string>> MultipartService::DropAllOf(std::uint64_t projectID) {
  // Opens no write itself; ProjectService::Delete calls it within its own. The paths are handed
  // back because that write may still be undone.
  auto removed = repo->DeleteAllOfProject(projectID);
  if (!removed) return Err(removed.error());
  std::vector<std::string> paths;
  for (const auto& [upload, parts] : *removed) {
    ReleaseParts(*projects, *users, upload, parts);
    for (const MultipartPart& p : parts) paths.push_back(p.StoredPath);
  }
  return paths;
}

void MultipartService::AbortAllOfUser(std::uint64_t userID) {
  auto uploads = repo->ListAllOfUser(userID);
  if (!uploads) return;
  for (const MultipartUpload& u : *uploads) Abort(u);
}

std::size_t MultipartService::AbortOrphans(bool repair) {
  auto uploads = repo->ListWithoutProject();
  if (!uploads) return 0;
  // Without repair the orphans are only counted. With it the result is still the number found, not
  // the number removed.
  if (repair)
    for (const MultipartUpload& u : *uploads) Abort(u);
  return uploads->size();
}

void MultipartService::RemoveStale() {
  Time before = clock();
  // Age counts from the beginning of the upload, so parts sent lately do not prolong it.
  before.sec -= kLifetimeSeconds;
  auto uploads = repo->ListBegunBefore(before);
  if (uploads)
    for (const MultipartUpload& u : *uploads) Abort(u);
  Time completedBefore = clock();
  completedBefore.sec -= kCompletionKeptSeconds;
  (void)repo->RemoveCompletionsBefore(completedBefore);
}

Result<std::unique_ptr<StagedUpload>> StageRange(ContentReader& source, std::uint64_t offset, std::uint64_t length,
                                                 std::string name, std::int64_t keepLimit) {
  auto staged = StagedUpload::Create(std::move(name), "", keepLimit);
  if (!staged) return Err(staged.error());
  // Copies just the given range into the staged content, piece by piece.
  auto copied = CopyContent(source, offset, length, [&](std::string_view piece) { return (*staged)->Write(piece); });
  if (!copied) return Err(copied.error());
  // The content must be finished before it is handed out, since PutPart refuses it otherwise.
  if (auto st = (*staged)->Finish(); !st) return Err(st.error());
  return std::move(*staged);
}

}  // namespace corvessa::service
