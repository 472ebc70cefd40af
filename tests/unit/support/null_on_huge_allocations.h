// SPDX-License-Identifier: Apache-2.0
// Under AddressSanitizer an allocation bigger than it supports ends the
// process. Tests that ask for such sizes on purpose include this once, so
// that they get the C library's own answer, a null pointer.
#pragma once

extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
