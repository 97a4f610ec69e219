#pragma once
// Folders the server makes for itself: storage, logs, backups.
#include <string>

#include "utils/error.hpp"

namespace corvessa::inline utils {

// Makes `dir` and its missing parents with mode 0755. A folder that exists (or a link to one) is fine;
// anything else in the way is a failure, worded "创建目录 <dir> 失败: <cause>".
Status MakeFolderTree(const std::string& dir);

}  // namespace corvessa::inline utils
