#include "text/property_map.h"

#include <algorithm>
#include <bits/functexcept.h>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "sys/memory.h"

namespace launcher {

namespace {

constexpr size_t kMinCapacity = 16;
// A slot names its entry in 32 bits, one value of which means "empty".
constexpr size_t kMaxEntries = 0xfffffffeu;
constexpr size_t kMaxCapacity = size_t{1} << 32;

uint64_t load64(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

uint64_t load32(const char* p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

uint64_t mixWord(uint64_t h, uint64_t word) {
  h = (h ^ word) * 0x9E3779B97F4A7C15u;
  return h ^ (h >> 32);
}

// A hash of the key's bytes, eight at a time, with a final mix so that
// every input bit reaches the low bits that pick the slot. The bytes that
// do not fill a word are read as one word overlapping the one before (or
// as two overlapping halves, for keys under eight bytes), never byte by
// byte. Inlined, it costs a fraction of a general-purpose string hash on
// the short keys of configuration files.
uint32_t tagOf(std::string_view key) {
  const char* p = key.data();
  size_t n = key.size();
  uint64_t h = 0x243F6A8885A308D3u ^ n;
  if (n >= 8) {
    const char* last = p + n - 8;
    for (; p < last; p += 8) h = mixWord(h, load64(p));
    h = mixWord(h, load64(last));
  } else if (n >= 4) {
    h = mixWord(h, load32(p) | (load32(p + n - 4) << 32));
  } else if (n > 0) {
    uint64_t word = static_cast<unsigned char>(p[0]) |
                    (uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
                    (uint64_t{static_cast<unsigned char>(p[n - 1])} << 16);
    h = mixWord(h, word);
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDu;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53u;
  h ^= h >> 33;
  return static_cast<uint32_t>(h);
}

uint32_t slotTag(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }
size_t slotEntry(uint64_t slot) { return static_cast<size_t>(slot & 0xffffffffu) - 1; }
uint64_t makeSlot(uint32_t tag, size_t index) { return (uint64_t{tag} << 32) | (index + 1); }

// Fresh zeroed slots; calloc leaves large blocks to the kernel's zero
// pages, so slots that are never used cost no memory.
uint64_t* newSlots(size_t capacity) {
  void* slots = std::calloc(capacity, sizeof(uint64_t));
  if (slots == nullptr) std::__throw_bad_alloc();
  AdviseHugePages(slots, capacity * sizeof(uint64_t));
  return static_cast<uint64_t*>(slots);
}

}  // namespace

PropertyMap::entry::entry(size_t keyAt, size_t keyLength, size_t valueAt, size_t valueLength) {
  low_[0] = keyAt | (uint64_t{keyLength & 0xffff} << 48);
  low_[1] = valueAt | (uint64_t{valueLength & 0xffff} << 48);
  high_ = (keyLength >> 16) | ((valueLength >> 16) << 32);
}

void PropertyMap::entry::setValue(size_t at, size_t length) {
  low_[1] = at | (uint64_t{length & 0xffff} << 48);
  high_ = (high_ & 0xffffffffu) | ((length >> 16) << 32);
}

PropertyMap::PropertyMap(std::initializer_list<value_type> entries) {
  Reserve(entries.size());
  for (const value_type& e : entries) emplace(e.first, e.second);
}

PropertyMap::PropertyMap(const PropertyMap& other)
    : text_(other.text_), entries_(other.entries_), capacity_(other.capacity_) {
  if (capacity_ > 0) {
    slots_ = newSlots(capacity_);
    std::memcpy(slots_, other.slots_, capacity_ * sizeof(uint64_t));
  }
}

PropertyMap::PropertyMap(PropertyMap&& other) noexcept
    : text_(std::move(other.text_)),
      entries_(std::move(other.entries_)),
      slots_(std::exchange(other.slots_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)) {
  other.entries_.clear();
}

PropertyMap& PropertyMap::operator=(PropertyMap other) noexcept {
  std::swap(text_, other.text_);
  std::swap(entries_, other.entries_);
  std::swap(slots_, other.slots_);
  std::swap(capacity_, other.capacity_);
  return *this;
}

PropertyMap::~PropertyMap() { std::free(slots_); }

PropertyMap::value_type PropertyMap::at(size_t index) const {
  const entry& e = entries_[index];
  return {keyOf(e), std::string_view(text_.data() + e.valueAt(), e.valueLength())};
}

size_t PropertyMap::slotOf(std::string_view key, uint32_t tag) const {
  size_t mask = capacity_ - 1;
  for (size_t i = tag & mask;; i = (i + 1) & mask) {
    uint64_t slot = slots_[i];
    if (slot == 0) return i;
    if (slotTag(slot) == tag && keyOf(entries_[slotEntry(slot)]) == key) return i;
  }
}

PropertyMap::const_iterator PropertyMap::find(std::string_view key) const {
  if (entries_.empty()) return end();
  uint64_t slot = slots_[slotOf(key, tagOf(key))];
  return slot == 0 ? end() : const_iterator(this, slotEntry(slot));
}

void PropertyMap::Reserve(size_t entries) {
  if (entries > entries_.capacity()) {
    entries_.reserve(entries);
    AdviseHugePages(entries_.data() + entries_.size(),
                    (entries_.capacity() - entries_.size()) * sizeof(entry));
  }
  makeRoom(entries);
}

void PropertyMap::makeRoom(size_t entries) {
  if (entries > kMaxEntries) std::__throw_length_error("property map is too large");
  // At most three quarters of the slots are used, which keeps the probe
  // sequences short.
  size_t capacity = capacity_ == 0 ? kMinCapacity : capacity_;
  while (entries > capacity / 4 * 3 && capacity < kMaxCapacity) capacity *= 2;
  if (capacity != capacity_) rehash(capacity);
}

void PropertyMap::rehash(size_t capacity) {
  uint64_t* slots = newSlots(capacity);
  size_t mask = capacity - 1;
  for (size_t i = 0; i < capacity_; ++i) {
    uint64_t slot = slots_[i];
    if (slot == 0) continue;
    size_t j = slotTag(slot) & mask;
    while (slots[j] != 0) j = (j + 1) & mask;
    slots[j] = slot;
  }
  std::free(slots_);
  slots_ = slots;
  capacity_ = capacity;
}

void PropertyMap::add(size_t slot, uint32_t tag, const entry& e) {
  if (entries_.size() + 1 > capacity_ / 4 * 3) {
    makeRoom(entries_.size() + 1);
    slot = slotOf(keyOf(e), tag);
  }
  slots_[slot] = makeSlot(tag, entries_.size());
  entries_.push_back(e);
}

void PropertyMap::IndexText(size_t keyAt, size_t keyLength, size_t valueAt, size_t valueLength) {
  IndexText(keyAt, keyLength, valueAt, valueLength,
            tagOf(std::string_view(text_.data() + keyAt, keyLength)));
}

uint32_t PropertyMap::Prefetch(size_t keyAt, size_t keyLength) const {
  uint32_t tag = tagOf(std::string_view(text_.data() + keyAt, keyLength));
  if (capacity_ > 0) __builtin_prefetch(slots_ + (tag & (capacity_ - 1)));
  return tag;
}

void PropertyMap::IndexText(size_t keyAt, size_t keyLength, size_t valueAt, size_t valueLength,
                            uint32_t hash) {
  if (capacity_ == 0) makeRoom(1);
  std::string_view key(text_.data() + keyAt, keyLength);
  size_t slot = slotOf(key, hash);
  if (slots_[slot] != 0) {
    entries_[slotEntry(slots_[slot])].setValue(valueAt, valueLength);
    return;
  }
  add(slot, hash, entry(keyAt, keyLength, valueAt, valueLength));
}

void PropertyMap::insert_or_assign(std::string_view key, std::string_view value) {
  if (capacity_ == 0) makeRoom(1);
  uint32_t tag = tagOf(key);
  size_t slot = slotOf(key, tag);
  if (slots_[slot] != 0) {
    size_t valueAt = text_.Append(value);
    entries_[slotEntry(slots_[slot])].setValue(valueAt, value.size());
    return;
  }
  // Either view may lie in the text itself; the value's place is taken
  // before the key's copy can move the text.
  ByteBuffer copy;
  if (!text_.view().empty() && value.data() >= text_.data() &&
      value.data() < text_.data() + text_.size()) {
    copy.Append(value);
    value = copy.view();
  }
  size_t keyAt = text_.Append(key);
  size_t valueAt = text_.Append(value);
  add(slot, tag, entry(keyAt, key.size(), valueAt, value.size()));
}

bool PropertyMap::emplace(std::string_view key, std::string_view value) {
  if (contains(key)) return false;
  insert_or_assign(key, value);
  return true;
}

size_t PropertyMap::erase(std::string_view key) {
  if (entries_.empty()) return 0;
  size_t mask = capacity_ - 1;
  size_t hole = slotOf(key, tagOf(key));
  if (slots_[hole] == 0) return 0;
  size_t removed = slotEntry(slots_[hole]);
  // Shift later members of the probe run back into the hole, so that no
  // lookup stops early at it.
  for (size_t j = (hole + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
    size_t home = slotTag(slots_[j]) & mask;
    bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = 0;
  // The last entry takes the removed one's place in the list.
  size_t last = entries_.size() - 1;
  if (removed != last) {
    std::string_view lastKey = keyOf(entries_[last]);
    uint32_t tag = tagOf(lastKey);
    size_t i = slotOf(lastKey, tag);
    slots_[i] = makeSlot(tag, removed);
    entries_[removed] = entries_[last];
  }
  entries_.pop_back();
  return 1;
}

std::vector<PropertyMap::value_type> PropertyMap::Sorted() const {
  std::vector<value_type> sorted(begin(), end());
  std::sort(sorted.begin(), sorted.end(),
            [](const value_type& a, const value_type& b) { return a.first < b.first; });
  return sorted;
}

bool operator==(const PropertyMap& a, const PropertyMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    auto it = b.find(key);
    if (it == b.end() || it->second != value) return false;
  }
  return true;
}

}  // namespace launcher
