#include "text/property_map.h"

#include <sys/auxv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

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

// The full 128-bit product of two words, folded to 64 bits: every bit of
// either factor reaches every bit of the result.
uint64_t multiplyFold(uint64_t a, uint64_t b) {
  __extension__ using u128 = unsigned __int128;
  u128 product = static_cast<u128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

constexpr uint64_t kOdd0 = 0xa0761d6478bd642fu;
constexpr uint64_t kOdd1 = 0xe7037ed1a0b428dbu;
constexpr uint64_t kOdd2 = 0x8ebc6af09c88c6e3u;

}  // namespace

// The secret of this process's hash: the random bytes the kernel hands
// every new program, passed through the mix so that the hash never
// exposes them as they are (the C library draws on them too).
PropertyMap::hashKey PropertyMap::hashKey::OfProcess() {
  static const hashKey key = [] {
    uint64_t random[2] = {kOdd1, kOdd2};
    if (const void* bytes = reinterpret_cast<const void*>(::getauxval(AT_RANDOM))) {
      std::memcpy(random, bytes, sizeof random);
    }
    uint64_t a = multiplyFold(random[0] ^ kOdd0, random[1] ^ kOdd1);
    uint64_t b = multiplyFold(random[1] ^ kOdd2, a ^ kOdd0);
    return hashKey{{a, b}};
  }();
  return key;
}

