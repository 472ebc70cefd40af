// SPDX-License-Identifier: Apache-2.0
#include "text/property_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "support/null_on_huge_allocations.h"

namespace launcher {
namespace {

using Model = std::map<std::string, std::string>;

void expectSame(const PropertyMap& map, const Model& model) {
  ASSERT_EQ(map.size(), model.size());
  for (const auto& [key, value] : model) {
    auto it = map.find(key);
    ASSERT_NE(it, map.end()) << Quote(key);
    EXPECT_EQ(it->second, value) << Quote(key);
  }
  size_t seen = 0;
  for (const auto& [key, value] : map) {
    auto it = model.find(std::string(key));
    ASSERT_NE(it, model.end()) << Quote(std::string(key));
    EXPECT_EQ(value, it->second);
    ++seen;
  }
  EXPECT_EQ(seen, model.size());
}

// Random changes, checked against std::map after each round: enough keys
// for the index to grow several times, and values replaced often enough
// that most records in the text are replaced ones.
TEST(PropertyMapTest, BehavesLikeAMapThroughGrowthAndReplacement) {
  std::mt19937 rng(20240611);
  PropertyMap map;
  Model model;
  auto keyOf = [](unsigned n) {
    // Short and long keys, prefixes of one another, a NUL inside some.
    // Appended, not "k" + ...: GCC 12 at -O3 warns falsely (-Wrestrict) about
    // the inlined insert of operator+(const char*, string&&).
    std::string key = "k";
    key += std::to_string(n % 997);
    if (n % 3 == 0) key += std::string(n % 40, 'x');
    if (n % 7 == 0) key += std::string("\0z", 2);
    return key;
  };
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 800; ++i) {
      unsigned n = static_cast<unsigned>(rng() % 3000);
      std::string key = keyOf(n);
      std::string value = std::to_string(rng());
      switch (rng() % 4) {
        case 0:
          EXPECT_EQ(map.emplace(key, value), model.emplace(key, value).second);
          break;
        case 1:
          EXPECT_EQ(map.CheckedEmplace(key, value), true);
          model.emplace(key, value);
          break;
        default:
          map.insert_or_assign(key, value);
          model.insert_or_assign(key, value);
      }
    }
    expectSame(map, model);
  }
  EXPECT_EQ(map.find("absent"), map.end());
  EXPECT_FALSE(map.contains("absent"));
}

TEST(PropertyMapTest, KeepsEmptyKeysValuesAndLongOnes) {
  std::string longKey(70000, 'k');
  std::string longValue(200000, 'v');
  PropertyMap map{{"", ""}, {"a", ""}, {"", "second is ignored"}};
  map.insert_or_assign(longKey, longValue);
  map.insert_or_assign("a", longValue);
  expectSame(map, Model{{"", ""}, {"a", longValue}, {longKey, longValue}});
}

TEST(PropertyMapTest, TakesViewsOfItsOwnText) {
  PropertyMap map{{"source", "some value"}};
  // Each insert may move the text; what is inserted must survive that.
  for (int i = 0; i < 200; ++i) {
    std::string_view value = map.find("source")->second;
    map.insert_or_assign("copy" + std::to_string(i), value);
    std::string_view key = map.find("copy" + std::to_string(i))->first;
    map.insert_or_assign(key, map.find("source")->second);
  }
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(map.find("copy" + std::to_string(i))->second, "some value");
  }
  map.insert_or_assign("source", map.find("source")->second.substr(5));
  EXPECT_EQ(map.find("source")->second, "value");
}

TEST(PropertyMapTest, CopiesAreIndependentAndEqualityIgnoresOrder) {
  PropertyMap a{{"x", "1"}, {"y", "2"}};
  PropertyMap b = a;
  b.insert_or_assign("x", "changed");
  EXPECT_EQ(a.find("x")->second, "1");
  EXPECT_NE(a, b);
  b.insert_or_assign("x", "1");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, (PropertyMap{{"y", "2"}, {"x", "1"}}));
  EXPECT_NE(a, (PropertyMap{{"y", "2"}, {"x", "2"}}));
  EXPECT_NE(a, (PropertyMap{{"y", "2"}}));

  PropertyMap moved = std::move(b);
  EXPECT_EQ(moved, a);
  PropertyMap assigned;
  assigned = moved;
  EXPECT_EQ(assigned, a);
}

TEST(PropertyMapTest, SortsByUnsignedBytes) {
  PropertyMap map{{"b", "2"}, {"\xff", "3"}, {"a", "1"}, {"ab", "4"}, {"", "0"}};
  std::vector<std::pair<std::string_view, std::string_view>> want = {
      {"", "0"}, {"a", "1"}, {"ab", "4"}, {"b", "2"}, {"\xff", "3"}};
  EXPECT_EQ(map.Sorted(), want);
}

