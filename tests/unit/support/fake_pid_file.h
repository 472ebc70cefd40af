// SPDX-License-Identifier: Apache-2.0
// A pid file in memory for the tests of the code that decides on its
// record: it answers from what the test set, one answer per call (the last
// one repeats), and records in order every call made to it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "record/pid_file.h"

namespace launcher::testing {

class FakePidFile final : public process::LockablePidFile {
 public:
  // What FindServer finds: the pid of a live process (opened for real, so
  // that it can be signalled and waited for), none, or an error.
  std::vector<Result<std::optional<pid_t>>> Servers = {{std::nullopt, Error()}};
  // What ReadRecord reads.
  std::vector<Result<process::PidRecord>> Records = {{process::PidRecord{}, ErrEOF()}};
  Error LockError;   // AcquireLock's answer
  Error ClearError;  // ClearPidIf's
  Error WriteError;  // WritePid's
  std::vector<std::string> Calls;

  Error AcquireLock() override { return record("AcquireLock", LockError); }
  bool Alive() override { return FindServer().value.has_value(); }

  Result<std::optional<process::LiveServer>> FindServer() override {
    Calls.push_back("FindServer");
    auto [pid, err] = next(Servers, findCalls_);
    if (err || !pid) return {std::nullopt, err};
    auto [handle, openErr] = process::ProcessHandle::Open(*pid);
    if (openErr) return {std::nullopt, Error()};
    process::PidRecord found{*pid, process::IdentityOf(*pid)};
    return {process::LiveServer{found, std::move(handle)}, Error()};
  }

  Error ClearPid() override { return record("ClearPid", Error()); }

  Result<bool> ClearPidIf(const process::PidRecord& r) override {
    Calls.push_back("ClearPidIf " + std::to_string(r.Pid));
    return {!ClearError, ClearError};
  }

  Result<int64_t> ReadPid() override {
    auto [r, err] = ReadRecord();
    return {r.Pid, err};
  }

  Result<process::PidRecord> ReadRecord() override {
    Calls.push_back("ReadRecord");
    return next(Records, readCalls_);
  }

  Error ReleaseLock() override { return record("ReleaseLock", Error()); }

  Error WritePid(int64_t pid) override {
    return record("WritePid " + std::to_string(pid), WriteError);
  }

 private:
  Error record(std::string call, Error answer) {
    Calls.push_back(std::move(call));
    return answer;
  }

  template <typename T>
  static T next(const std::vector<T>& answers, size_t& calls) {
    size_t at = calls < answers.size() ? calls : answers.size() - 1;
    ++calls;
    return answers[at];
  }

  size_t findCalls_ = 0;
  size_t readCalls_ = 0;
};

}  // namespace launcher::testing
