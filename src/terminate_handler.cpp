// SPDX-License-Identifier: Apache-2.0
// Installs EndOnTerminate as the C++ runtime's terminate handler from the
// start, in place of the runtime's default. The runtime keeps its handler
// in this variable and links its own definition only when the program has
// none, so the default handler, with its demangler and printf machinery,
// stays out of the static program. Linked into the static executable only:
// a shared runtime keeps its own variable.
#include <exception>

#include "fatal.h"

namespace __cxxabiv1 {
std::terminate_handler __terminate_handler = launcher::EndOnTerminate;
}  // namespace __cxxabiv1
