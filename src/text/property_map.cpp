// SPDX-License-Identifier: Apache-2.0
#include "text/property_map.h"

#include <sys/auxv.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>


namespace launcher {

namespace {

constexpr size_t kMinCapacity = 16;
// A wide slot names its record's place in 40 bits, one value of which
// means "empty": a terabyte of text.
constexpr unsigned kWidePlaceBits = 40;
constexpr size_t kMaxText = (size_t{1} << kWidePlaceBits) - 1;
// An index that grows one entry at a time takes places for this much text
// at least, or twice the text it has, so that the width of its places
// seldom changes.
constexpr size_t kMinPlaces = size_t{1} << 16;
// Records hashed ahead of the one being placed, so that the cache misses
// of their slots overlap with the work on the records before them (BM_Load
// and BM_LoadFile of tests/bench/properties_bench.cpp measure it).
constexpr size_t kPrefetchDepth = 8;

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
inline uint64_t keyedHash(std::string_view key, const uint64_t seed[2]) {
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
  return multiplyFold(h ^ seed[0], kOdd2);
}

// Where the lookup of a hash starts: the hash scaled to the index, which
// any number of slots allows. Its top bits decide it; the slot keeps bits
// from the other end.
size_t homeOf(uint64_t hash, size_t capacity) {
  __extension__ using u128 = unsigned __int128;
  return static_cast<size_t>((static_cast<u128>(hash) * capacity) >> 64);
}

// A record's header: the key's length times four, plus two when the value
// is not empty, plus one once a later record of the same key has replaced
// it; then, for a value that is not empty, the value's length. Each is
// seven bits a byte, lowest first, the top bit set on all bytes but the
// last. A short key with an empty value takes one byte, most others two.
size_t putNumber(char* out, size_t n) {
  size_t i = 0;
  for (; n >= 0x80; n >>= 7) out[i++] = static_cast<char>(0x80 | (n & 0x7f));
  out[i++] = static_cast<char>(n);
  return i;
}

size_t getNumber(const char* in, size_t& at) {
  size_t n = 0;
  for (unsigned shift = 0;; shift += 7) {
    unsigned char b = static_cast<unsigned char>(in[at++]);
    n |= static_cast<size_t>(b & 0x7f) << shift;
    if (b < 0x80) return n;
  }
}

size_t putHeader(char* out, size_t keyLength, size_t valueLength) {
  size_t length = putNumber(out, (keyLength << 2) | (valueLength != 0 ? 2 : 0));
  if (valueLength != 0) length += putNumber(out + length, valueLength);
  return length;
}

// Fresh zeroed slots of `width` bytes, or nullptr; calloc leaves large
// blocks to the kernel's zero pages.
char* newSlots(size_t capacity, size_t width) {
  void* slots = std::calloc(capacity, width);
  if (slots != nullptr) AdviseHugePages(slots, capacity * width);
  return static_cast<char*>(slots);
}

// The number of slots for `entries` entries: at most three quarters are
// used, which keeps the probe sequences short.
size_t capacityFor(size_t entries) { return std::max(kMinCapacity, entries / 3 * 4 + 4); }

// The number of slots to index the `records` records of a text of
// `textBytes` at once, in slots of `width` bytes, `entries` of them
// indexed already. Room for every record to be a key of its own, three
// quarters used, unless that makes the index larger than 15/16 of the
// text (many short lines, or many lines of the same few keys): then as
// many as 15/16 of the text makes room for, and the index grows should the
// keys fill it beyond denseLimit. The text is about the size of the file,
// so the two together stay under twice the file down to lines of five
// bytes, which is as short as lines of distinct keys can be by the
// million.
size_t indexCapacityFor(size_t entries, size_t records, size_t textBytes, size_t width) {
  size_t roomy = capacityFor(entries + records);
  size_t budget = textBytes / 16 * 15 / width;
  if (roomy <= budget) return roomy;
  return std::max({kMinCapacity, budget, capacityFor(entries + 1)});
}

// The most entries an index of `capacity` slots takes while a whole text
// is indexed: 9/10 used, where probes along the filled runs stay a few
// cache lines long on average.
size_t denseLimit(size_t capacity) { return capacity - capacity / 10 - 1; }

}  // namespace

PropertyMap::PropertyMap(std::initializer_list<value_type> entries) {
  for (const value_type& e : entries) emplace(e.first, e.second);
}

PropertyMap::slotFormat PropertyMap::slotFormat::For(size_t places, bool wide) {
  slotFormat format;
  format.wide = wide || places > UINT32_MAX;
  format.placeBits =
      format.wide ? kWidePlaceBits : std::max(1u, static_cast<unsigned>(std::bit_width(places)));
  format.placeMask = (uint64_t{1} << format.placeBits) - 1;
  unsigned tagBits = static_cast<unsigned>(format.width() * 8) - format.placeBits;
  format.tagMask = (uint64_t{1} << tagBits) - 1;
  return format;
}

PropertyMap::PropertyMap(const PropertyMap& other)
    : text_(other.text_),
      format_(other.format_),
      capacity_(other.capacity_),
      size_(other.size_),
      indexed_(other.indexed_),
      appended_(other.appended_),
      key_(other.key_) {
  if (capacity_ > 0) {
    slots_.reset(newSlots(capacity_, format_.width()));
    if (slots_ == nullptr) AllocationFailure();
    std::memcpy(slots_.get(), other.slots_.get(), capacity_ * format_.width());
  }
}

PropertyMap::PropertyMap(PropertyMap&& other) noexcept
    : text_(std::move(other.text_)),
      slots_(std::move(other.slots_)),
      format_(std::exchange(other.format_, slotFormat())),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)),
      indexed_(std::exchange(other.indexed_, 0)),
      appended_(std::exchange(other.appended_, 0)),
      key_(other.key_) {}

