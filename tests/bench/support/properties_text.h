// SPDX-License-Identifier: Apache-2.0
// Large properties texts for the benchmarks, with every key unique and the
// keys in random order, as in a real file: nearly sorted keys would keep
// the reader's index in cache and flatter it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace launcher::bench {

enum class PropertiesMix {
  // A large message catalogue: readable values, \u escapes for non-ASCII
  // text, long entries continued over several lines, comments and blank
  // lines (about 120 bytes a line).
  kMessages,
  // Short unique keys and values (about 65 bytes a line), with some
  // escapes and continuations.
  kShortSettings,
  // The hardest case for the map's memory and its index: nothing but
  // "k<n>=v<n>" lines of about 19 bytes.
  kShortKeys,
  // Distinct keys of four letters and nothing else, lines of five bytes:
  // the shape whose index weighs the most beside its text.
  kBareKeys,
};

// Entry numbers in an order that looks random but repeats from run to run;
// multiplying by an odd number is a bijection, so no two entries share one.
inline uint32_t scrambled(size_t i) { return static_cast<uint32_t>(i) * 2654435761u; }

// Appends entries from number `next` on until `out` holds at least
// `target` bytes, and leaves `next` at the first entry not written, so that
// a text can be made piece by piece.
inline void AppendPropertiesText(std::string& out, PropertiesMix kind, size_t target,
                                 size_t& next) {
  out.reserve(target + 512);
  for (; out.size() < target; ++next) {
    size_t i = next;
    std::string n = std::to_string(scrambled(i));
    // Odd multiples taken modulo 2^24 are a bijection too, with shorter
    // numbers, for the first 16 million entries.
    uint32_t low = scrambled(i) & 0xffffffu;
    if (kind == PropertiesMix::kShortKeys) {
      n = std::to_string(low);
      out += "k" + n + "=v" + n + "\n";
      continue;
    }
    if (kind == PropertiesMix::kBareKeys) {
      static constexpr char kLetters[] =
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._";
      for (int shift = 0; shift < 24; shift += 6) out += kLetters[(low >> shift) & 63];
      out += '\n';
      continue;
    }
    if (kind == PropertiesMix::kShortSettings) {
      if (i % 16 == 0) out += "# group " + n + "\n\n";
      if (i % 16 == 1) {
        out += "escaped\\ key\\:" + n + " = tab\\there \\u00e9\\u20AC \\=eq \\\\back\n";
      } else if (i % 16 == 2) {
        out += "list." + n + " = alpha,\\\n    beta,\\\r\n    gamma,\\\n\tdelta\r\n";
      } else {
        out += "server.module." + n + ".setting=/opt/app/data/" + n + "/value\n";
      }
      continue;
    }
    switch (i % 8) {
      case 0:
        out += "\n# Messages of the screen " + n + ", shown to operators.\n";
        [[fallthrough]];
      case 1:
      case 2:
      case 3:
        out += "screen." + n + ".title = The operation on item " + n +
               " finished; see the log for details\n";
        break;
      case 4:
        out += "screen." + n + ".greeting = Gr\\u00fc\\u00dfe, \\u00e9t\\u00e9 \\u20AC " + n +
               "\\t(tab)\\n(new line) C:\\\\data\\\\in\n";
        break;
      case 5:
        out += "screen." + n + ".help = The first part of a long text that goes on,\\\n" +
               "        and a second part after an indented continuation,\\\r\n" +
               "        and a third part to end it " + n + "\r\n";
        break;
      case 6:
        out += "screen." + n + ".path\\ name\\:with\\=escapes : /srv/app/" + n + "/x\n";
        break;
      default:
        out += "  screen." + n + ".label\t" + "Label number " + n + " with trailing text  \n";
    }
  }
}

// About `target` bytes (at least that many) of the given mix.
inline std::string MakePropertiesText(PropertiesMix kind, size_t target) {
  std::string out;
  size_t next = 0;
  AppendPropertiesText(out, kind, target, next);
  return out;
}

}  // namespace launcher::bench
