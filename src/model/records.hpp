#pragma once
// The records the server keeps, one per table, fields in column order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/time.hpp"

namespace corvessa::inline model {

struct Permission {
  std::uint64_t ID = 0;
  std::string Name;
  std::string Code;
  std::string Module;
  std::string Description;
  Time CreatedAt;
};

struct Role {
  std::uint64_t ID = 0;
  std::string Name;
  std::string Code;
  std::string Description;
  bool IsSystem = false;
  std::int8_t Status = 0;
  std::vector<Permission> Permissions;  // association: rows of role_permissions, where loaded
  Time CreatedAt;
  Time UpdatedAt;
};

struct User {
  std::uint64_t ID = 0;
  std::string Username;
  std::string Email;
  std::string PasswordHash;
  std::uint64_t RoleID = 0;
  std::optional<::corvessa::Role> Role;  // association, where loaded
  std::int8_t Status = 0;
  std::int64_t StorageUsed = 0;
  std::int64_t StorageLimit = 0;
  std::optional<Time> LastLoginAt;
  std::string LastLoginIP;
  Time CreatedAt;
  Time UpdatedAt;
};

struct APIKey {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string AccessKey;
  std::string SecretKey;
  std::string Name;
  std::int8_t Status = 0;
  std::optional<Time> LastUsedAt;
  Time CreatedAt;
};

struct Project {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Name;
  std::string Description;
  std::int64_t StorageUsed = 0;
  std::int64_t StorageLimit = 0;
  std::int8_t Status = 0;
  Time CreatedAt;
  Time UpdatedAt;
};

struct File {
  std::uint64_t ID = 0;
  std::uint64_t ProjectID = 0;
  std::uint64_t UserID = 0;
  std::string Filename;
  std::string StoredPath;
  std::int64_t Size = 0;
  std::string MimeType;
  std::string MD5;
  std::int8_t StorageType = 0;
  std::int8_t Visibility = 0;
  std::int64_t DownloadCount = 0;
  std::int8_t Status = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;
  // Of the content, beside the MD5: what deduplication compares, since MD5 alone can be made to collide.
  // Empty for records stored before it was kept. Never part of an answer.
  std::string SHA256;
  // The name S3 clients know the file by: every key they may use, exactly, where the stored name can only
  // hold a cleaned form of it. Set for every file (a name given through the JSON API is its own key).
  // Never part of an answer.
  std::string ObjectKey;
  // What an S3 client stored with the object and expects back (its metadata and content headers, the
  // multipart ETag) as a JSON object; empty for none. Never part of an answer.
  std::string ObjectMeta;
  std::optional<::corvessa::Project> Project;  // association, where loaded
};

// An S3 multipart upload under way: the object it will become once completed. Its parts wait on disk
// under the storage root until then.
struct MultipartUpload {
  std::uint64_t ID = 0;
  std::string UploadID;  // what clients name it by
  std::uint64_t UserID = 0;
  std::uint64_t ProjectID = 0;
  std::string ObjectKey;
  std::string ContentType;
  std::string ObjectMeta;  // as File::ObjectMeta
  Time CreatedAt;
};

struct MultipartPart {
  std::uint64_t ID = 0;
  std::uint64_t UploadRef = 0;  // MultipartUpload::ID
  std::int64_t PartNumber = 0;
  std::int64_t Size = 0;
  std::string MD5;
  std::string StoredPath;  // under the storage root
  Time CreatedAt;
};

// A multipart upload as it was completed, kept a while after the upload itself is gone so that a client
// that lost the answer and completes again gets the same answer.
struct MultipartCompletion {
  std::uint64_t ID = 0;
  std::string UploadID;
  std::uint64_t UserID = 0;
  std::uint64_t ProjectID = 0;
  std::string ObjectKey;
  std::string PartsDigest;  // SHA-256 of the part numbers and entity tags the completion named
  std::string ETag;         // the completed object's, unquoted
  Time CompletedAt;
};

// The sizes of the parts a file was completed from, in part order: what a read of one part needs.
// Files stored whole have none.
struct ObjectParts {
  std::uint64_t ID = 0;
  std::uint64_t FileID = 0;
  std::string Sizes;  // decimal sizes separated by commas
};

struct TempLink {
  std::uint64_t ID = 0;
  std::uint64_t FileID = 0;
  std::uint64_t UserID = 0;
  std::string Token;
  std::string Password;  // hash of the access password; empty = none
  bool HasPwd = false;   // not stored
  std::int64_t MaxCount = 0;
  std::int64_t UsedCount = 0;
  Time ExpiresAt;
  Time CreatedAt;
};

struct TrafficLog {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::uint64_t ProjectID = 0;
  std::uint64_t FileID = 0;
  std::int8_t Type = 0;  // 1 = upload, 2 = download
  std::int64_t Size = 0;
  std::string IP;
  Time CreatedAt;
};

struct Webhook {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::optional<std::uint64_t> ProjectID;
  std::string URL;
  std::string Secret;
  std::string Events;
  std::int8_t Status = 0;
  std::optional<Time> LastTriggeredAt;
  Time CreatedAt;
};

struct SystemSetting {
  std::uint64_t ID = 0;
  std::string Key;
  std::string Value;
  std::string Description;
  std::string GroupName;
  Time UpdatedAt;
};

struct OperationLog {
  std::uint64_t ID = 0;
  std::optional<std::uint64_t> UserID;
  std::string Username;
  std::string Action;
  std::string ResourceType;
  std::uint64_t ResourceID = 0;
  std::string ResourceName;
  std::string IP;
  std::string UserAgent;
  std::string RequestPath;
  std::string RequestMethod;
  std::int8_t Status = 0;
  std::string ErrorMessage;
  std::string ExtraData;
  Time CreatedAt;
};

struct SystemLog {
  std::uint64_t ID = 0;
  std::string Level;
  std::string Module;
  std::string Message;
  std::string StackTrace;
  std::string RequestID;
  std::string IP;
  std::string ExtraData;
  Time CreatedAt;
};

}  // namespace corvessa::inline model