PropertyMap& PropertyMap::operator=(PropertyMap other) noexcept {
  std::swap(text_, other.text_);
  std::swap(slots_, other.slots_);
  std::swap(format_, other.format_);
  std::swap(capacity_, other.capacity_);
  std::swap(size_, other.size_);
  std::swap(indexed_, other.indexed_);
  std::swap(appended_, other.appended_);
  return *this;
}

PropertyMap::record PropertyMap::recordAt(size_t at) const {
  const char* text = text_.data();
  size_t keyField = getNumber(text, at);
  size_t valueLength = (keyField & 2) != 0 ? getNumber(text, at) : 0;
  return {at, keyField >> 2, valueLength, (keyField & 1) != 0};
}

PropertyMap::value_type PropertyMap::at(size_t at) const {
  record r = recordAt(at);
  const char* key = text_.data() + r.keyAt;
  return {std::string_view(key, r.keyLength), std::string_view(key + r.keyLength, r.valueLength)};
}

size_t PropertyMap::liveFrom(size_t at) const {
  while (at < text_.size()) {
    record r = recordAt(at);
    if (!r.replaced) return at;
    at = r.end();
  }
  return text_.size();
}

std::string_view PropertyMap::keyAt(size_t at) const {
  record r = recordAt(at);
  return {text_.data() + r.keyAt, r.keyLength};
}

uint64_t PropertyMap::hashOf(std::string_view key) const { return keyedHash(key, key_.words); }

size_t PropertyMap::slotOf(std::string_view key, uint64_t hash) const {
  uint64_t tag = hash & format_.tagMask;
  for (size_t i = homeOf(hash, capacity_);; i = i + 1 == capacity_ ? 0 : i + 1) {
    uint64_t slot = slotAt(i);
    if (slot == 0) return i;
    if (format_.tag(slot) == tag && keyAt(format_.record(slot)) == key) return i;
  }
}

PropertyMap::const_iterator PropertyMap::find(std::string_view key) const {
  if (size_ == 0) return end();
  uint64_t slot = slotAt(slotOf(key, hashOf(key)));
  return slot == 0 ? end() : const_iterator(this, format_.record(slot));
}

bool PropertyMap::appendRecord(std::string_view key, std::string_view value, size_t& at) {
  // Either view may lie in the text itself, which may move as it grows.
  const char* text = text_.data();
  bool keyInside = text != nullptr && key.data() >= text && key.data() < text + text_.size();
  bool valueInside = text != nullptr && value.data() >= text && value.data() < text + text_.size();
  size_t keyFrom = keyInside ? static_cast<size_t>(key.data() - text) : 0;
  size_t valueFrom = valueInside ? static_cast<size_t>(value.data() - text) : 0;
  if (key.size() > kMaxText || value.size() > kMaxText) return false;
  char header[20];
  size_t headerLength = putHeader(header, key.size(), value.size());
  size_t length = headerLength + key.size() + value.size();
  if (length > kMaxText - text_.size()) return false;
  char* out = text_.Reserve(length);
  if (out == nullptr) return false;
  if (keyInside) key = {text_.data() + keyFrom, key.size()};
  if (valueInside) value = {text_.data() + valueFrom, value.size()};
  std::memcpy(out, header, headerLength);
  if (!key.empty()) std::memcpy(out + headerLength, key.data(), key.size());
  if (!value.empty()) std::memcpy(out + headerLength + key.size(), value.data(), value.size());
  at = text_.size();
  text_.Commit(length);
  return true;
}

bool PropertyMap::Append(std::string_view key, std::string_view value) {
  size_t at;
  if (!appendRecord(key, value, at)) return false;
  ++appended_;
  return true;
}

void PropertyMap::place(size_t at, uint64_t hash) {
  uint64_t tag = hash & format_.tagMask;
  std::string_view key;
  bool keyRead = false;
  for (size_t i = homeOf(hash, capacity_);; i = i + 1 == capacity_ ? 0 : i + 1) {
    uint64_t slot = slotAt(i);
    if (slot == 0) {
      setSlot(i, format_.make(hash, at));
      ++size_;
      return;
    }
    if (format_.tag(slot) != tag) continue;
    if (!keyRead) {
      key = keyAt(at);
      keyRead = true;
    }
    if (keyAt(format_.record(slot)) == key) {
      markReplaced(format_.record(slot));
      setSlot(i, format_.make(hash, at));
      return;
    }
  }
}