namespace {

// A keyed hash of the key's bytes, sixteen at a time: each block is folded
// into the state through a full product with the secret mixed into both
// factors, so the way two keys collide depends on the secret, and keys
// cannot be prepared to pile up on one slot. The bytes that do not fill a
// block are read as one block overlapping the one before (or as
// overlapping words and halves, for keys under sixteen bytes), never byte
// by byte. Inlined, it costs a fraction of a general-purpose string hash
// on the short keys of configuration files.
inline uint32_t keyedHash(std::string_view key, const uint64_t seed[2]) {
  const char* p = key.data();
  size_t n = key.size();
  uint64_t h = seed[0] ^ multiplyFold(n ^ kOdd0, seed[1]);
  uint64_t a;
  uint64_t b;
  if (n > 16) {
    const char* last = p + n - 16;
    for (; p < last; p += 16) h = multiplyFold(load64(p) ^ seed[1], load64(p + 8) ^ h);
    a = load64(last);
    b = load64(last + 8);
  } else if (n >= 8) {
    a = load64(p);
    b = load64(p + n - 8);
  } else if (n >= 4) {
    a = load32(p);
    b = load32(p + n - 4);
  } else if (n > 0) {
    a = static_cast<unsigned char>(p[0]) | (uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
        (uint64_t{static_cast<unsigned char>(p[n - 1])} << 16);
    b = 0;
  } else {
    a = b = 0;
  }
  h = multiplyFold(a ^ seed[1], b ^ h);
  return static_cast<uint32_t>(multiplyFold(h ^ seed[0], kOdd2));
}

uint32_t slotTag(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }
size_t slotEntry(uint64_t slot) { return static_cast<size_t>(slot & 0xffffffffu) - 1; }
uint64_t makeSlot(uint32_t tag, size_t index) { return (uint64_t{tag} << 32) | (index + 1); }

// Fresh zeroed slots, or nullptr; calloc leaves large blocks to the
// kernel's zero pages, so slots that are never used cost no memory.
uint64_t* newSlots(size_t capacity) {
  void* slots = std::calloc(capacity, sizeof(uint64_t));
  if (slots != nullptr) AdviseHugePages(slots, capacity * sizeof(uint64_t));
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
    : text_(other.text_), capacity_(other.capacity_) {
  if (!reserveEntries(other.size_)) AllocationFailure();
  if (other.size_ > 0) std::memcpy(entries_, other.entries_, other.size_ * sizeof(entry));
  size_ = other.size_;
  if (capacity_ > 0) {
    slots_ = newSlots(capacity_);
    if (slots_ == nullptr) AllocationFailure();
    std::memcpy(slots_, other.slots_, capacity_ * sizeof(uint64_t));
  }
}

PropertyMap::PropertyMap(PropertyMap&& other) noexcept
    : text_(std::move(other.text_)),
      entries_(std::exchange(other.entries_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      entryCapacity_(std::exchange(other.entryCapacity_, 0)),
      slots_(std::exchange(other.slots_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PropertyMap& PropertyMap::operator=(PropertyMap other) noexcept {
  std::swap(text_, other.text_);
  std::swap(entries_, other.entries_);
  std::swap(size_, other.size_);
  std::swap(entryCapacity_, other.entryCapacity_);
  std::swap(slots_, other.slots_);
  std::swap(capacity_, other.capacity_);
  return *this;
}

PropertyMap::~PropertyMap() {
  std::free(entries_);
  std::free(slots_);
}

PropertyMap::value_type PropertyMap::at(size_t index) const {
  const entry& e = entries_[index];
  return {keyOf(e), std::string_view(text_.data() + e.valueAt(), e.valueLength())};
}

uint32_t PropertyMap::tagOf(std::string_view key) const { return keyedHash(key, key_.words); }

size_t PropertyMap::slotOf(std::string_view key, uint32_t tag) const {
  size_t mask = capacity_ - 1;
  for (size_t i = tag & mask;; i = (i + 1) & mask) {
    uint64_t slot = slots_[i];
    if (slot == 0) return i;
    if (slotTag(slot) == tag && keyOf(entries_[slotEntry(slot)]) == key) return i;
  }
}

PropertyMap::const_iterator PropertyMap::find(std::string_view key) const {
  if (size_ == 0) return end();
  uint64_t slot = slots_[slotOf(key, tagOf(key))];
  return slot == 0 ? end() : const_iterator(this, slotEntry(slot));
}

bool PropertyMap::Reserve(size_t entries) {
  if (entries > entryCapacity_) {
    if (!reserveEntries(entries)) return false;
    AdviseHugePages(entries_ + size_, (entryCapacity_ - size_) * sizeof(entry));
  }
  return makeRoom(entries);
}

bool PropertyMap::reserveEntries(size_t entries) {
  if (entries <= entryCapacity_) return true;
  if (entries > kMaxEntries) return false;
  void* grown = std::realloc(entries_, entries * sizeof(entry));
  if (grown == nullptr) return false;
  entries_ = static_cast<entry*>(grown);
  entryCapacity_ = entries;
  return true;
}

bool PropertyMap::makeRoom(size_t entries) {
  if (entries > kMaxEntries) return false;
  // At most three quarters of the slots are used, which keeps the probe
  // sequences short.
  size_t capacity = capacity_ == 0 ? kMinCapacity : capacity_;
  while (entries > capacity / 4 * 3 && capacity < kMaxCapacity) capacity *= 2;
  return capacity == capacity_ || rehash(capacity);
}

bool PropertyMap::rehash(size_t capacity) {
  uint64_t* slots = newSlots(capacity);
  if (slots == nullptr) return false;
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
  return true;
}

bool PropertyMap::add(size_t slot, uint32_t tag, const entry& e) {
  if (size_ + 1 > capacity_ / 4 * 3) {
    if (!makeRoom(size_ + 1)) return false;
    slot = slotOf(keyOf(e), tag);
  }
  // The list at least doubles as it grows, so that adding stays linear.
  if (size_ == entryCapacity_ &&
      !reserveEntries(std::max(kMinCapacity, std::min(entryCapacity_ * 2, kMaxEntries)))) {
    return false;
  }
  slots_[slot] = makeSlot(tag, size_);
  entries_[size_++] = e;
  return true;
}

bool PropertyMap::IndexText(size_t keyAt, size_t keyLength, size_t valueAt, size_t valueLength) {
  return IndexText(keyAt, keyLength, valueAt, valueLength,
                   tagOf(std::string_view(text_.data() + keyAt, keyLength)));
}

uint32_t PropertyMap::Prefetch(size_t keyAt, size_t keyLength) const {
  uint32_t tag = tagOf(std::string_view(text_.data() + keyAt, keyLength));
  if (capacity_ > 0) __builtin_prefetch(slots_ + (tag & (capacity_ - 1)));
  return tag;
}

bool PropertyMap::IndexText(size_t keyAt, size_t keyLength, size_t valueAt, size_t valueLength,
                            uint32_t hash) {
  if (capacity_ == 0 && !makeRoom(1)) return false;
  std::string_view key(text_.data() + keyAt, keyLength);
  size_t slot = slotOf(key, hash);
  if (slots_[slot] != 0) {
    entries_[slotEntry(slots_[slot])].setValue(valueAt, valueLength);
    return true;
  }
  return add(slot, hash, entry(keyAt, keyLength, valueAt, valueLength));
}

void PropertyMap::insert_or_assign(std::string_view key, std::string_view value) {
  if (capacity_ == 0 && !makeRoom(1)) AllocationFailure();
  uint32_t tag = tagOf(key);
  size_t slot = slotOf(key, tag);
  if (slots_[slot] != 0) {
    size_t valueAt = text_.Append(value);
    entries_[slotEntry(slots_[slot])].setValue(valueAt, value.size());
    return;
  }
  if (!addCopy(slot, tag, key, value)) AllocationFailure();
}

bool PropertyMap::addCopy(size_t slot, uint32_t tag, std::string_view key, std::string_view value) {
  // Either view may lie in the text itself; the value's place is taken
  // before the key's copy can move the text.
  ByteBuffer copy;
  if (!text_.view().empty() && value.data() >= text_.data() &&
      value.data() < text_.data() + text_.size()) {
    if (!copy.TryAppend(value)) return false;
    value = copy.view();
  }
  size_t textSize = text_.size();
  if (!text_.TryAppend(key) || !text_.TryAppend(value) ||
      !add(slot, tag, entry(textSize, key.size(), textSize + key.size(), value.size()))) {
    text_.Truncate(textSize);
    return false;
  }
  return true;
}

bool PropertyMap::emplace(std::string_view key, std::string_view value) {
  if (contains(key)) return false;
  insert_or_assign(key, value);
  return true;
}

bool PropertyMap::CheckedEmplace(std::string_view key, std::string_view value) {
  if (capacity_ == 0 && !makeRoom(1)) return false;
  uint32_t tag = tagOf(key);
  size_t slot = slotOf(key, tag);
  return slots_[slot] != 0 || addCopy(slot, tag, key, value);
}

size_t PropertyMap::erase(std::string_view key) {
  if (size_ == 0) return 0;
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
  size_t last = size_ - 1;
  if (removed != last) {
    std::string_view lastKey = keyOf(entries_[last]);
    uint32_t tag = tagOf(lastKey);
    size_t i = slotOf(lastKey, tag);
    slots_[i] = makeSlot(tag, removed);
    entries_[removed] = entries_[last];
  }
  --size_;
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
