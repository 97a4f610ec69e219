#pragma once
// The business errors: fixed failures with fixed messages, recognised by identity (`err.Is(ErrNotFound)`),
// so a handler can tell them apart without comparing texts.
#include "utils/error.hpp"

namespace corvessa::apperr {

extern const Error ErrUnauthorized;
extern const Error ErrForbidden;
extern const Error ErrNotFound;
extern const Error ErrUserExists;
extern const Error ErrUserDisabled;
extern const Error ErrPasswordWrong;
extern const Error ErrAccountLocked;
extern const Error ErrRegisterClosed;
extern const Error ErrProjectExists;
extern const Error ErrQuotaExceeded;
extern const Error ErrFileTooLarge;
extern const Error ErrFileTypeDenied;
extern const Error ErrFileDeleted;
extern const Error ErrLinkExpired;
extern const Error ErrLinkPassword;
extern const Error ErrSignInvalid;
extern const Error ErrSignExpired;
extern const Error ErrSystemRole;

}  // namespace corvessa::apperr
