// A growable block of bytes that is never zero-filled: a reader can read a
// whole file straight into it, and a property map keeps it as its text.
#pragma once

#include <cstddef>
#include <bits/functexcept.h>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "sys/memory.h"

namespace launcher {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer& other) { Append(other.view()); }
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~ByteBuffer() { std::free(data_); }

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

  // Room for `more` bytes after the end, which Commit then counts as
  // written. Growth at least doubles, so appending stays linear; memory
  // reserved but never written costs no resident pages.
  char* Reserve(size_t more) {
    if (capacity_ - size_ < more) grow(more);
    return data_ + size_;
  }
  void Commit(size_t written) { size_ += written; }

  // Appends `bytes`, which may lie inside this very buffer: a growing
  // buffer copies them before it lets go of its old block.
  size_t Append(std::string_view bytes) {
    size_t at = size_;
    if (bytes.empty()) return at;
    if (capacity_ - size_ >= bytes.size()) {
      std::memcpy(data_ + size_, bytes.data(), bytes.size());
    } else {
      size_t capacity = grownCapacity(bytes.size());
      char* grown = static_cast<char*>(std::malloc(capacity));
      // The standard library's own failure of an allocation, which works
      // in code built without exceptions as well.
      if (grown == nullptr) std::__throw_bad_alloc();
      if (size_ > 0) std::memcpy(grown, data_, size_);
      std::memcpy(grown + size_, bytes.data(), bytes.size());
      std::free(data_);
      data_ = grown;
      capacity_ = capacity;
    }
    size_ += bytes.size();
    return at;
  }

 private:
  size_t grownCapacity(size_t more) const {
    size_t wanted = size_ + more;
    if (wanted < size_) std::__throw_bad_alloc();
    return capacity_ * 2 > wanted ? capacity_ * 2 : wanted;
  }

  void grow(size_t more) {
    size_t capacity = grownCapacity(more);
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) std::__throw_bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    // What is reserved is about to be written, typically a whole file.
    AdviseHugePages(data_ + size_, capacity_ - size_);
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace launcher
