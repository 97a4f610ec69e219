/*
 * Describes each record's table as data: column names, SQL declarations, pointers to the record's
 * members, JSON keys, foreign keys and indexes. Each TableOf specialization builds its description
 * on the first call and hands out the same object afterwards. Schema() turns those descriptions
 * into plain TableDefs through Def(), which drops the member pointers and JSON keys, and adds two
 * tables that have no record type here. DefaultOf() reads a column's default back out of its
 * declaration text, so the declarations must keep the simple form it can parse.
 */
#include "model/table.hpp"

namespace corvessa::inline model {
namespace {

// In SQLite an integer primary key declared this way is the rowid itself, and AUTOINCREMENT keeps
// the id of a deleted row from being handed out again. As the key is declared in the column, Def()
// leaves TableDef::primaryKey empty; naming the id there too would give the table two primary
// keys, which SQLite refuses.
constexpr std::string_view kID = "integer PRIMARY KEY AUTOINCREMENT";

}  // namespace

// Name and code each have a unique index of their own, so a role that repeats either one is
// refused even when the other differs.
template <>
const Table<Role>& TableOf<Role>() {
  // A function-local static is initialized once, even when threads race to the first call, and
  // lives until the program ends, so callers may keep the reference. The braces fill Table and
  // Field by position: column, declaration, member, JSON key, then the optional keepZero. A
  // swapped column and declaration would still compile, since both are string views.
  static const Table<Role> t{
      "roles",
      {
          {"id", kID, &Role::ID, "id"},
          {"name", "text NOT NULL", &Role::Name, "name"},
          {"code", "text NOT NULL", &Role::Code, "code"},
          {"description", "text", &Role::Description, "description"},
          {"is_system", "numeric DEFAULT false", &Role::IsSystem, "is_system"},
          {"status", "integer DEFAULT 1", &Role::Status, "status"},
          {"created_at", "datetime", &Role::CreatedAt, "created_at"},
          {"updated_at", "datetime", &Role::UpdatedAt, "updated_at"},
      },
      {},
      {{"idx_roles_name", {"name"}, true}, {"idx_roles_code", {"code"}, true}},
  };
  return t;
}

// Only the code is unique; two permissions may share a name. NOT NULL refuses a missing value but
// not an empty string.
template <>
const Table<Permission>& TableOf<Permission>() {
  static const Table<Permission> t{
      "permissions",
      {
          {"id", kID, &Permission::ID, "id"},
          {"name", "text NOT NULL", &Permission::Name, "name"},
          {"code", "text NOT NULL", &Permission::Code, "code"},
          {"module", "text NOT NULL", &Permission::Module, "module"},
          {"description", "text", &Permission::Description, "description"},
          {"created_at", "datetime", &Permission::CreatedAt, "created_at"},
      },
      {},
      {{"idx_permissions_code", {"code"}, true}},
  };
  return t;
}

// The empty JSON key keeps password_hash out of the JSON form. The default storage_limit is 10 *
// 1024^3 = 10737418240. The foreign key is part of the schema, but ApplyConnectionSettings turns
// foreign_keys off on the connections it sets up, so the declaration alone does not stop a role_id
// that matches no role.
template <>
const Table<User>& TableOf<User>() {
  static const Table<User> t{
      "users",
      {
          {"id", kID, &User::ID, "id"},
          {"username", "text NOT NULL", &User::Username, "username"},
          {"email", "text NOT NULL", &User::Email, "email"},
          {"password_hash", "text NOT NULL", &User::PasswordHash, ""},
          {"role_id", "integer DEFAULT 1", &User::RoleID, "role_id"},
          {"status", "integer DEFAULT 1", &User::Status, "status"},
          {"storage_used", "integer DEFAULT 0", &User::StorageUsed, "storage_used"},
          {"storage_limit", "integer DEFAULT 10737418240", &User::StorageLimit, "storage_limit"},
          {"last_login_at", "datetime", &User::LastLoginAt, "last_login_at"},
          {"last_login_ip", "text", &User::LastLoginIP, "last_login_ip"},
          {"created_at", "datetime", &User::CreatedAt, "created_at"},
          {"updated_at", "datetime", &User::UpdatedAt, "updated_at"},
      },
      {{"fk_users_role", "role_id", "roles", "id"}},
      {{"idx_users_username", {"username"}, true}, {"idx_users_email", {"email"}, true}},
  };
  return t;
}

// The access_key is sent and must be unique, while the secret_key has no JSON key and stays on the
// server side. The user_id index is not unique, so one user can hold several keys.
template <>
const Table<APIKey>& TableOf<APIKey>() {
  static const Table<APIKey> t{
      "api_keys",
      {
          {"id", kID, &APIKey::ID, "id"},
          {"user_id", "integer NOT NULL", &APIKey::UserID, "user_id"},
          {"access_key", "text NOT NULL", &APIKey::AccessKey, "access_key"},
          {"secret_key", "text NOT NULL", &APIKey::SecretKey, ""},
          {"name", "text", &APIKey::Name, "name"},
          {"status", "integer DEFAULT 1", &APIKey::Status, "status"},
          {"last_used_at", "datetime", &APIKey::LastUsedAt, "last_used_at"},
          {"created_at", "datetime", &APIKey::CreatedAt, "created_at"},
      },
      {},
      {{"idx_api_keys_user_id", {"user_id"}, false}, {"idx_api_keys_access_key", {"access_key"}, true}},
  };
  return t;
}

// The unique index covers the pair, so a project name is unique per user: users 1 and 2 may each
// own "docs", but user 1 cannot have it twice. The default storage_limit is 5 * 1024^3 =
// 5368709120, half of a user's default.
template <>
const Table<Project>& TableOf<Project>() {
  static const Table<Project> t{
      "projects",
      {
          {"id", kID, &Project::ID, "id"},
          {"user_id", "integer NOT NULL", &Project::UserID, "user_id"},
          {"name", "text NOT NULL", &Project::Name, "name"},
          {"description", "text", &Project::Description, "description"},
          {"storage_used", "integer DEFAULT 0", &Project::StorageUsed, "storage_used"},
          {"storage_limit", "integer DEFAULT 5368709120", &Project::StorageLimit, "storage_limit"},
          {"status", "integer DEFAULT 1", &Project::Status, "status"},
          {"created_at", "datetime", &Project::CreatedAt, "created_at"},
          {"updated_at", "datetime", &Project::UpdatedAt, "updated_at"},
      },
      {},
      {{"idx_projects_user_id", {"user_id"}, false}, {"idx_user_project", {"user_id", "name"}, true}},
  };
  return t;
}

// The stored path, sha256, object key and object metadata have empty JSON keys and are never sent.
// No index besides the primary key is unique, so rows with the same filename, md5 or object_key
// can exist side by side in one project. The object_key index starts with project_id and status: a
// query must fix both to seek by key, and one that filters on object_key alone cannot seek in it.
template <>
const Table<File>& TableOf<File>() {
  static const Table<File> t{
      "files",
      {
          {"id", kID, &File::ID, "id"},
          {"project_id", "integer NOT NULL", &File::ProjectID, "project_id"},
          {"user_id", "integer NOT NULL", &File::UserID, "user_id"},
          {"filename", "text NOT NULL", &File::Filename, "filename"},
          {"stored_path", "text NOT NULL", &File::StoredPath, ""},
          {"size", "integer NOT NULL", &File::Size, "size"},
          {"mime_type", "text", &File::MimeType, "mime_type"},
          {"md5", "text", &File::MD5, "md5"},
          {"storage_type", "integer DEFAULT 1", &File::StorageType, "storage_type"},
          {"visibility", "integer DEFAULT 1", &File::Visibility, "visibility"},
          {"download_count", "integer DEFAULT 0", &File::DownloadCount, "download_count"},
          {"status", "integer DEFAULT 1", &File::Status, "status"},
          {"created_at", "datetime", &File::CreatedAt, "created_at"},
          {"updated_at", "datetime", &File::UpdatedAt, "updated_at"},
          {"deleted_at", "datetime", &File::DeletedAt, "deleted_at"},
          {"sha256", "text", &File::SHA256, ""},
          {"object_key", "text", &File::ObjectKey, ""},
          {"object_meta", "text", &File::ObjectMeta, ""},
      },
      {{"fk_files_project", "project_id", "projects", "id"}},
      {{"idx_files_project_id", {"project_id"}, false},
       {"idx_files_user_id", {"user_id"}, false},
       {"idx_files_md5", {"md5"}, false},
       {"idx_files_status", {"status"}, false},
       {"idx_files_object_key", {"project_id", "status", "object_key"}, false}},
  };
  return t;
}

// Every JSON key is empty, so nothing of this record appears in a JSON form. The upload_id is
// unique, but the index on project and object key is not: several uploads for the same key can be
// open at once.
template <>
const Table<MultipartUpload>& TableOf<MultipartUpload>() {
  static const Table<MultipartUpload> t{
      "multipart_uploads",
      {
          {"id", kID, &MultipartUpload::ID, ""},
          {"upload_id", "text NOT NULL", &MultipartUpload::UploadID, ""},
          {"user_id", "integer NOT NULL", &MultipartUpload::UserID, ""},
          {"project_id", "integer NOT NULL", &MultipartUpload::ProjectID, ""},
          {"object_key", "text NOT NULL", &MultipartUpload::ObjectKey, ""},
          {"content_type", "text", &MultipartUpload::ContentType, ""},
          {"object_meta", "text", &MultipartUpload::ObjectMeta, ""},
          {"created_at", "datetime", &MultipartUpload::CreatedAt, ""},
      },
      {},
      {{"idx_multipart_uploads_upload_id", {"upload_id"}, true},
       {"idx_multipart_uploads_project_key", {"project_id", "object_key"}, false}},
  };
  return t;
}

// A part number occurs once per upload: with part 3 of upload_ref 7 stored, a second plain insert
// of that pair fails, so sending a part again has to replace or update the row. As the index
// starts with upload_ref, it also finds all parts of one upload, already in part_number order.
template <>
const Table<MultipartPart>& TableOf<MultipartPart>() {
  static const Table<MultipartPart> t{
      "multipart_parts",
      {
          {"id", kID, &MultipartPart::ID, ""},
          {"upload_ref", "integer NOT NULL", &MultipartPart::UploadRef, ""},
          {"part_number", "integer NOT NULL", &MultipartPart::PartNumber, ""},
          {"size", "integer NOT NULL", &MultipartPart::Size, ""},
          {"md5", "text NOT NULL", &MultipartPart::MD5, ""},
          {"stored_path", "text NOT NULL", &MultipartPart::StoredPath, ""},
          {"created_at", "datetime", &MultipartPart::CreatedAt, ""},
      },
      {},
      {{"idx_multipart_parts_upload_part", {"upload_ref", "part_number"}, true}},
  };
  return t;
}

// The unique upload_id allows one completion per upload. No foreign key ties the row to
// multipart_uploads, so it can outlast the upload it came from. The completed_at index lets rows
// be picked by age without a full scan.
template <>
const Table<MultipartCompletion>& TableOf<MultipartCompletion>() {
  static const Table<MultipartCompletion> t{
      "multipart_completions",
      {
          {"id", kID, &MultipartCompletion::ID, ""},
          {"upload_id", "text NOT NULL", &MultipartCompletion::UploadID, ""},
          {"user_id", "integer NOT NULL", &MultipartCompletion::UserID, ""},
          {"project_id", "integer NOT NULL", &MultipartCompletion::ProjectID, ""},
          {"object_key", "text NOT NULL", &MultipartCompletion::ObjectKey, ""},
          {"parts_digest", "text NOT NULL", &MultipartCompletion::PartsDigest, ""},
          {"etag", "text NOT NULL", &MultipartCompletion::ETag, ""},
          {"completed_at", "datetime", &MultipartCompletion::CompletedAt, ""},
      },
      {},
      {{"idx_multipart_completions_upload_id", {"upload_id"}, true},
       {"idx_multipart_completions_completed_at", {"completed_at"}, false}},
  };
  return t;
}

// The unique file_id allows at most one row per file, so all the sizes of a file share the one
// text column.
template <>
const Table<ObjectParts>& TableOf<ObjectParts>() {
  static const Table<ObjectParts> t{
      "object_parts",
      {
          {"id", kID, &ObjectParts::ID, ""},
          {"file_id", "integer NOT NULL", &ObjectParts::FileID, ""},
          {"sizes", "text NOT NULL", &ObjectParts::Sizes, ""},
      },
      {},
      {{"idx_object_parts_file_id", {"file_id"}, true}},
  };
  return t;
}

// The token is unique, so a lookup by it finds at most one link. The password may be null and is
// left out of the JSON form.
template <>
const Table<TempLink>& TableOf<TempLink>() {
  static const Table<TempLink> t{
      "temp_links",
      {
          {"id", kID, &TempLink::ID, "id"},
          {"file_id", "integer NOT NULL", &TempLink::FileID, "file_id"},
          {"user_id", "integer NOT NULL", &TempLink::UserID, "user_id"},
          {"token", "text NOT NULL", &TempLink::Token, "token"},
          {"password", "text", &TempLink::Password, ""},
          {"max_count", "integer DEFAULT 0", &TempLink::MaxCount, "max_count"},
          {"used_count", "integer DEFAULT 0", &TempLink::UsedCount, "used_count"},
          {"expires_at", "datetime", &TempLink::ExpiresAt, "expires_at"},
          {"created_at", "datetime", &TempLink::CreatedAt, "created_at"},
      },
      {},
      {{"idx_temp_links_file_id", {"file_id"}, false}, {"idx_temp_links_token", {"token"}, true}},
  };
  return t;
}

// An entry needs a user, a type and a size, but may lack a project or file. Without foreign keys,
// the ids in old entries can remain after the rows they name are gone.
template <>
const Table<TrafficLog>& TableOf<TrafficLog>() {
  static const Table<TrafficLog> t{
      "traffic_logs",
      {
          {"id", kID, &TrafficLog::ID, "id"},
          {"user_id", "integer NOT NULL", &TrafficLog::UserID, "user_id"},
          {"project_id", "integer", &TrafficLog::ProjectID, "project_id"},
          {"file_id", "integer", &TrafficLog::FileID, "file_id"},
          {"type", "integer NOT NULL", &TrafficLog::Type, "type"},
          {"size", "integer NOT NULL", &TrafficLog::Size, "size"},
          {"ip", "text", &TrafficLog::IP, "ip"},
          {"created_at", "datetime", &TrafficLog::CreatedAt, "created_at"},
      },
      {},
      {{"idx_traffic_logs_user_id", {"user_id"}, false}, {"idx_traffic_logs_created_at", {"created_at"}, false}},
  };
  return t;
}

// The secret has no JSON key, so a webhook's JSON form shows its url and events but not the
// secret. The project_id may be null, whereas user_id is required.
template <>
const Table<Webhook>& TableOf<Webhook>() {
  static const Table<Webhook> t{
      "webhooks",
      {
          {"id", kID, &Webhook::ID, "id"},
          {"user_id", "integer NOT NULL", &Webhook::UserID, "user_id"},
          {"project_id", "integer", &Webhook::ProjectID, "project_id"},
          {"url", "text NOT NULL", &Webhook::URL, "url"},
          {"secret", "text", &Webhook::Secret, ""},
          {"events", "text NOT NULL", &Webhook::Events, "events"},
          {"status", "integer DEFAULT 1", &Webhook::Status, "status"},
          {"last_triggered_at", "datetime", &Webhook::LastTriggeredAt, "last_triggered_at"},
          {"created_at", "datetime", &Webhook::CreatedAt, "created_at"},
      },
      {},
      {{"idx_webhooks_user_id", {"user_id"}, false}},
  };
  return t;
}

// The unique key allows one row per setting. The default of group_name keeps its double quotes
// when DefaultOf() returns it, so whoever uses it as a value has to strip them.
template <>
const Table<SystemSetting>& TableOf<SystemSetting>() {
  static const Table<SystemSetting> t{
      "system_settings",
      {
          {"id", kID, &SystemSetting::ID, "id"},
          {"key", "text NOT NULL", &SystemSetting::Key, "key"},
          {"value", "text", &SystemSetting::Value, "value"},
          {"description", "text", &SystemSetting::Description, "description"},
          {"group_name", "text DEFAULT \"general\"", &SystemSetting::GroupName, "group_name"},
          {"updated_at", "datetime", &SystemSetting::UpdatedAt, "updated_at"},
      },
      {},
      {{"idx_system_settings_key", {"key"}, true}},
  };
  return t;
}

// Only the action is required; an entry can be stored without a user or resource. The username and
// resource name are held as text beside the ids, so an entry stays readable without looking up
// other tables. Its status is the one field in these tables that sets keepZero.
template <>
const Table<OperationLog>& TableOf<OperationLog>() {
  static const Table<OperationLog> t{
      "operation_logs",
      {
          {"id", kID, &OperationLog::ID, "id"},
          {"user_id", "integer", &OperationLog::UserID, "user_id"},
          {"username", "text", &OperationLog::Username, "username"},
          {"action", "text NOT NULL", &OperationLog::Action, "action"},
          {"resource_type", "text", &OperationLog::ResourceType, "resource_type"},
          {"resource_id", "integer", &OperationLog::ResourceID, "resource_id"},
          {"resource_name", "text", &OperationLog::ResourceName, "resource_name"},
          {"ip", "text", &OperationLog::IP, "ip"},
          {"user_agent", "text", &OperationLog::UserAgent, "user_agent"},
          {"request_path", "text", &OperationLog::RequestPath, "request_path"},
          {"request_method", "text", &OperationLog::RequestMethod, "request_method"},
          // A failed operation stores 0, so the column default never replaces it.
          {"status", "integer DEFAULT 1", &OperationLog::Status, "status", true},
          {"error_message", "text", &OperationLog::ErrorMessage, "error_message"},
          {"extra_data", "text", &OperationLog::ExtraData, "extra_data"},
          {"created_at", "datetime", &OperationLog::CreatedAt, "created_at"},
      },
      {},
      {{"idx_operation_logs_user_id", {"user_id"}, false},
       {"idx_operation_logs_action", {"action"}, false},
       {"idx_operation_logs_created_at", {"created_at"}, false}},
  };
  return t;
}

// Level, module and creation time are indexed separately rather than together, so each can narrow
// a search without the others being given.
template <>
const Table<SystemLog>& TableOf<SystemLog>() {
  static const Table<SystemLog> t{
      "system_logs",
      {
          {"id", kID, &SystemLog::ID, "id"},
          {"level", "text NOT NULL", &SystemLog::Level, "level"},
          {"module", "text", &SystemLog::Module, "module"},
          {"message", "text NOT NULL", &SystemLog::Message, "message"},
          {"stack_trace", "text", &SystemLog::StackTrace, "stack_trace"},
          {"request_id", "text", &SystemLog::RequestID, "request_id"},
          {"ip", "text", &SystemLog::IP, "ip"},
          {"extra_data", "text", &SystemLog::ExtraData, "extra_data"},
          {"created_at", "datetime", &SystemLog::CreatedAt, "created_at"},
      },
      {},
      {{"idx_system_logs_level", {"level"}, false},
       {"idx_system_logs_module", {"module"}, false},
       {"idx_system_logs_created_at", {"created_at"}, false}},
  };
  return t;
}

// A new record's table has to be added to this list as well: a TableOf specialization alone does
// not put it into the schema.
const std::vector<TableDef>& Schema() {
  // The lambda runs once, during the static's thread-safe initialization, so the hand-written
  // tables can be named locals while the finished list stays const.
  static const std::vector<TableDef> tables = [] {
    // Two columns form the primary key, so it is given here instead of in a column declaration.
    // Role 2 may be linked to permissions 5 and 6, but the pair (2, 5) cannot be stored twice.
    const TableDef rolePermissions{
        "role_permissions",
        {{"role_id", "integer"}, {"permission_id", "integer"}},
        {"role_id", "permission_id"},
        {{"fk_role_permissions_role", "role_id", "roles", "id"},
         {"fk_role_permissions_permission", "permission_id", "permissions", "id"}},
        {},
    };
    // When each user's password last changed, in whole seconds since 1970 UTC: bearer tokens issued up to
    // that second are refused. Kept beside `users` so that the users' rows and their JSON form stay as they are.
    const TableDef passwordChanges{
        "password_changes",
        {{"user_id", "integer NOT NULL"}, {"changed_at", "integer NOT NULL"}},
        {"user_id"},
        {},
        {},
    };
    // Tables that foreign keys refer to come before those that refer to them: roles and
    // permissions before role_permissions, roles before users, projects before files. Keep that
    // when inserting a table. Def() returns copies, but their string views still point at
    // literals, which live as long as the program.
    return std::vector<TableDef>{
        TableOf<Role>().Def(),       TableOf<Permission>().Def(),    rolePermissions,
        TableOf<User>().Def(),       TableOf<APIKey>().Def(),        TableOf<Project>().Def(),
        TableOf<File>().Def(),       TableOf<TempLink>().Def(),      TableOf<TrafficLog>().Def(),
        TableOf<Webhook>().Def(),    TableOf<SystemSetting>().Def(), TableOf<OperationLog>().Def(),
        TableOf<SystemLog>().Def(),  TableOf<MultipartUpload>().Def(), TableOf<MultipartPart>().Def(),
        passwordChanges,             TableOf<MultipartCompletion>().Def(), TableOf<ObjectParts>().Def(),
    };
  }();
  return tables;
}

// Returns a view into decl, not a copy, so the result is valid only as long as the text passed in.
// An empty result means that there is no default.
std::string_view DefaultOf(std::string_view decl) {
  // The search is case-sensitive and includes the trailing space, so declarations must write
  // DEFAULT in capitals followed by one space.
  const auto pos = decl.find("DEFAULT ");
  if (pos == std::string_view::npos) return {};
  // Eight is the length of "DEFAULT " with its space. In "integer DEFAULT 1" the match is at 8, so
  // the rest starts at 16 and is "1".
  std::string_view rest = decl.substr(pos + 8);
  // The value ends at the next space, so a clause after it is cut off: "integer DEFAULT 1 NOT
  // NULL" would give "1". A quoted default must therefore contain no space.
  const auto end = rest.find(' ');
  return end == std::string_view::npos ? rest : rest.substr(0, end);
}

}  // namespace corvessa::inline model
