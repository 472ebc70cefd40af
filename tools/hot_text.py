#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The static launcher's hot text: the code that `status`, `stop` and `run`
execute on this machine, found by running them, and the linker script that
gathers it ahead of the rest.

    tools/hot_text.py EXECUTABLE MAP OUTPUT

EXECUTABLE is the launcher linked without the script and MAP the linker's
map of that link (-Wl,-Map); OUTPUT receives the script, which the launcher's
final link, from the same objects, passes with -T.

What a short command keeps resident is every block of neighbouring pages
that the kernel maps around each page of text it faults in (64 KiB and
more), not the code it runs: with the linker's default order the little
that every invocation runs lies scattered among the large rest of the C
library (printf, iconv, dlopen, locales, the string functions for other
processors), and `status` touched all of it. Which of those string functions
run is the C library's choice for the processor at hand (the AVX2 forms on
one machine, the EVEX ones on another), so the list is taken by running the
commands on the building machine rather than kept by hand.

Each command runs in a throw-away installation tree with a stand-in java,
under ptrace, one instruction at a time, and so do its children until they
exec: every address executed is seen, whichever way the code was reached.
Each address falls in one input section of the map: a function of the
launcher (compiled with a section for each function), or a member of an
archive such as libc.a. The script lists those sections in .text.hot in the
order the commands first ran them, `status` first, and the read-only data
of the same archive members, with all of the launcher's own, in
.rodata.hot. A section that matches nothing in a later link is merely left
where the linker puts it: the order changes no behaviour.
"""

import ctypes
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

# ptrace requests, options and events (x86-64 Linux).
PTRACE_TRACEME = 0
PTRACE_PEEKUSER = 3
PTRACE_CONT = 7
PTRACE_SINGLESTEP = 9
PTRACE_DETACH = 17
PTRACE_SETOPTIONS = 0x4200
PTRACE_O_TRACEFORK = 0x02
PTRACE_O_TRACEVFORK = 0x04
PTRACE_O_TRACECLONE = 0x08
PTRACE_O_TRACEEXEC = 0x10
PTRACE_O_EXITKILL = 0x100000
PTRACE_EVENT_EXEC = 4
# offsetof(struct user, regs.rip)
RIP_OFFSET = 16 * 8
WALL = 0x40000000
# What trace returns for a program that ended in an exec.
EXECUTED = "exec"

_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.restype = ctypes.c_long
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


def _ptrace(request, pid, addr=0, data=0):
    ctypes.set_errno(0)
    result = _libc.ptrace(request, pid, addr, data)
    if result == -1 and request != PTRACE_PEEKUSER:
        error = ctypes.get_errno()
        raise OSError(error, f"ptrace({request}, {pid}): {os.strerror(error)}")
    return result


def trace(argv, env, cwd=None, account=None, timeout=120):
    """Runs argv under ptrace one instruction at a time, its children too
    until they exec, and returns {address: first step} of every instruction
    executed, together with the wait status of argv's process (EXECUTED if
    it ended in an exec). Its standard streams are /dev/null; it runs as
    `account` (a pwd entry) when one is given."""
    seen = {}
    steps = 0
    pid = os.fork()
    if pid == 0:
        try:
            if cwd:
                os.chdir(cwd)
            devnull = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(devnull, fd)
            if account is not None:
                os.setgroups([])
                os.setresgid(account.pw_gid, account.pw_gid, account.pw_gid)
                os.setresuid(account.pw_uid, account.pw_uid, account.pw_uid)
            if _libc.ptrace(PTRACE_TRACEME, 0, None, None) != 0:
                os._exit(126)
            os.execve(argv[0], argv, env)
        finally:
            os._exit(127)
    _, wait_status = os.waitpid(pid, WALL)
    if not os.WIFSTOPPED(wait_status):
        raise RuntimeError(f"{argv[0]} did not start under ptrace (status {wait_status:#x})")
    _ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
            PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL)
    traced = {pid}
    exit_status = None
    deadline = time.monotonic() + timeout
    _ptrace(PTRACE_SINGLESTEP, pid)
    while traced:
        if time.monotonic() > deadline:
            for each in traced:
                os.kill(each, signal.SIGKILL)
            raise TimeoutError(f"{argv} ran longer than {timeout} s under ptrace")
        stopped, wait_status = os.waitpid(-1, WALL)
        if os.WIFEXITED(wait_status) or os.WIFSIGNALED(wait_status):
            traced.discard(stopped)
            if stopped == pid:
                exit_status = wait_status
            continue
        if not os.WIFSTOPPED(wait_status):
            continue
        if stopped not in traced:
            # A new child, stopped at its start.
            traced.add(stopped)
        event = wait_status >> 16
        sig = os.WSTOPSIG(wait_status)
        if event == PTRACE_EVENT_EXEC:
            # What runs from here on is another program.
            traced.discard(stopped)
            if stopped == pid:
                exit_status = EXECUTED
            _ptrace(PTRACE_DETACH, stopped)
            continue
        # The traps of the steps and events, and a new child's first stop,
        # are the tracer's; any other signal goes on to the process.
        deliver = 0 if event or sig in (signal.SIGTRAP, signal.SIGSTOP) else sig
        rip = _ptrace(PTRACE_PEEKUSER, stopped, RIP_OFFSET) & 0xFFFFFFFFFFFFFFFF
        if rip not in seen:
            seen[rip] = steps
        steps += 1
        try:
            _ptrace(PTRACE_SINGLESTEP, stopped, 0, deliver)
        except ProcessLookupError:
            traced.discard(stopped)
    return seen, exit_status


STANDIN_JAVA = """#!/bin/sh
for a in "$@"; do last=$a; done
if [ "$last" = -version ]; then
  echo 'openjdk version "17.0.15" 2025-04-15' >&2
  exit 0
