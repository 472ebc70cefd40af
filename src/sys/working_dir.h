// SPDX-License-Identifier: Apache-2.0
// The working directory, and paths made absolute against it.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace launcher::path {

// The current working directory, or the getcwd error.
Result<std::string> Getwd();

// A relative path joined to the working directory and cleaned; an absolute
// one only cleaned.
Result<std::string> Abs(std::string_view p);

}  // namespace launcher::path
