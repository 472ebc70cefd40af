// SPDX-License-Identifier: Apache-2.0
#include "console.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "sys/write_all.h"
#include "text/decimal.h"

namespace launcher {

namespace {

// Builds coloured, optionally journal-marked console lines and writes them out in full.
// DecideConsole settles both choices from the environment and the standard descriptors; printInfo
// and printError then pass that Console to line, which formats the text, and give the result to
// WriteAll. A failed write travels back as an Error, except a broken pipe, which ends the process.
int resetOf(int attribute) {
  switch (attribute) {
    case 1:
    case 2:
      return 22;
    case 3:
      return 23;
    case 4:
      return 24;
    case 5:
    case 6:
      return 25;
    case 7:
      return 27;
    case 8:
      return 28;
    case 9:
      return 29;
    // Colours such as 31 land here, and 0 clears every attribute, not just the colour.
    default:
      return 0;
  }
}

std::string sequence(const std::vector<int>& codes) {
  std::string out = "\x1b[";
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) out += ';';
    out += std::to_string(codes[i]);
  }
  return out + "m";
}

std::string line(const Console& console, bool toJournal, std::string_view priority,
                 std::string_view label, int labelColor, std::string_view message,
                 int messageColor) {
  // The priority precedes any colour sequence because journald looks for it at the very start of a
  // line. Without colour, "up" sent as INFO to the journal becomes "<6>INFO: up".
  std::string text(toJournal ? priority : "");
  text += ColorWrapper(console, {labelColor}).Wrap(label);
  text += ": ";
  text += ColorWrapper(console, {messageColor}).Wrap(message);
  text += '\n';
  return text;
}

std::optional<StreamId> streamId(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::nullopt;
  return StreamId{static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino)};
}

}  // namespace

JournalStreams JournalStreamsOf(const char* journalStream, std::optional<StreamId> out,
                                std::optional<StreamId> err) {
  if (journalStream == nullptr) return {};
  std::string_view value(journalStream);
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) return {};
  std::optional<uint64_t> device = ParseDigits(value.substr(0, colon), 19);
  std::optional<uint64_t> inode = ParseDigits(value.substr(colon + 1), 19);
  if (!device || !inode) return {};
  // Inode numbers are unique only within a device, so both must agree: "8:1234" names a stream
  // with device 8 and inode 1234. A stream without an id never matches.
  auto named = [&](const std::optional<StreamId>& id) {
    return id && id->Device == *device && id->Inode == *inode;
  };
  return {named(out), named(err)};
}

namespace {

bool decideColor() {
  const char* noColor = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  // An empty NO_COLOR counts as unset.
  if (noColor != nullptr && noColor[0] != '\0') return false;
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  winsize size{};
  // The window size itself is unused; the call succeeding is what marks a terminal.
  return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0;
}

}  // namespace

Console DecideConsole() {
  Console console{decideColor()};
  // Outside a service manager no stream is looked at.
  if (const char* journalStream = std::getenv("JOURNAL_STREAM")) {
    console.Journal =
        JournalStreamsOf(journalStream, streamId(STDOUT_FILENO), streamId(STDERR_FILENO));
  }
  return console;
}

std::string ColorWrapper::Wrap(std::string_view text) const {
  if (!color_) return std::string(text);
  std::vector<int> resets;
  resets.reserve(attributes_.size());
  for (int a : attributes_) resets.push_back(resetOf(a));
  return sequence(attributes_) + std::string(text) + sequence(resets);
}

Error printInfo(const Console& console, std::string_view message) {
  return WriteAll(STDOUT_FILENO, line(console, console.Journal.Stdout, "<6>", "INFO", kGreen,
                                      message, kCyan));
}

Error printError(const Console& console, std::string_view message) {
  Error writeErr = WriteAll(STDERR_FILENO, line(console, console.Journal.Stderr, "<3>", "ERROR",
                                                kRed, message, kYellow));
  if (!writeErr) return Error();
  std::string raw = writeErr.Text() + "\n";
  // A single plain write, with its result dropped, so the error returned stays that of the first
  // failure.
  ssize_t ignored = ::write(STDERR_FILENO, raw.data(), raw.size());
  (void)ignored;
  return writeErr;
}

Error printErrorDetail(const Console& console, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& detail : lines) {
    if (console.Journal.Stderr) text += "<3>";
    text += detail;
    text += '\n';
  }
  return WriteAll(STDERR_FILENO, text);
}

}  // namespace launcher
