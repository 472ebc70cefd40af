// SPDX-License-Identifier: Apache-2.0
// Lexical path operations: nothing here asks the system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace launcher::path {

// Collapses repeated "/", drops "." elements, resolves ".." elements and a
// trailing "/"; the empty path becomes ".".
std::string Clean(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result; "" when all
// elements are empty.
std::string Join(std::initializer_list<std::string_view> elements);

// Everything before the last "/", cleaned; "." when there is no "/".
std::string Dir(std::string_view p);

// The last element; "." for the empty path, "/" for a path of slashes only.
std::string Base(std::string_view p);

bool IsAbs(std::string_view p);

}  // namespace launcher::path