bool PropertyMap::rebuild(size_t capacity, const slotFormat& format) {
  MallocBlock<char> slots(newSlots(capacity, format.width()));
  if (slots == nullptr) return false;
  // The slots keep only a few bits of each hash, so each key is hashed
  // again; a reader's single Index of a whole file has none to move.
  char* fresh = slots.get();
  for (size_t i = 0; i < capacity_; ++i) {
    uint64_t slot = slotAt(i);
    if (slot == 0) continue;
    size_t at = format_.record(slot);
    uint64_t hash = hashOf(keyAt(at));
    size_t j = homeOf(hash, capacity);
    while (loadSlot(fresh, format, j) != 0) j = j + 1 == capacity ? 0 : j + 1;
    storeSlot(fresh, format, j, format.make(hash, at));
  }
  slots_ = std::move(slots);
  format_ = format;
  capacity_ = capacity;
  return true;
}

bool PropertyMap::Index() {
  // The index is sized once, for what it may hold, unless that would
  // weigh more than the text: it then starts smaller and grows only when
  // the keys turn out to be that many.
  if (appended_ == 0) return true;
  // Wide slots keep more of each hash and spare more key comparisons,
  // where the index they make is small beside the text.
  bool wide = capacityFor(size_ + appended_) * sizeof(uint64_t) <= text_.size() / 8;
  slotFormat format = slotFormat::For(text_.size(), wide);
  size_t needed = indexCapacityFor(size_, appended_, text_.size(), format.width());
  if (needed > capacity_ || !format_.holds(text_.size() - 1)) {
    if (!rebuild(std::max(needed, capacity_), format)) return false;
  }
  struct pending {
    size_t at;
    uint64_t hash;
  } queue[kPrefetchDepth];
  size_t count = 0;
  size_t placed = 0;
  // Places the oldest record of the queue; false when the index must grow
  // for it and cannot. The records from it on then stay appended, not
  // indexed, so that the map is whole.
  auto placeOldest = [&] {
    const pending& oldest = queue[placed % kPrefetchDepth];
    if (size_ >= denseLimit(capacity_) && !rebuild(capacity_ + capacity_ / 4, format_)) {
      indexed_ = oldest.at;
      appended_ -= placed;
      return false;
    }
    place(oldest.at, oldest.hash);
    ++placed;
    return true;
  };
  for (size_t at = indexed_; at < text_.size(); ++count) {
    record r = recordAt(at);
    uint64_t hash = hashOf(std::string_view(text_.data() + r.keyAt, r.keyLength));
    __builtin_prefetch(slots_.get() + homeOf(hash, capacity_) * format_.width());
    if (count >= kPrefetchDepth && !placeOldest()) return false;
    queue[count % kPrefetchDepth] = {at, hash};
    at = r.end();
  }
  while (placed < count) {
    if (!placeOldest()) return false;
  }
  indexed_ = text_.size();
  appended_ = 0;
  return true;
}

bool PropertyMap::roomForOne() {
  bool roomy = capacity_ > 0 && size_ + 1 <= capacity_ / 4 * 3;
  if (roomy && format_.holds(text_.size())) return true;
  size_t capacity = roomy ? capacity_ : capacityFor(std::max(size_ * 2, size_ + 1));
  size_t text = text_.size();
  size_t places =
      std::min(kMaxText, std::max(kMinPlaces, text > kMaxText / 2 ? kMaxText : text * 2));
  return rebuild(capacity, slotFormat::For(places, false));
}

bool PropertyMap::addNew(size_t slot, uint64_t hash, std::string_view key, std::string_view value) {
  size_t at;
  if (!appendRecord(key, value, at)) return false;
  setSlot(slot, format_.make(hash, at));
  indexed_ = text_.size();
  ++size_;
  return true;
}

bool PropertyMap::CheckedEmplace(std::string_view key, std::string_view value) {
  if (!roomForOne()) return false;
  uint64_t hash = hashOf(key);
  size_t slot = slotOf(key, hash);
  return slotAt(slot) != 0 || addNew(slot, hash, key, value);
}

void PropertyMap::insert_or_assign(std::string_view key, std::string_view value) {
  if (!roomForOne()) AllocationFailure();
  uint64_t hash = hashOf(key);
  size_t slot = slotOf(key, hash);
  uint64_t found = slotAt(slot);
  if (found == 0) {
    if (!addNew(slot, hash, key, value)) AllocationFailure();
    return;
  }
  // The new record takes the old one's place in the index.
  size_t old = format_.record(found);
  size_t at;
  if (!appendRecord(key, value, at)) AllocationFailure();
  markReplaced(old);
  setSlot(slot, format_.make(hash, at));
  indexed_ = text_.size();
}

bool PropertyMap::emplace(std::string_view key, std::string_view value) {
  if (contains(key)) return false;
  insert_or_assign(key, value);
  return true;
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
