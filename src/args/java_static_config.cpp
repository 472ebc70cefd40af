// SPDX-License-Identifier: Apache-2.0
#include "args/java_static_config.h"

namespace launcher {

// Maps a Java major version, as text, to the extra JVM options that version gets. The table is
// built on the first call and shared read-only afterwards, so references and pointers into it stay
// valid and callers own nothing. Versions do not inherit from one another: an option meant for
// several must be repeated in each row.
const std::map<std::string, StringList>& ImplicitJvmConfig() {
  // The leading empty entries of rows 21 to 25 are kept as stored: they are
  // never passed to java, but the verbose display of a row shows them.
  static const std::map<std::string, StringList> kTable = {
      {"21", {"", "-XX:+EnableDynamicAgentLoading"}},
      {"22", {"", "-XX:+EnableDynamicAgentLoading", "--add-modules=jdk.incubator.vector"}},
      {"23", {"", "-XX:+EnableDynamicAgentLoading", "--add-modules=jdk.incubator.vector"}},
      {"24",
       {"", "-XX:+EnableDynamicAgentLoading", "--add-modules=jdk.incubator.vector",
        "--sun-misc-unsafe-memory-access=allow", "--enable-native-access=ALL-UNNAMED"}},
      {"25",
       {"", "-XX:+EnableDynamicAgentLoading", "--add-modules=jdk.incubator.vector",
        "--sun-misc-unsafe-memory-access=allow", "--enable-native-access=ALL-UNNAMED",
        "-XX:+UseCompactObjectHeaders"}},
      {"26",
       {"-XX:+EnableDynamicAgentLoading", "--add-modules=jdk.incubator.vector",
        "--sun-misc-unsafe-memory-access=allow", "--enable-native-access=ALL-UNNAMED",
        "-XX:+UseCompactObjectHeaders"}},
      {"27",
       {"-XX:+EnableDynamicAgentLoading", "--add-modules=jdk.incubator.vector",
        "--sun-misc-unsafe-memory-access=allow", "--enable-native-access=ALL-UNNAMED"}},
      {"28",
       {"-XX:+EnableDynamicAgentLoading", "--add-modules=jdk.incubator.vector",
        "--sun-misc-unsafe-memory-access=allow", "--enable-native-access=ALL-UNNAMED"}},
  };
  return kTable;
}

// The key has to be the bare major version: "21" finds its row, while "21.0.2" does not. A version
// outside the table, such as "17", gives nullptr, which the caller must check before use.
const StringList* LookupImplicitJvmConfig(const std::string& major) {
  const auto& table = ImplicitJvmConfig();
  auto it = table.find(major);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace launcher
