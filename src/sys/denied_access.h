// SPDX-License-Identifier: Apache-2.0
// Refused access told with its cause: whose file (or directory on the way)
// it is and its mode, so that an operator who reads the error sees why the
// launcher's user may not open it.
#pragma once

#include <string>

#include "error.h"

namespace launcher::safepath {

// `err` as it is unless it is a refusal (EACCES) of `path`; then its text
// followed by " (owned by OWNER, mode 0MODE)" for the file at `path`, or by
// " (its directory DIR is owned by OWNER, mode 0MODE)" where the file cannot
// even be looked at, naming the directory on the way that refuses the look.
// OWNER is the user's name from /etc/passwd, or "uid N" where it has none.
// The error number stays EACCES.
Error ExplainDenied(const Error& err, const std::string& path);

// The user's name in /etc/passwd, or "uid N".
std::string UserName(uid_t uid);

}  // namespace launcher::safepath
