// SPDX-License-Identifier: Apache-2.0
// A growable block of bytes that is never zero-filled: the line reader
// reads straight into one, and a property map keeps its records in one.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "text/memory.h"

namespace launcher {

// The end of an allocation that its caller has no way to report: the
// standard failure where exceptions exist, else the end of the process.
// Memory that an input's size asks for is taken through the checked forms
// instead, whose failure comes back as a value.
[[noreturn]] inline void AllocationFailure() {
#if defined(__cpp_exceptions)
  throw std::bad_alloc();
#else
  std::abort();
#endif
}

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer& other) { Append(other.view()); }
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::move(other.data_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  std::string_view view() const { return {data(), size_}; }

  // Room for `more` bytes after the end, which Commit then counts as
  // written, or nullptr when that much memory cannot be had (the buffer
  // is then as it was). Growth at least doubles, so appending stays
  // linear; memory reserved but never written costs no resident pages.
  char* Reserve(size_t more) {
    if (capacity_ - size_ < more && !grow(more)) return nullptr;
    return data() + size_;
  }
  void Commit(size_t written) { size_ += written; }
  // Forgets the bytes from `size` on; the memory stays for later use.
  void Truncate(size_t size) {
    if (size < size_) size_ = size;
  }

  // Appends `bytes`, which may lie inside this very buffer: a growing
  // buffer copies them before it lets go of its old block. The place
  // where they went; where the memory cannot be had, AllocationFailure
  // ends it.
  size_t Append(std::string_view bytes) {
    size_t at = size_;
    if (!TryAppend(bytes)) AllocationFailure();
    return at;
  }
  // The same, false when the memory cannot be had (the buffer is then as
  // it was).
  bool TryAppend(std::string_view bytes) {
    if (bytes.empty()) return true;
    if (capacity_ - size_ >= bytes.size()) {
      std::memcpy(data() + size_, bytes.data(), bytes.size());
    } else {
      size_t capacity = grownCapacity(bytes.size());
      MallocBlock<char> grown(capacity == 0 ? nullptr : static_cast<char*>(std::malloc(capacity)));
      if (grown == nullptr) return false;
      if (size_ > 0) std::memcpy(grown.get(), data(), size_);
      std::memcpy(grown.get() + size_, bytes.data(), bytes.size());
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    size_ += bytes.size();
    return true;
  }

 private:
  // The capacity for `more` bytes after the end, or 0 when that overflows.
  size_t grownCapacity(size_t more) const {
    size_t wanted = size_ + more;
    if (wanted < size_) return 0;
    return capacity_ * 2 > wanted ? capacity_ * 2 : wanted;
  }

  bool grow(size_t more) {
    size_t capacity = grownCapacity(more);
    if (capacity == 0) return false;
    if (!Reallocate(data_, capacity)) return false;
    capacity_ = capacity;
    // What is reserved is about to be written, such as the records of a
    // large file; the advice covers the whole block, so that the next
    // growth can still move it without a copy.
    AdviseHugePages(data(), capacity_);
    return true;
  }

  MallocBlock<char> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace launcher
