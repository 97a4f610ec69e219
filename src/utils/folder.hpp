#pragma once
// Folders the server makes for itself (storage, logs, backups), and the files of secrets in them.
#include <string>

#include "utils/error.hpp"

namespace corvessa::inline utils {

// Makes `dir` and its missing parents with mode 0755. A folder that exists (or a link to one) is fine;
// anything else in the way is a failure, worded "创建目录 <dir> 失败: <cause>".
Status MakeFolderTree(const std::string& dir);

// Keeps a file that holds secrets (the database, its journal files, backups) to the server's own user:
// when missing it is created empty with mode 0600 if `create`, else left missing; when present, the
// group's and others' access is taken away.
Status KeepPrivate(const std::string& path, bool create);

}  // namespace corvessa::inline utils
