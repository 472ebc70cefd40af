// SPDX-License-Identifier: Apache-2.0
// Blocks of memory from malloc, owned, and advice to the kernel about
// memory that is about to be filled at once.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace launcher {

struct freeBlock {
  void operator()(void* block) const { std::free(block); }
};

// A block from malloc, calloc or realloc, freed when its owner goes.
template <typename T>
using MallocBlock = std::unique_ptr<T, freeBlock>;

// Resizes `block` to `bytes`; false, with the block as it was, when the
// memory cannot be had.
template <typename T>
bool Reallocate(MallocBlock<T>& block, size_t bytes) {
  void* grown = std::realloc(block.get(), bytes);
  if (grown == nullptr) return false;
  (void)block.release();
  block.reset(static_cast<T*>(grown));
  return true;
}

// Asks for the whole 2 MiB pages inside [start, start + length) to be backed
// by huge pages, so that filling a block of many megabytes takes a few page
// faults instead of one for every 4 KiB. Only pages wholly inside the block
// can become huge, so no memory outside it becomes resident. The advice
// covers every page that the block touches: a block of its own
// mapping (as malloc gives large blocks) is then advised whole, where
// advice on a part would split the mapping in two, and a split mapping can
// no longer grow in place: each realloc would copy the block, holding the
// old and the new one at once, and a line of half the memory the process
// may use could not be read. It is advice: a kernel that declines it (or
// lacks it) leaves everything working as before, so its result is of no
// use.
inline void AdviseHugePages(void* start, size_t length) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  uintptr_t begin = reinterpret_cast<uintptr_t>(start);
  uintptr_t end = begin + length;
  uintptr_t firstHuge = (begin + kHugePage - 1) & ~(kHugePage - 1);
  if ((end & ~(kHugePage - 1)) <= firstHuge) return;
  // Asked only here: the C library's code that answers lies apart from
  // what a small command runs, and a `status` kept its pages resident.
  const uintptr_t kPage = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t from = begin & ~(kPage - 1);
  uintptr_t to = (end + kPage - 1) & ~(kPage - 1);
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace launcher
