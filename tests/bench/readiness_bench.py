#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What waiting for readiness costs, measured side by side for ready.port and
ready.log-line, never run by the test suite:

    tests/bench/readiness_bench.py BUILD/launcher [TRIALS]

- delay: from the stand-in server's listen() (or its write of the log line),
  taken on CLOCK_MONOTONIC just before the call, to the moment `launcher
  start` has ended, as its parent sees it (median, 90th percentile, worst);
- CPU: the launcher's own user and system time while it waits, as a share
  of one core: the rusage of a start that waits 5.5 s less that of one that
  waits 0.5 s, over the 5 s between them.

The stand-in waits a random 0.3 to 0.5 s before it listens or logs, so that
the moment falls anywhere between two of the launcher's looks.
"""

import os
import random
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
os.environ.setdefault("LAUNCHER_BIN", os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "")
import harness  # noqa: E402

STANDIN = f"""#!{sys.executable} -S
import os, socket, sys, time
if sys.argv[-1] == "-version":
    sys.stderr.write('openjdk version "17.0.15" 2025-04-15\\n')
    sys.exit(0)
time.sleep(float(os.environ["BENCH_DELAY"]))
if os.environ["BENCH_MODE"] == "port":
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", int(os.environ["BENCH_PORT"])))
    t = time.clock_gettime(time.CLOCK_MONOTONIC)
    s.listen()
else:
    t = time.clock_gettime(time.CLOCK_MONOTONIC)
    os.write(1, b"org.example.Server main INFO: Server startup in 812 ms\\n")
with open(os.environ["BENCH_STAMP"] + ".tmp", "w") as f:
    f.write(repr(t))
os.rename(os.environ["BENCH_STAMP"] + ".tmp", os.environ["BENCH_STAMP"])
while True:
    time.sleep(1)
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Bench:
    def __init__(self):
        self.app = harness.Install()
        self.app.write_abs(os.path.join(self.app.java_home, "bin", "java"), STANDIN, 0o755)
        self.port = free_port()
        self.stamp = os.path.join(self.app.tmp, "stamp")

    def configure(self, mode):
        key = f"ready.port={self.port}" if mode == "port" else "ready.log-line=Server startup in"
        self.app.write("bin/launcher.properties", f"main-class=ServerMain\n{key}\n")

    def start(self, mode, delay):
        """(seconds from the stamp to start's end, start's CPU seconds)."""
        if os.path.exists(self.stamp):
            os.remove(self.stamp)
        env = self.app.env(BENCH_MODE=mode, BENCH_DELAY=str(delay), BENCH_PORT=str(self.port),
                           BENCH_STAMP=self.stamp)
        proc = subprocess.Popen([self.app.exe, "start"], env=env, cwd=self.app.tmp,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        _, status, usage = os.wait4(proc.pid, 0)
        ended = time.clock_gettime(time.CLOCK_MONOTONIC)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out = proc.stdout.read().decode()
        pid = int(re.fullmatch(r"INFO: started as (\d+)\n", out).group(1))
        self.app.pids.append(pid)
        # The stand-in writes its stamp after the call, maybe after start's end.
        assert harness.wait_until(lambda: os.path.exists(self.stamp), timeout=10)
        with open(self.stamp) as f:
            stamped = float(f.read())
        stop = self.app.run("stop")
        assert stop[0] == 0, stop
        return ended - stamped, usage.ru_utime + usage.ru_stime


def main():
    if not harness.LAUNCHER:
        sys.exit("usage: readiness_bench.py BUILD/launcher [TRIALS]")
    trials = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    bench = Bench()
    try:
        rows = []
        for mode in ("port", "log-line"):
            bench.configure(mode)
            delays = sorted(bench.start(mode, random.uniform(0.3, 0.5))[0] * 1000
                            for _ in range(trials))
            short = [bench.start(mode, 0.5)[1] for _ in range(3)]
            long = [bench.start(mode, 5.5)[1] for _ in range(3)]
            cpu = (statistics.median(long) - statistics.median(short)) / 5.0 * 100
            rows.append((mode, statistics.median(delays), delays[int(len(delays) * 0.9) - 1],
                         delays[-1], cpu))
        print(f"{'readiness':<10} {'median ms':>10} {'p90 ms':>8} {'max ms':>8} {'CPU % of a core':>16}")
        for mode, median, p90, worst, cpu in rows:
            print(f"{mode:<10} {median:>10.2f} {p90:>8.2f} {worst:>8.2f} {cpu:>16.2f}")
    finally:
        bench.app.cleanup()


if __name__ == "__main__":
    main()
