# SPDX-License-Identifier: Apache-2.0
"""Runs a program under a system-call filter that refuses chosen calls.

    python3 seccomp.py CALL=ERRNO[,CALL=ERRNO...] PROGRAM [ARG...]

installs a seccomp filter in which each named call fails with the given
error (a name such as EPERM, ENOSYS or EINVAL), every other call goes
through (wait4_nohang names wait4 with WNOHANG, a wait that does not block), and then execs PROGRAM. The filter stays with the program and
everything it starts, as a container's or a service unit's does.
`deny_prefix(...)` gives the argument list that does this for a subprocess.
"""

import ctypes
import errno
import os
import struct
import sys

# The calls the launcher may use and that a filter written before they
# existed refuses, three old ones that a strict filter may refuse as well
# (the wait for a child among them), and the C library's own calls at
# start-up (restartable sequences, and the random bytes its allocator asks
# for), by processor as `uname -m` names it:
# the audit architecture a filter checks first, and each call's number. The
# calls from 424 on have one number everywhere.
_NEWER_CALLS = {
    "pidfd_send_signal": 424,
    "pidfd_open": 434,
    "clone3": 435,
    "close_range": 436,
    "openat2": 437,
    "faccessat2": 439,
}
_MACHINES = {
    "x86_64": (0xC000003E, {"close": 3, "getpid": 39, "wait4": 61, "rseq": 334, "getrandom": 318}),
    "aarch64": (0xC00000B7, {"close": 57, "getpid": 172, "wait4": 260, "rseq": 293, "getrandom": 278}),
    "ppc64le": (0xC0000015, {"close": 6, "getpid": 20, "wait4": 114, "rseq": 387, "getrandom": 359}),
    "riscv64": (0xC00000F3, {"close": 57, "getpid": 172, "wait4": 260, "rseq": 293, "getrandom": 278}),
}
# A filter acts on the calls of the processor this runs on; under an
# emulator such as qemu-user, on the emulator's calls, not its program's.
MACHINE = os.uname().machine
if MACHINE not in _MACHINES:
    raise ImportError(f"no system-call numbers known for the processor {MACHINE}")
_AUDIT_ARCH, _OLDER_CALLS = _MACHINES[MACHINE]
SYSCALLS = {**_NEWER_CALLS, **_OLDER_CALLS}
# Calls refused only with a flag among their arguments, as a filter may
# refuse them: the name, then the call, the argument's index and the flag.
# The four processors store the arguments little-endian.
_CONDITIONAL = {"wait4_nohang": ("wait4", 2, 1)}  # WNOHANG

_BPF_LD_W_ABS = 0x20
_BPF_JEQ_K = 0x15
_BPF_JSET_K = 0x45
_BPF_RET_K = 0x06
_SECCOMP_RET_ALLOW = 0x7FFF0000
_SECCOMP_RET_ERRNO = 0x00050000
_PR_SET_NO_NEW_PRIVS = 38
_PR_SET_SECCOMP = 22
_SECCOMP_MODE_FILTER = 2


def _insn(code, jt, jf, k):
    return struct.pack("HBBI", code, jt, jf, k)


def _program(denied):
    """A BPF program: other architectures pass, each denied call returns its
    errno, everything else is allowed."""
    insns = [
        _insn(_BPF_LD_W_ABS, 0, 0, 4),  # seccomp_data.arch
        _insn(_BPF_JEQ_K, 1, 0, _AUDIT_ARCH),
        _insn(_BPF_RET_K, 0, 0, _SECCOMP_RET_ALLOW),
        _insn(_BPF_LD_W_ABS, 0, 0, 0),  # seccomp_data.nr
    ]
    for number, err, *condition in sorted(denied, key=len):
        if not condition:
            insns.append(_insn(_BPF_JEQ_K, 0, 1, number))
            insns.append(_insn(_BPF_RET_K, 0, 0, _SECCOMP_RET_ERRNO | (err & 0xFFFF)))
            continue
        # The call's number is lost once an argument is loaded: the call
        # ends here either way, and the rules that follow are for others.
        index, flag = condition
        insns.append(_insn(_BPF_JEQ_K, 0, 4, number))
        insns.append(_insn(_BPF_LD_W_ABS, 0, 0, 16 + 8 * index))  # seccomp_data.args[index]
        insns.append(_insn(_BPF_JSET_K, 0, 1, flag))
        insns.append(_insn(_BPF_RET_K, 0, 0, _SECCOMP_RET_ERRNO | (err & 0xFFFF)))
        insns.append(_insn(_BPF_RET_K, 0, 0, _SECCOMP_RET_ALLOW))
    insns.append(_insn(_BPF_RET_K, 0, 0, _SECCOMP_RET_ALLOW))
    return b"".join(insns), len(insns)


def parse_rules(rules):
    denied = []
    for item in rules.split(","):
        name, _, err = item.partition("=")
        if not hasattr(errno, err):
            raise ValueError(f"bad filter entry {item!r}")
        if name in _CONDITIONAL:
            call, index, flag = _CONDITIONAL[name]
            denied.append((SYSCALLS[call], getattr(errno, err), index, flag))
        elif name in SYSCALLS:
            denied.append((SYSCALLS[name], getattr(errno, err)))
        else:
            raise ValueError(f"bad filter entry {item!r}")
    return denied


def install(denied):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int] + [ctypes.c_ulong] * 4
    code, count = _program(denied)
    buf = ctypes.create_string_buffer(code, len(code))
    # struct sock_fprog: unsigned short len, then (aligned) the pointer.
    prog = struct.pack("HxxxxxxQ", count, ctypes.addressof(buf))
    prog_buf = ctypes.create_string_buffer(prog, len(prog))
    if libc.prctl(_PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_NO_NEW_PRIVS)")
    if libc.prctl(_PR_SET_SECCOMP, _SECCOMP_MODE_FILTER, ctypes.addressof(prog_buf), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_SECCOMP)")


def deny_prefix(rules):
    """The argument list that runs what follows it under the filter `rules`."""
    parse_rules(rules)
    return [sys.executable, os.path.abspath(__file__), rules]


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    install(parse_rules(argv[1]))
    os.execvp(argv[2], argv[2:])
    return 127


if __name__ == "__main__":
    sys.exit(main(sys.argv))
