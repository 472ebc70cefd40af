// SPDX-License-Identifier: Apache-2.0
// The property map: byte-string keys and values, keys unique, no defined
// order. Every entry is one record in a block of text that the map owns (a
// short header with the two lengths, then the key and the value), found
// through a flat open-addressing index of 4-byte slots (8-byte ones for a
// text beyond 4 GiB), so that a reader can append a whole file's entries
// and index them in one pass at the end, without a string or a node for
// each entry: a full load takes at most about twice the file's bytes
// whatever the shape of its lines, and little more than the file itself
// when its lines are of ordinary length.
//
// The index hashes keys with a secret chosen afresh in every process, so
// that no file can be written in advance whose keys pile up on one slot:
// keys made to collide under a hash known in advance (one that mixes its
// words by xor, an odd multiplier and a shift) spread over the index like
// ordinary keys, which BM_LoadKeys of tests/bench/properties_bench.cpp
// shows by loading such a set beside ordinary keys of the same shape in
// the same time. The hash is no cryptographic function: it keeps out keys
// made against a known hash, not an attacker who learns the secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "text/byte_buffer.h"
#include "text/memory.h"

namespace launcher {

// Views handed out by the map stay valid until the map next changes.
class PropertyMap {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;

  // Walks the records in the order they were added, passing over those
  // whose key came again later.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PropertyMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;

    const_iterator() = default;
    value_type operator*() const { return map_->at(at_); }
    // `it->second` works through a pair held by value.
    struct arrow {
      value_type pair;
      const value_type* operator->() const { return &pair; }
    };
    using pointer = arrow;
    arrow operator->() const { return {**this}; }
    const_iterator& operator++() {
      at_ = map_->liveFrom(map_->after(at_));
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const = default;

   private:
    friend class PropertyMap;
    const_iterator(const PropertyMap* map, size_t at) : map_(map), at_(at) {}
    const PropertyMap* map_ = nullptr;
    size_t at_ = 0;
  };
  using iterator = const_iterator;

