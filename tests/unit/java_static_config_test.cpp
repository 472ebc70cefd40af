// SPDX-License-Identifier: Apache-2.0
#include "args/java_static_config.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace launcher {
namespace {

// Pins the table of implicit JVM options, which is keyed by major version as text. The tests check
// the set of keys, the rows exactly as stored, including the empty first entry some of them have,
// and that a lookup gives a null pointer for a key without a row.
bool contains(const StringList& row, const std::string& entry) {
  return std::find(row.begin(), row.end(), entry) != row.end();
}

TEST(ImplicitJvmConfigTest, HoldsRowsForVersions21To28Only) {
  StringList keys;
  for (const auto& [key, row] : ImplicitJvmConfig()) keys.push_back(key);
  EXPECT_EQ(keys, (StringList{"21", "22", "23", "24", "25", "26", "27", "28"}));
}

TEST(ImplicitJvmConfigTest, RowsAsStored) {
  // The empty entry belongs to the stored row and must not be tidied away here.
  EXPECT_EQ(*LookupImplicitJvmConfig("21"), (StringList{"", "-XX:+EnableDynamicAgentLoading"}));
  EXPECT_EQ(*LookupImplicitJvmConfig("26"),
            (StringList{"-XX:+EnableDynamicAgentLoading", "--add-modules=jdk.incubator.vector",
                        "--sun-misc-unsafe-memory-access=allow",
                        "--enable-native-access=ALL-UNNAMED", "-XX:+UseCompactObjectHeaders"}));

  struct Case {
    std::string key;
    bool leadingEmpty;
    bool compactHeaders;
  };
  for (const Case& c : {Case{"21", true, false}, Case{"22", true, false}, Case{"23", true, false},
                        Case{"24", true, false}, Case{"25", true, true}, Case{"26", false, true},
                        Case{"27", false, false}, Case{"28", false, false}}) {
    const StringList* row = LookupImplicitJvmConfig(c.key);
    ASSERT_NE(row, nullptr) << c.key;
    EXPECT_EQ(row->front().empty(), c.leadingEmpty) << c.key;
    // Counts over the whole row, so an empty entry anywhere but in front fails too.
    EXPECT_EQ(std::count(row->begin(), row->end(), ""), c.leadingEmpty ? 1 : 0) << c.key;
    EXPECT_EQ(contains(*row, "-XX:+UseCompactObjectHeaders"), c.compactHeaders) << c.key;
    EXPECT_TRUE(contains(*row, "-XX:+EnableDynamicAgentLoading")) << c.key;
  }
}

TEST(ImplicitJvmConfigTest, LookupIsExactText) {
  // Nothing is trimmed or parsed: "21.0" and "021" miss the row for "21", so a caller must cut the
  // version down first.
  for (const char* key : {"20", "29", "17", "1", "", "021", "21.0", "21 ", "21+35", "2"}) {
    EXPECT_EQ(LookupImplicitJvmConfig(key), nullptr) << '"' << key << '"';
  }
}

}  // namespace
}  // namespace launcher
