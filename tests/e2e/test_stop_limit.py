# SPDX-License-Identifier: Apache-2.0
"""stop.timeout and stop.thread-dump in bin/launcher.properties: a server
that outlasts the limit after SIGTERM is asked for a thread dump where one is
wanted, then killed, and `stop` (or `restart`) goes on as for any end."""

import os
import re
import sys
import time
import unittest

from harness import InstallTestCase, leader_runs

# A stand-in java that ends $STANDIN_TERM_DELAY seconds after SIGTERM, or
# never when that is not set. On SIGQUIT it writes the file "quit" into
# $FAKE_JAVA_RECORD and a few lines of a dump to its standard output, the
# launcher log, a little apart, then runs on (or ends, with
# $STANDIN_QUIT_ENDS). It writes "pid" once its handlers are in place.
STANDIN_JAVA = f"""#!{sys.executable} -S
import os, signal, sys, time
if sys.argv[-1] == "-version":
    sys.stderr.write('openjdk version "17.0.15" 2025-04-15\\n')
    sys.exit(0)
rec = os.environ["FAKE_JAVA_RECORD"]
term_delay = os.environ.get("STANDIN_TERM_DELAY")
ending = []
def on_term(*_):
    if term_delay is not None:
        ending.append(time.monotonic() + float(term_delay))
def on_quit(*_):
    open(os.path.join(rec, "quit"), "w").close()
    for i in range(3):
        sys.stdout.write(f"dump line {{i}} of {{os.getpid()}}\\n")
        sys.stdout.flush()
        time.sleep(0.1)
    if os.environ.get("STANDIN_QUIT_ENDS"):
        os._exit(0)
signal.signal(signal.SIGTERM, on_term)
signal.signal(signal.SIGQUIT, on_quit)
with open(os.path.join(rec, "pid.tmp"), "w") as f:
    f.write(str(os.getpid()))
os.rename(os.path.join(rec, "pid.tmp"), os.path.join(rec, "pid"))
while not ending or time.monotonic() < ending[0]:
    time.sleep(0.02)
sys.stdout.write("ended after TERM\\n")
"""

KILL_LINE = "INFO: the server did not stop within {} seconds: sending SIGKILL\n"
DUMP_LINE = "INFO: the server did not stop within {} seconds: its threads are dumped in {}\n"


class StopLimitCase(InstallTestCase):

    def setUp(self):
        super().setUp()
        self.app.write_abs(os.path.join(self.app.java_home, "bin", "java"), STANDIN_JAVA, 0o755)
        self.log_path = self.app.path("var/log/launcher.log")

    def configure(self, **keys):
        lines = ["main-class=ServerMain"]
        lines += [f"stop.{key.replace('_', '-')}={value}" for key, value in keys.items()]
        self.app.write("bin/launcher.properties", "\n".join(lines) + "\n")

    def start(self, **env):
        pid = self.assert_started(env=self.app.env(**env))
        self.assertEqual(int(self.app.recorded("pid")), pid)
        return pid

    def stop(self, command="stop", **env):
        began = time.monotonic()
        status, out, err = self.app.run(command, env=self.app.env(**env), timeout=60)
        return status, out, err, time.monotonic() - began

    def log(self):
        with open(self.log_path) as f:
            return f.read()