  PropertyMap() = default;
  // A key given twice keeps its first value.
  PropertyMap(std::initializer_list<value_type> entries);
  PropertyMap(const PropertyMap& other);
  PropertyMap(PropertyMap&& other) noexcept;
  PropertyMap& operator=(PropertyMap other) noexcept;
  ~PropertyMap() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return {this, liveFrom(0)}; }
  const_iterator end() const { return {this, text_.size()}; }
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }

  // Adds the pair, or gives a key already present the new value.
  void insert_or_assign(std::string_view key, std::string_view value);
  // Adds the pair unless the key is present; true when it was added.
  bool emplace(std::string_view key, std::string_view value);
  // Like emplace for a map whose size an input decides: false only when
  // the memory for the pair cannot be had (the map is then as it was),
  // where emplace ends in AllocationFailure.
  bool CheckedEmplace(std::string_view key, std::string_view value);

  // The entries in ascending byte order of their keys, for output that
  // lists them.
  std::vector<value_type> Sorted() const;

  friend bool operator==(const PropertyMap& a, const PropertyMap& b);

  // The bytes its records and its index fill, which is what a load costs
  // in memory: room reserved beyond them takes no pages until written.
  size_t Footprint() const { return text_.size() + capacity_ * format_.width(); }

  // For a reader whose input decides how much memory the map takes; these
  // report memory that cannot be had as false, where the operations above
  // end in AllocationFailure. Append adds a record that no lookup finds
  // yet; Index then indexes every such record in the order they came, a
  // later key replacing the value of an earlier one, and sizes the index
  // once for what it will hold. Between the two the map serves only
  // further Appends.
  bool Append(std::string_view key, std::string_view value);
  bool Index();

 private:
  struct record {
    size_t keyAt;
    size_t keyLength;
    size_t valueLength;
    bool replaced;
    size_t end() const { return keyAt + keyLength + valueLength; }
  };

  // How the slots of the index are laid out: 4 or 8 bytes wide, the low
  // `placeBits` bits the record's place in the text plus one (0 for an
  // empty slot), the bits above them as many low bits of the key's hash as
  // fit, which spare most key comparisons. The index takes as few bits for
  // places as the text needs, so a smaller text leaves more for the hash.
  struct slotFormat {
    bool wide = false;
    unsigned placeBits = 1;
    uint64_t placeMask = 1;
    uint64_t tagMask = 0;
    // The format for records whose place plus one is at most `places`:
    // wide when asked, or when a place needs more than 32 bits.
    static slotFormat For(size_t places, bool wide);
    size_t width() const { return wide ? sizeof(uint64_t) : sizeof(uint32_t); }
    uint64_t make(uint64_t hash, size_t at) const {
      return ((hash & tagMask) << placeBits) | (at + 1);
    }
    uint64_t tag(uint64_t slot) const { return slot >> placeBits; }
    size_t record(uint64_t slot) const { return static_cast<size_t>(slot & placeMask) - 1; }
    // Whether a record at `at` fits.
    bool holds(size_t at) const { return at < placeMask; }
  };

  record recordAt(size_t at) const;
  value_type at(size_t at) const;
  size_t after(size_t at) const { return recordAt(at).end(); }
  // The first record at or after `at` that no later key has replaced.
  size_t liveFrom(size_t at) const;
  std::string_view keyAt(size_t at) const;
  uint64_t hashOf(std::string_view key) const;
  // Slot `i` of a block of slots in `format`.
  static uint64_t loadSlot(const char* slots, const slotFormat& format, size_t i) {
    const char* slot = slots + i * format.width();
    if (format.wide) return load<uint64_t>(slot);
    return load<uint32_t>(slot);
  }
  static void storeSlot(char* slots, const slotFormat& format, size_t i, uint64_t value) {
    char* slot = slots + i * format.width();
    if (format.wide) {
      std::memcpy(slot, &value, sizeof value);
    } else {
      uint32_t narrow = static_cast<uint32_t>(value);
      std::memcpy(slot, &narrow, sizeof narrow);
    }
  }
  template <typename Word>
  static Word load(const char* p) {
    Word word;
    std::memcpy(&word, p, sizeof word);
    return word;
  }
  uint64_t slotAt(size_t i) const { return loadSlot(slots_.get(), format_, i); }
  void setSlot(size_t i, uint64_t value) { storeSlot(slots_.get(), format_, i, value); }
  // The slot that holds `key`, or the empty slot where it would go.
  size_t slotOf(std::string_view key, uint64_t hash) const;
  // The record's key, unless a lookup will find it: then that key's
  // record before it is marked as replaced.
  bool appendRecord(std::string_view key, std::string_view value, size_t& at);
  void markReplaced(size_t at) { text_.data()[at] |= 1; }
  // Puts the record at `at` into the index, over an earlier record of the
  // same key; the index has room.
  void place(size_t at, uint64_t hash);
  // A fresh index of `capacity` slots in `format`, holding what the old
  // one held; false when the memory cannot be had.
  bool rebuild(size_t capacity, const slotFormat& format);
  // Room in the index for one entry more, whose record goes at the end of
  // the text.
  bool roomForOne();
  bool addNew(size_t slot, uint64_t hash, std::string_view key, std::string_view value);

  ByteBuffer text_;
  // `capacity_` slots in `format_`; the top half of a key's hash picks the
  // slot where its lookup starts.
  MallocBlock<char> slots_;
  slotFormat format_;
  size_t capacity_ = 0;  // any number of slots, or 0
  size_t size_ = 0;
  // Records after this place in the text are not indexed yet; there are
  // `appended_` of them.
  size_t indexed_ = 0;
  size_t appended_ = 0;
  // The hash's secret, the same for every map of a process; each map holds
  // a copy so that hashing reads it from the map itself.
  struct hashKey {
    uint64_t words[2];
    static hashKey OfProcess();
  };
  hashKey key_ = hashKey::OfProcess();
};

}  // namespace launcher
