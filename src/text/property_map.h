// The property map: byte-string keys and values, keys unique, no defined
// order. All keys and values live in one buffer of text that the map owns,
// found through a flat open-addressing index, so that a reader can decode a
// whole file into the map's text and index it in place, without a string or
// a node for each entry. The index hashes keys with a secret chosen afresh
// in every process, so that keys written to collide cannot be prepared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "text/byte_buffer.h"

namespace launcher {

// Views handed out by the map stay valid until the map next changes.
class PropertyMap {
  class entry;

 public:
  using value_type = std::pair<std::string_view, std::string_view>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PropertyMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;

    const_iterator() = default;
    value_type operator*() const { return map_->at(index_); }
    // `it->second` works through a pair held by value.
    struct arrow {
      value_type pair;
      const value_type* operator->() const { return &pair; }
    };
    using pointer = arrow;
    arrow operator->() const { return {**this}; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const const_iterator& other) const = default;

   private:
    friend class PropertyMap;
    const_iterator(const PropertyMap* map, size_t index) : map_(map), index_(index) {}
    const PropertyMap* map_ = nullptr;
    size_t index_ = 0;
  };
  using iterator = const_iterator;

  PropertyMap() = default;
  // A key given twice keeps its first value.
  PropertyMap(std::initializer_list<value_type> entries);
  PropertyMap(const PropertyMap& other);
  PropertyMap(PropertyMap&& other) noexcept;
  PropertyMap& operator=(PropertyMap other) noexcept;
  ~PropertyMap();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }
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
  // Removes the key; the number of entries removed (0 or 1).
  size_t erase(std::string_view key);

  // The entries in ascending byte order of their keys, for output that
  // lists them.
  std::vector<value_type> Sorted() const;

  friend bool operator==(const PropertyMap& a, const PropertyMap& b);

  // For a reader that decodes text straight into the map, whose input
  // decides how much memory the map takes: these report memory that cannot
  // be had as false (leaving the map as it was), where the operations above
  // end in AllocationFailure. Room for about `entries` entries, the map's
  // own text to append to and rewrite, and the entry whose key and value
  // lie at the given places of that text (a later key replaces the value
  // of an earlier one). Bytes that an entry uses must not be rewritten
  // afterwards.
  bool Reserve(size_t entries);
  ByteBuffer& Text() { return text_; }
  bool IndexText(size_t keyAt, size_t keyLength, size_t valueAt, size_t valueLength);
  // The same in two steps: Prefetch hashes the key and starts fetching the
  // slot where its lookup begins; IndexText with that hash, given a few
  // entries later, then rarely waits for memory.
  uint32_t Prefetch(size_t keyAt, size_t keyLength) const;
  bool IndexText(size_t keyAt, size_t keyLength, size_t valueAt, size_t valueLength, uint32_t hash);

 private:
  // Where one entry's key and value lie in the text: four numbers below
  // 2^48, which no buffer in a 64-bit address space reaches, packed into
  // 24 bytes.
  class entry {
   public:
    entry(size_t keyAt, size_t keyLength, size_t valueAt, size_t valueLength);
    size_t keyAt() const { return low_[0] & kLow48; }
    size_t keyLength() const { return (low_[0] >> 48) | ((high_ & 0xffffffffu) << 16); }
    size_t valueAt() const { return low_[1] & kLow48; }
    size_t valueLength() const { return (low_[1] >> 48) | ((high_ >> 32) << 16); }
    void setValue(size_t at, size_t length);

   private:
    static constexpr uint64_t kLow48 = (uint64_t{1} << 48) - 1;
    uint64_t low_[2];
    uint64_t high_;
  };

  value_type at(size_t index) const;
  uint32_t tagOf(std::string_view key) const;
  std::string_view keyOf(const entry& e) const { return {text_.data() + e.keyAt(), e.keyLength()}; }
  // The slot that holds `key`, or the empty slot where it would go.
  size_t slotOf(std::string_view key, uint32_t tag) const;
  // Makes sure `entries` entries fit under the load limit; false when the
  // memory for that cannot be had.
  bool makeRoom(size_t entries);
  bool rehash(size_t capacity);
  // Room in the list for `entries` entries.
  bool reserveEntries(size_t entries);
  // Adds a new entry for a key known to be absent, at the empty slot found.
  bool add(size_t slot, uint32_t tag, const entry& e);
  // Copies a new key and value into the text and adds their entry; false
  // when the memory cannot be had.
  bool addCopy(size_t slot, uint32_t tag, std::string_view key, std::string_view value);

  ByteBuffer text_;
  // The entries in the order they were added, which is the order of
  // iteration: it owes nothing to the hash.
  entry* entries_ = nullptr;
  size_t size_ = 0;
  size_t entryCapacity_ = 0;
  // Each slot is 0 when empty, else the low 32 bits of the key's hash above
  // the entry's index plus one; the hash bits pick the home slot, so the
  // index can grow without looking at any key again.
  uint64_t* slots_ = nullptr;
  size_t capacity_ = 0;  // a power of two, or 0
  // The hash's secret, the same for every map of a process; each map holds
  // a copy so that hashing reads it from the map itself.
  struct hashKey {
    uint64_t words[2];
    static hashKey OfProcess();
  };
  hashKey key_ = hashKey::OfProcess();
};

}  // namespace launcher
