// SPDX-License-Identifier: Apache-2.0
// A byte source over text held in memory, delivered in whole blocks.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "directory/file_system.h"

namespace launcher::testing {

class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    size_t n = std::min(size, data_.size() - pos_);
    if (n == 0) return {0, ErrEOF()};
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace launcher::testing