class StopLimitTest(StopLimitCase):

    def test_a_server_that_ignores_sigterm_is_killed_after_the_limit(self):
        for dump in (False, True):
            with self.subTest(thread_dump=dump):
                self.configure(timeout=1, thread_dump=str(dump).lower())
                pid = self.start()
                status, out, err, took = self.stop()
                expected = (DUMP_LINE.format(1, self.log_path) if dump else "") + \
                    KILL_LINE.format(1) + f"INFO: Stopped {pid}\n"
                self.assertEqual((status, out, err), (0, expected, ""))
                self.assertGreaterEqual(took, 1)
                self.assertFalse(leader_runs(pid))
                self.assertEqual(self.app.pid_file(), "")
                quit_seen = os.path.exists(os.path.join(self.app.record, "quit"))
                self.assertEqual(quit_seen, dump)
                # The dump was written whole before the kill, and the server
                # never saw the end that SIGTERM would have given it.
                dumped = "".join(f"dump line {i} of {pid}\n" for i in range(3))
                self.assertEqual(dumped in self.log(), dump)
                self.assertNotIn("ended after TERM", self.log())
                os.remove(os.path.join(self.app.record, "pid"))
                if dump:
                    os.remove(os.path.join(self.app.record, "quit"))

    def test_a_server_that_ends_in_time_or_during_its_dump_is_not_killed(self):
        cases = [
            # Ends half a second before the limit of 2 seconds.
            ({"STANDIN_TERM_DELAY": "1.5"}, "ended after TERM\n", False),
            # Outlasts the limit, and ends once it has dumped its threads.
            ({"STANDIN_QUIT_ENDS": "1"}, "dump line 2 of {pid}\n", True),
        ]
        for env, last, dumped in cases:
            with self.subTest(env=env):
                self.configure(timeout=2, thread_dump="true")
                pid = self.start(**env)
                status, out, err, took = self.stop()
                expected = (DUMP_LINE.format(2, self.log_path) if dumped else "") + \
                    f"INFO: Stopped {pid}\n"
                self.assertEqual((status, out, err), (0, expected, ""))
                self.assertGreaterEqual(took, 1.5)
                self.assertTrue(self.log().endswith(last.format(pid=pid)), self.log())
                self.assertEqual(self.app.pid_file(), "")
                os.remove(os.path.join(self.app.record, "pid"))

    def test_restart_kills_a_server_that_outlasts_the_limit_then_starts(self):
        self.configure(timeout=1)
        first = self.start()
        os.remove(os.path.join(self.app.record, "pid"))
        status, out, err, _ = self.stop("restart")
        self.assertEqual(status, 0, err)
        m = re.fullmatch(re.escape(KILL_LINE.format(1)) + rf"INFO: Stopped {first}\n"
                         r"INFO: started as (\d+)\n", out)
        self.assertIsNotNone(m, out)
        second = int(m.group(1))
        self.app.pids.append(second)
        self.assertFalse(leader_runs(first))
        self.assertEqual(int(self.app.recorded("pid")), second)

    def test_kill_and_a_missing_configuration_know_no_limit(self):
        self.configure(timeout=1, thread_dump="true")
        pid = self.start()
        self.assertEqual(self.stop("kill")[:3], (0, f"INFO: Killed {pid}\n", ""))
        os.remove(os.path.join(self.app.record, "pid"))
        # Without the file, stop waits for as long as the server takes.
        pid = self.start(STANDIN_TERM_DELAY="1.5")
        os.remove(self.app.path("bin/launcher.properties"))
        self.assertEqual(self.stop()[:3], (0, f"INFO: Stopped {pid}\n", ""))
        self.assertFalse(os.path.exists(os.path.join(self.app.record, "quit")))

    def test_a_malformed_value_fails_stop_and_restart_alone(self):
        path = self.app.path("bin/launcher.properties")
        cases = [
            ({"timeout": "0"}, f'invalid stop.timeout in {path}: "0" is not a whole number of '
                               "seconds of at least 1"),
            ({"timeout": "5s"}, f'invalid stop.timeout in {path}: "5s" is not a whole number '
                                "of seconds of at least 1"),
            ({"thread_dump": "yes"}, f'invalid stop.thread-dump in {path}: "yes" is not true '
                                     "or false"),
        ]
        self.configure()
        pid = self.start()
        for keys, message in cases:
            self.configure(**keys)
            for command in ("stop", "restart"):
                with self.subTest(keys=keys, command=command):
                    self.assertEqual(self.app.run(command), (1, "", f"ERROR: {message}\n"))
                    self.assertEqual(self.app.run("status"), (0, f"INFO: Running as {pid}\n", ""))
        # start and run read neither key; kill ends the server all the same.
        self.assertEqual(self.app.run("start"), (1, "", f"ERROR: already running as {pid}\n"))
        self.assertEqual(self.app.run("kill"), (0, f"INFO: Killed {pid}\n", ""))


if __name__ == "__main__":
    unittest.main()
