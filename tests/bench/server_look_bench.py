#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What the look for an unrecorded server costs, side by side with a launcher
built without it, never run by the test suite:

    tests/bench/server_look_bench.py AFTER_LAUNCHER [BEFORE_LAUNCHER] [ROUNDS]

`start`, `run` and `status` are each timed from the spawn to the reap, the
launchers taking turns in every round, once among the machine's own
processes and once with 1,000 more: half of them the caller's, half of the
service user's where the bench runs as root (else all the caller's). `start`
is timed on a stopped server (its daemon child becomes a stand-in java that
serves; `stop` follows, untimed), `run` up to the stand-in's exit (it exits
at once), `status` on a running server. The figures are medians in
milliseconds, of the wall time and of the command's own CPU time (which a
busy machine stretches far less); "look" is AFTER less BEFORE, and, within
AFTER, what the 1,000 processes add.
"""

import os
import pwd
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
os.environ.setdefault("LAUNCHER_BIN", os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "")
import harness  # noqa: E402

EXTRA = 1000
COMMANDS = ("start", "run", "status")


def timed(argv, env, cwd):
    """The command's wall time and its own CPU time (user and system: the
    process itself and what it waited for, not a daemon child it leaves
    running), both in milliseconds, and its exit status. A machine busy
    with other work stretches the first far more than the second."""
    began = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = (time.perf_counter() - began) * 1000
    proc.returncode = os.waitstatus_to_exitcode(status)
    return (wall, (usage.ru_utime + usage.ru_stime) * 1000), proc.returncode


def crowd(count):
    """count sleeping processes, half of them the service user's when root."""
    user = None
    if os.geteuid() == 0:
        try:
            user = pwd.getpwnam(harness.SERVICE_USER)
        except KeyError:
            pass
    procs = []
    for i in range(count):
        cmd = ["sleep", "3600"]
        if user is not None and i % 2 == 1:
            cmd = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                   "--clear-groups", "--", *cmd]
        procs.append(subprocess.Popen(cmd, stdin=subprocess.DEVNULL))
    # setpriv execs sleep: wait until every one has.
    deadline = time.time() + 30
    while time.time() < deadline:
        if all(_is_sleep(p.pid) for p in procs):
            break
        time.sleep(0.05)
    return procs


def _is_sleep(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip() == "sleep"
    except OSError:
        return False


def measure(apps, rounds):
    """{name: {command: [ms...]}} over `rounds` rounds, the launchers in turn."""
    samples = {name: {cmd: [] for cmd in COMMANDS} for name in apps}
    for _ in range(rounds):
        for name, app in apps.items():
            serve = app.env(FAKE_JAVA_MODE="serve", FAKE_JAVA_RECORD=None)
            ms, code = timed([app.exe, "start"], serve, app.tmp)
            assert code == 0, f"{name}: start ended with {code}"
            samples[name]["start"].append(ms)
            ms, code = timed([app.exe, "status"], serve, app.tmp)
            assert code == 0, f"{name}: status ended with {code}"
            samples[name]["status"].append(ms)
            _, code = timed([app.exe, "stop"], serve, app.tmp)
            assert code == 0, f"{name}: stop ended with {code}"
            ms, code = timed([app.exe, "run"], app.env(FAKE_JAVA_RECORD=None), app.tmp)
            assert code == 0, f"{name}: run ended with {code}"
            samples[name]["run"].append(ms)
    return {name: {cmd: tuple(statistics.median(x[i] for x in v) for i in (0, 1))
                   for cmd, v in by.items()}
            for name, by in samples.items()}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    launchers = {"after": os.path.abspath(sys.argv[1])}
    if len(sys.argv) > 2:
        launchers["before"] = os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 40
    apps = {}
    for name, exe in launchers.items():
        harness.LAUNCHER = exe
        apps[name] = harness.Install()
    try:
        own = processes()
        results = {"own": measure(apps, rounds)}
        procs = crowd(EXTRA)
        try:
            results["crowd"] = measure(apps, rounds)
        finally:
            for p in procs:
                p.kill()
            for p in procs:
                p.wait()
    finally:
        for app in apps.values():
            app.cleanup()
    for i, clock in ((0, "wall"), (1, "cpu")):
        print(f"{clock + ' ms':<8} {'processes':<18} {'command':<8} " +
              " ".join(f"{n:>8}" for n in apps) + ("     look" if "before" in apps else ""))
        for where, label in (("own", "the machine's own"), ("crowd", f"+{EXTRA}")):
            for cmd in COMMANDS:
                row = [results[where][n][cmd][i] for n in apps]
                line = f"{'':<8} {label:<18} {cmd:<8} " + " ".join(f"{v:8.3f}" for v in row)
                if "before" in apps:
                    after, before = results[where]["after"][cmd][i], results[where]["before"][cmd][i]
                    line += f" {after - before:8.3f}"
                print(line)
        for cmd in COMMANDS:
            added = results["crowd"]["after"][cmd][i] - results["own"]["after"][cmd][i]
            print(f"{'':<8} what {EXTRA} processes add to the after launcher's {cmd}: {added:.3f}")
    print(f"processes on the machine: {own} before the {EXTRA} more")


def processes():
    return sum(1 for name in os.listdir("/proc") if name.isdigit())


if __name__ == "__main__":
    main()
