// The property map: byte-string keys and values, keys unique, no defined
// order. All keys and values live in one buffer of text that the map owns,
// found through a flat open-addressing index, so that a reader can decode a
// whole file into the map's text and index it in place, without a string or
// a node for each entry.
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

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, entries_.size()}; }
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }

  // Adds the pair, or gives a key already present the new value.
  void insert_or_assign(std::string_view key, std::string_view value);
  // Adds the pair unless the key is present; true when it was added.
  bool emplace(std::string_view key, std::string_view value);
  // Removes the key; the number of entries removed (0 or 1).
  size_t erase(std::string_view key);

  // The entries in ascending byte order of their keys, for output that
  // lists them.
  std::vector<value_type> Sorted() const;

  friend bool operator==(const PropertyMap& a, const PropertyMap& b);

  // For a reader that decodes text straight into the map: room for about
  // `entries` entries, the map's own text to append to and rewrite, and the
  // entry whose key and value lie at the given places of that text (a later
  // key replaces the value of an earlier one). Bytes that an entry uses must
  // not be rewritten afterwards.
  void Reserve(size_t entries);
  ByteBuffer& Text() { return text_; }
  void IndexText(size_t keyAt, size_t keyLength, size_t valueAt, size_t valueLength);
  // The same in two steps: Prefetch hashes the key and starts fetching the
  // slot where its lookup begins; IndexText with that hash, given a few
  // entries later, then rarely waits for memory.
  uint32_t Prefetch(size_t keyAt, size_t keyLength) const;
  void IndexText(size_t keyAt, size_t keyLength, size_t valueAt, size_t valueLength, uint32_t hash);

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
  std::string_view keyOf(const entry& e) const { return {text_.data() + e.keyAt(), e.keyLength()}; }
  // The slot that holds `key`, or the empty slot where it would go.
  size_t slotOf(std::string_view key, uint32_t tag) const;
  // Makes sure one more entry fits under the load limit.
  void makeRoom(size_t entries);
  void rehash(size_t capacity);
  // Adds a new entry for a key known to be absent, at the empty slot found.
  void add(size_t slot, uint32_t tag, const entry& e);

  ByteBuffer text_;
  std::vector<entry> entries_;
  // Each slot is 0 when empty, else the low 32 bits of the key's hash above
  // the entry's index plus one; the hash bits pick the home slot, so the
  // index can grow without looking at any key again.
  uint64_t* slots_ = nullptr;
  size_t capacity_ = 0;  // a power of two, or 0
};

}  // namespace launcher