fi
[ -n "$STANDIN_SERVE" ] && exec sleep 600
exit 0
"""


class Tree:
    """A throw-away installation tree around a copy of the executable, with
    a stand-in JDK; its commands run as `account` (a pwd entry, which then
    owns the tree) when one is given."""

    def __init__(self, executable, platform="linux-amd64", account=None):
        self.account = account
        self.tmp = tempfile.mkdtemp(prefix="launcher-hot-text-")
        root = os.path.join(self.tmp, "app")
        self.exe = os.path.join(root, "bin", platform, "launcher")
        os.makedirs(os.path.dirname(self.exe))
        for rel in ("etc", "lib"):
            os.makedirs(os.path.join(root, rel))
        shutil.copy2(executable, self.exe)
        files = {
            "bin/launcher": "marker\n",
            "bin/launcher.properties": "main-class=ServerMain\n",
            "etc/node.properties": "node.environment=production\nnode.id=a1\n",
            "etc/jvm.config": "-server\n-Xmx1G\n-XX:+UseG1GC\n-XX:+ExitOnOutOfMemoryError\n",
            "etc/config.properties": "http-server.http.port=8080\n",
        }
        java = os.path.join(self.tmp, "jdk", "bin", "java")
        os.makedirs(os.path.dirname(java))
        for rel, text in files.items():
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        with open(java, "w") as f:
            f.write(STANDIN_JAVA)
        os.chmod(java, 0o755)
        self.env = {"PATH": "/usr/bin:/bin", "JAVA_HOME": os.path.dirname(os.path.dirname(java))}
        if account is not None:
            for top, dirs, names in os.walk(self.tmp):
                for name in [top] + [os.path.join(top, n) for n in dirs + names]:
                    os.chown(name, account.pw_uid, account.pw_gid)

    def run(self, command, **extra):
        user = {}
        if self.account is not None:
            user = {"user": self.account.pw_uid, "group": self.account.pw_gid,
                    "extra_groups": []}
        return subprocess.run([self.exe, command], env=dict(self.env, **extra), cwd=self.tmp,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60, **user)

    def trace(self, command, **extra):
        return trace([self.exe, command], dict(self.env, **extra), cwd=self.tmp,
                     account=self.account)

    def close(self):
        self.run("kill")
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def expect(status, code, what):
    if status is None or not os.WIFEXITED(status) or os.WEXITSTATUS(status) != code:
        raise RuntimeError(f"{what} did not exit with {code} under ptrace (status {status})")


def accounts():
    """Whom the commands run as: this process's user and, for root, also an
    unprivileged one (nobody), since root and other users take paths of
    their own through the same code (the links a path may follow, the
    checks of a pid file's owner)."""
    found = [None]
    if os.geteuid() == 0:
        try:
            found.append(pwd.getpwnam("nobody"))
        except KeyError:
            pass
    return found


def run_commands(tree, who):
    """[(name, {address: first step})] for `status` of a running server, `stop`,
    `status` of none, and `run`, in that order, in `tree`."""
    traces = []
    started = tree.run("start", STANDIN_SERVE="1")
    if started.returncode != 0:
        raise RuntimeError(f"start{who} failed: {started.stdout + started.stderr}")
    seen, status = tree.trace("status")
    expect(status, 0, f"status of a running server{who}")
    traces.append((f"`status` of a running server{who}", seen))
    seen, status = tree.trace("stop")
    expect(status, 0, f"stop{who}")
    traces.append((f"`stop`{who}", seen))
    seen, status = tree.trace("status")
    expect(status, 3, f"status of no server{who}")
    traces.append((f"`status` of none{who}", seen))
    seen, status = tree.trace("run")
    if status != EXECUTED:
        raise RuntimeError(f"run{who} did not exec java under ptrace (status {status})")
    traces.append((f"`run`{who}", seen))
    return traces


def executed_by_commands(executable):
    """The traces of run_commands for each of accounts(), each command's
    together: every user's `status` first."""
    each = []
    for account in accounts():
        who = f" as {account.pw_name}" if account else ""
        with Tree(executable, account=account) as tree:
            each.append(run_commands(tree, who))
    return [trace for traces in zip(*each) for trace in traces]


# A line of the map that names an input section, its address and size, and
# the file it came from; a long section name stands on a line of its own.
_SECTION = re.compile(r"^ (\.\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
_NAME_ALONE = re.compile(r"^ (\.\S+)$")


def input_sections(map_path):
    """[(start, end, file, section)] of the code in the link's output, sorted,
    from its map. file is "ARCHIVE:MEMBER" for an archive's member."""
    found = []
    in_memory_map = False
    pending = None
    with open(map_path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("Linker script and memory map"):
                in_memory_map = True
                continue
            if not in_memory_map:
                continue
            alone = _NAME_ALONE.match(line)
            if alone:
                pending = alone.group(1)
                continue
            match = _SECTION.match(line)
            name = None
            if match:
                name = match.group(1) or pending
            pending = None
            if not match or not name:
                continue
            start, size = int(match.group(2), 16), int(match.group(3), 16)
            source = match.group(4).strip()
            if size == 0 or not (name.startswith(".text") or name in (".init", ".fini")):
                continue
            archive = re.match(r"^(.*\.a)\((.*)\)$", source)
            if archive:
                source = os.path.basename(archive.group(1)) + ":" + archive.group(2)
            else:
                source = os.path.basename(source)
            found.append((start, start + size, source, name))
    found.sort()
    return found


def section_of(sections, address):
    """The entry of `sections` that holds `address`, or None."""
    lo, hi = 0, len(sections)
    while lo < hi:
        mid = (lo + hi) // 2
        if sections[mid][1] <= address:
            lo = mid + 1
        else:
            hi = mid
    if lo < len(sections) and sections[lo][0] <= address < sections[lo][1]:
        return sections[lo]
    return None


def statement(source, name):
    """The script's input-section statement for one section, or None for one
    that no pattern can name apart from its neighbours."""
    if ":" in source:
        return f"*{source}({name})"
    if ".ltrans" in source:
        # The link-time compiler's objects have names of the moment; the
        # launcher's functions have sections named after them.
        return f"*({name})" if name.startswith(".text.") else None
    return f"*{source}({name})"


HEADER = """/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Generated by tools/hot_text.py from what these commands executed on the
 * building machine:
{commands}.
 * The code they ran, in the order they first ran it, goes ahead of .text;
 * the read-only data of the same archive members and of the launcher's own
 * objects behind .rodata.
 */
SECTIONS
{{
  .text.hot :
  {{
    /* _fini, which exit calls: its pieces, in their order. */
    KEEP (*(SORT_NONE(.fini)))
"""


def linker_script(traces, sections):
    """The script's text for the traces of executed_by_commands."""
    ordered = []
    placed = set()
    members = []
    for _, seen in traces:
        for address, _ in sorted(seen.items(), key=lambda item: item[1]):
            entry = section_of(sections, address)
            if entry is None or entry[3] in (".init", ".fini"):
                continue
            key = (entry[2], entry[3])
            if key in placed:
                continue
            placed.add(key)
            line = statement(*key)
            if line:
                ordered.append(line)
            if ":" in entry[2] and entry[2] not in members:
                members.append(entry[2])
    commands = textwrap.fill(", ".join(name for name, _ in traces), width=76,
                             initial_indent=" *   ", subsequent_indent=" *   ")
    text = HEADER.format(commands=commands)
    text += "".join(f"    {line}\n" for line in ordered)
    text += "  }\n}\nINSERT BEFORE .text;\n\nSECTIONS\n{\n  .rodata.hot :\n  {\n"
    text += "    :*(.rodata .rodata.*)\n    *liblc_*.a:*(.rodata .rodata.*)\n"
    text += "".join(f"    *{member}(.rodata .rodata.*)\n" for member in members)
    text += "  }\n}\nINSERT AFTER .rodata;\n"
    return text


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(f"usage: {argv[0]} EXECUTABLE MAP OUTPUT\n")
        return 2
    executable, map_path, output = argv[1:]
    sections = input_sections(map_path)
    if not sections:
        sys.stderr.write(f"{argv[0]}: no code sections in the map {map_path}\n")
        return 1
    try:
        traces = executed_by_commands(executable)
    except (OSError, RuntimeError) as error:
        sys.stderr.write(f"{argv[0]}: could not run the launcher's commands under ptrace: {error}\n")
        return 1
    text = linker_script(traces, sections)
    with open(output + ".tmp", "w") as f:
        f.write(text)
    os.replace(output + ".tmp", output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
