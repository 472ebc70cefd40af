// SPDX-License-Identifier: Apache-2.0
// One owner for every child process of the launcher, and one way to start
// one: whoever holds a Child holds the process, and a child that is dropped
// without being released or waited for is killed and reaped, so that none is
// left behind by an early return.
#pragma once

#include <sys/types.h>

#include <optional>

#include "error.h"

namespace launcher::process {

class Child {
 public:
  Child() = default;
  // Takes `pid`, a child of this process, unreaped.
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  // The child's pid, or -1 when nothing is owned.
  pid_t Pid() const { return pid_; }
  bool Owned() const { return pid_ > 0; }

  // Lets the child go: it runs on, no longer owned; its pid.
  pid_t Release();
  // Kills the child (SIGKILL) and reaps it. Unreaped, its pid names it and
  // no other process, so the signal cannot reach a stranger.
  void Kill();
  // Waits for the child's end, without a time limit; its wait status.
  // Nothing is owned afterwards.
  Result<int> Wait();
  // True once the child has ended, and it is reaped then, its wait status
  // in `status` where one is given; false while it runs, and where the
  // wait itself is refused (a system-call filter), which tells nothing. A
  // child that another wait took has ended, its status unknown.
  bool Ended(std::optional<int>* status = nullptr);

 private:
  pid_t pid_ = -1;
};

// What a new child does before its program's image replaces it. `Run`
// executes in the child, between fork and exec: async-signal-safe calls
// only, nothing allocated, nothing written to memory that the parent reads
// (under vfork the child borrows the parent's memory). It ends with an
// exec; should that fail, it returns the errno of the step that failed.
struct ChildProgram {
  int (*Run)(void* context) = nullptr;
  void* Context = nullptr;
  // The child may share this process's memory until its exec (vfork),
  // which costs no copy of the address space; where the call is refused
  // (a system-call filter), the child is forked. A child that changes more
  // than its descriptors and signal mask, or that may block before its
  // exec, is always forked.
  bool MayShareMemory = false;
};

// Starts `program` in a new child and returns once its new image has
// started, or with the bare reason it did not (the errno of the failed
// step, the child reaped then). In the child, the handlers this process
// installed are back at their defaults before any signal can reach it, and
// every other disposition and the signal mask are this process's.
Result<Child> StartChild(const ChildProgram& program);

}  // namespace launcher::process