// What a reader appends is found only once indexed, later keys winning,
// and the index then takes ordinary changes.
TEST(PropertyMapTest, IndexesAppendedRecords) {
  PropertyMap map{{"kept", "0"}, {"alpha", "0"}};
  for (auto [key, value] : {std::pair{"alpha", "1"}, {"beta", "2"}, {"alpha", "3"}, {"", ""}}) {
    ASSERT_TRUE(map.Append(key, value));
  }
  ASSERT_TRUE(map.Index());
  expectSame(map, Model{{"kept", "0"}, {"alpha", "3"}, {"beta", "2"}, {"", ""}});
  map.insert_or_assign("gamma", "4");
  map.insert_or_assign("beta", "5");
  expectSame(map, Model{{"kept", "0"}, {"alpha", "3"}, {"beta", "5"}, {"", ""}, {"gamma", "4"}});
  ASSERT_TRUE(map.Index());
  EXPECT_EQ(map.size(), 5u);

  // Many records with few keys: the index is sized for the records.
  // Keys appended to, not "k" + ...: see the note on GCC 12 above.
  auto keyOf = [](int n) {
    std::string key = "k";
    key += std::to_string(n % 300);
    return key;
  };
  PropertyMap many;
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(many.Append(keyOf(i), std::to_string(i)));
  ASSERT_TRUE(many.Index());
  Model model;
  for (int i = 4700; i < 5000; ++i) model[keyOf(i)] = std::to_string(i);
  expectSame(many, model);
}

// Keys and values around the lengths where a record's header takes one
// byte more, each replaced once, so that the mark of a replaced record
// meets every form of header.
TEST(PropertyMapTest, KeepsEveryLengthAroundTheHeaderSizes) {
  const size_t keyLengths[] = {0, 1, 31, 32, 33, 63, 64, 4095, 4096, 70000};
  const size_t valueLengths[] = {0, 1, 127, 128, 16383, 16384};
  PropertyMap map;
  Model model;
  // Inserted one by one, then appended by a reader and indexed at once.
  for (bool append : {false, true}) {
    char fill = 'a';
    for (size_t k : keyLengths) {
      for (size_t v : valueLengths) {
        std::string key(k, fill);
        key += std::to_string(v) + (append ? "!" : "");
        std::string value(v, static_cast<char>(fill + 1));
        if (append) {
          ASSERT_TRUE(map.Append(key, "first"));
          ASSERT_TRUE(map.Append(key, value));
        } else {
          map.insert_or_assign(key, "first");
          map.insert_or_assign(key, value);
        }
        model[key] = value;
      }
      ++fill;
    }
  }
  ASSERT_TRUE(map.Index());
  expectSame(map, model);
}

// An index built at once for a whole text, in whichever form of slots its
// shape calls for, keeps working through the changes that follow: single
// inserts past the places it was built for, then another batch.
TEST(PropertyMapTest, KeepsItsEntriesWhenTheIndexChangesForm) {
  struct Case {
    const char* name;
    size_t entries;
    size_t valueLength;
  } cases[] = {
      {"short keys alone", 60000, 0},
      {"short pairs", 30000, 3},
      {"long values", 3000, 2000},
  };
  for (const Case& c : cases) {
    PropertyMap map;
    Model model;
    auto add = [&](size_t i, bool append) {
      // Appended to, not "k" + ...: see the note on GCC 12 above.
      std::string key = "k";
      key += std::to_string(i);
      std::string value(c.valueLength, static_cast<char>('a' + i % 26));
      if (append) {
        ASSERT_TRUE(map.Append(key, value)) << c.name;
      } else {
        map.insert_or_assign(key, value);
      }
      model[key] = value;
    };
    for (size_t i = 0; i < c.entries; ++i) add(i, true);
    ASSERT_TRUE(map.Index()) << c.name;
    expectSame(map, model);
    // Replacing every third, adding as many again: the text grows past
    // what the index was sized and placed for.
    for (size_t i = 0; i < c.entries * 2; i += 3) add(i, false);
    expectSame(map, model);
    for (size_t i = c.entries; i < c.entries * 3; ++i) add(i, true);
    ASSERT_TRUE(map.Index()) << c.name;
    expectSame(map, model);
  }
}

// Room that no process can have is refused and leaves everything as it was.
TEST(PropertyMapTest, RefusesRoomBeyondMemoryAndStaysWhole) {
  PropertyMap map{{"kept", "1"}};
  // Views of more bytes than any process may hold, which are never read.
  for (size_t size : {size_t{1} << 38, size_t{1} << 41, SIZE_MAX / 2}) {
    std::string_view huge(map.find("kept")->first.data(), size);
    EXPECT_FALSE(map.Append(huge, "")) << size;
    EXPECT_FALSE(map.Append("k", huge)) << size;
    EXPECT_FALSE(map.CheckedEmplace("k", huge)) << size;
  }
  EXPECT_TRUE(map.CheckedEmplace("added", "2"));
  EXPECT_TRUE(map.CheckedEmplace("kept", "ignored"));
  ASSERT_TRUE(map.Index());
  expectSame(map, Model{{"kept", "1"}, {"added", "2"}});
}

}  // namespace
}  // namespace launcher
