/*
 * Defines the business errors shared across the program, each a constant with a fixed message for
 * the user and its own address as identity.
 */
#include "apperr/apperr.hpp"

namespace corvessa::apperr {

// Each error names itself as its identity, so copies handed along by value still compare equal.
const Error ErrUnauthorized{ErrorKind::Business, "未认证或认证已过期", &ErrUnauthorized};
// The last argument must be the entry's own address: an entry added by copying this line with
// &ErrForbidden left in would compare equal to ErrForbidden.
const Error ErrForbidden{ErrorKind::Business, "没有操作权限", &ErrForbidden};
const Error ErrNotFound{ErrorKind::Business, "资源不存在", &ErrNotFound};
const Error ErrUserExists{ErrorKind::Business, "用户名或邮箱已存在", &ErrUserExists};
const Error ErrUserDisabled{ErrorKind::Business, "账户已被禁用", &ErrUserDisabled};
// The text names username and password together, so it does not tell which of them was wrong.
const Error ErrPasswordWrong{ErrorKind::Business, "用户名或密码错误", &ErrPasswordWrong};
const Error ErrAccountLocked{ErrorKind::Business, "失败次数过多，账户已临时锁定", &ErrAccountLocked};
const Error ErrRegisterClosed{ErrorKind::Business, "当前未开放注册", &ErrRegisterClosed};
const Error ErrProjectExists{ErrorKind::Business, "同名项目已存在", &ErrProjectExists};
const Error ErrQuotaExceeded{ErrorKind::Business, "存储空间不足，超出配额限制", &ErrQuotaExceeded};
const Error ErrFileTooLarge{ErrorKind::Business, "文件大小超出限制", &ErrFileTooLarge};
const Error ErrFileTypeDenied{ErrorKind::Business, "文件类型不被允许", &ErrFileTypeDenied};
const Error ErrFileDeleted{ErrorKind::Business, "文件已在回收站中", &ErrFileDeleted};
const Error ErrLinkExpired{ErrorKind::Business, "链接已过期或失效", &ErrLinkExpired};
const Error ErrLinkPassword{ErrorKind::Business, "访问密码错误", &ErrLinkPassword};
const Error ErrSignInvalid{ErrorKind::Business, "API签名校验失败", &ErrSignInvalid};
// Concerns the age of the timestamp, while ErrSignInvalid covers a signature that does not match.
const Error ErrSignExpired{ErrorKind::Business, "API签名时间戳已过期", &ErrSignExpired};
const Error ErrSystemRole{ErrorKind::Business, "系统内置角色不允许此操作", &ErrSystemRole};

}  // namespace corvessa::apperr
