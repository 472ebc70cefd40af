# SPDX-License-Identifier: Apache-2.0
"""The command line, the usage text, the exit statuses and the console lines."""

import os
import shutil
import subprocess
import sys
import unittest

from harness import (QEMU_DELETED_EXECUTABLE, RELEASE, InstallTestCase, USAGE_LISTING, run_on_pty,
                     under_qemu, usage_stdout)

GREEN, YELLOW, CYAN, RED, RESET = "\x1b[32m", "\x1b[33m", "\x1b[36m", "\x1b[31m", "\x1b[0m"


class UsageTest(InstallTestCase):

    def test_empty_command_line_prints_usage_and_fails(self):
        status, out, err = self.app.run()
        self.assertEqual(status, 1)
        self.assertEqual(out, usage_stdout(self.app.exe))
        self.assertEqual(err, USAGE_LISTING)

    def test_help_options_print_usage_and_succeed(self):
        for args in (["-h"], ["--h"], ["-h", "run"], ["run", "-h"], ["-help"], ["--help"],
                     ["-help=true", "foo"], ["-help", "foo", "bar"]):
            with self.subTest(args=args):
                status, out, err = self.app.run(*args)
                self.assertEqual(status, 0)
                self.assertEqual(out, usage_stdout(self.app.exe))
                self.assertEqual(err, USAGE_LISTING)

    def test_help_option_acts_before_resolution(self):
        shutil.rmtree(self.app.etc)
        status, out, _ = self.app.run("-help", "run")
        self.assertEqual(status, 0)
        self.assertEqual(out, usage_stdout(self.app.exe))
        status, out, err = self.app.run("help")
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        self.assertEqual(err, f"ERROR: etc directory is missing: could not find directory: "
                              f"{self.app.etc}\n")

    def test_program_name_is_argument_zero_unchanged(self):
        status, out, _ = self.app.run("-h", argv0="my%dlauncher")
        self.assertEqual(status, 0)
        self.assertIn("Usage: my%dlauncher [options] command\n", out)

    def test_option_errors(self):
        cases = [
            (["-x", "run"], "flag provided but not defined: -x"),
            (["--Dname=x", "run"], "flag provided but not defined: -Dname"),
            (["run", "--pid-file"], "flag needs an argument: -pid-file"),
            (["-verbose=yes", "run"], 'invalid boolean value "yes" for -verbose: parse error'),
            (["---x", "run"], "bad flag syntax: ---x"),
            (["-=x"], "bad flag syntax: -=x"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = self.app.run(*args)
                self.assertEqual(status, 2)
                self.assertEqual(out, usage_stdout(self.app.exe))
                self.assertEqual(err, message + "\n" + USAGE_LISTING)

    def test_unknown_commands(self):
        cases = [
            (["foo", "bar"], "unknown command: foo bar"),
            (["-v"], "unknown command: "),
            (["-v", "run", "-J", "x"], "unknown command: run -J x"),
            (["foo", "-help"], "unknown command: foo -help"),
            (["-verbose", "false", "run"], "unknown command: false run"),
            (["Run2"], "unknown command: Run2"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = self.app.run(*args)
                self.assertEqual((status, out, err), (1, "", f"ERROR: {message}\n"))

    def test_command_words_in_any_case(self):
        for word in ("STOP", "Stop", "sToP"):
            with self.subTest(word=word):
                self.assertEqual(self.app.run(word)[:2], (0, "INFO: Not running\n"))
        self.assertEqual(self.app.run("-v", "Status")[0], 3)


class ExecutableTest(InstallTestCase):

    def test_wrong_name_fails_before_any_argument(self):
        for name in ("Launcher", "launcher.bin"):
            copy = os.path.join(self.app.bin, name)
            shutil.copy2(self.app.exe, copy)
            for args in ([], ["-h"], ["-help"]):
                with self.subTest(name=name, args=args):
                    status, out, err = self.app.run(*args, exe=copy)
                    self.assertEqual((status, out), (1, ""))
                    self.assertEqual(
                        err, f"ERROR: expected executable to be named 'launcher' not '{name}'\n")

    def test_outside_an_installation(self):
        os.remove(self.app.path("bin/launcher"))
        status, out, err = self.app.run("-h")
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "ERROR: could not detect installation directory\n")

    def test_symbolic_link_finds_the_real_installation(self):
        link_dir = os.path.join(self.app.tmp, "elsewhere", "bin")
        os.makedirs(link_dir)
        link = os.path.join(link_dir, "launcher")
        os.symlink(self.app.exe, link)
        status, out, err = self.app.run("-v", "stop", exe=link)
        self.assertEqual(status, 0, err)
        self.assertIn(f"InstallPath     = {self.app.root}\n", err)

    @under_qemu(QEMU_DELETED_EXECUTABLE)
    def test_deleted_executable_still_finds_its_installation(self):
        # Start the launcher from an open descriptor of a file that has been
        # unlinked: the kernel then reports its path with " (deleted)".
        script = (
            "import os, sys\n"
            "exe = sys.argv[1]\n"
            "fd = os.open(exe, os.O_RDONLY)\n"
            "os.unlink(exe)\n"
            "os.execve(fd, [exe, 'stop'], dict(os.environ))\n")
        proc = subprocess.run([sys.executable, "-c", script, self.app.exe], env=self.app.env(),
                              capture_output=True, timeout=30)
        self.assertEqual(proc.stderr.decode(), "")
        self.assertEqual((proc.returncode, proc.stdout.decode()), (0, "INFO: Not running\n"))


class ConsoleTest(InstallTestCase):

    def pty_run(self, *args, env=None, stderr_to_file=None):
        return run_on_pty([self.app.exe, *args], env or self.app.env(), self.app.tmp,
                          stderr_to_file=stderr_to_file)

    def test_colour_on_a_terminal(self):
        status, out, _ = self.pty_run("stop")
        self.assertEqual(status, 0)
        self.assertEqual(out.decode(), f"{GREEN}INFO{RESET}: {CYAN}Not running{RESET}\n")
        status, out, _ = self.pty_run("kill")
        self.assertEqual(status, 1)
        self.assertEqual(out.decode(), f"{RED}ERROR{RESET}: {YELLOW}Not running{RESET}\n")

    def test_usage_colour_on_a_terminal(self):
        status, out, _ = self.pty_run("-h")
        self.assertEqual(status, 0)
        exe = self.app.exe
        self.assertEqual(out.decode(),
                         f"{GREEN}Korvane launcher version: {YELLOW}{RELEASE}{RESET}\n{RESET}"
                         f"{GREEN}Usage: {YELLOW}{exe}{RESET} [options] command\n{RESET}"
                         f"{GREEN}Commands available: {YELLOW}run, start, stop, restart, status, "
                         f"kill, help{RESET}\n{RESET}"
                         f"{GREEN}Configuration options:\n{RESET}" + USAGE_LISTING)

    def test_colour_switched_off(self):
        for extra in ({"NO_COLOR": "1"}, {"TERM": "dumb"}):
            with self.subTest(env=extra):
                status, out, _ = self.pty_run("stop", env=self.app.env(**extra))
                self.assertEqual((status, out.decode()), (0, "INFO: Not running\n"))
        status, out, _ = self.pty_run("stop", env=self.app.env(NO_COLOR="", TERM="DUMB"))
        self.assertEqual(out.decode(), f"{GREEN}INFO{RESET}: {CYAN}Not running{RESET}\n")

    def test_standard_output_decides_for_both_streams(self):
        # Standard output on a terminal, standard error in a file: coloured.
        err_path = os.path.join(self.app.tmp, "stderr")
        status, _, err = self.pty_run("foo", stderr_to_file=err_path)
        self.assertEqual(status, 1)
        self.assertEqual(err.decode(), f"{RED}ERROR{RESET}: {YELLOW}unknown command: foo{RESET}\n")
        # Standard output in a file, standard error on a terminal: plain.
        script = ("import os, sys, pty, subprocess\n"
                  "m, s = pty.openpty()\n"
                  "p = subprocess.run(sys.argv[1:], stdout=open(os.devnull, 'w'), stderr=s)\n"
                  "os.close(s)\n"
                  "sys.stdout.write(os.read(m, 4096).decode())\n")
        proc = subprocess.run([sys.executable, "-c", script, self.app.exe, "foo"],
                              env=self.app.env(), capture_output=True, timeout=30)
        self.assertEqual(proc.stdout.decode().replace("\r\n", "\n"),
                         "ERROR: unknown command: foo\n")

    def test_message_written_verbatim(self):
        status, out, err = self.app.run("-pid-file", os.path.join(self.app.tmp, "a%d", "x.pid"),
                                        "kill")
        self.assertEqual((status, err), (1, "ERROR: Not running\n"))
        status, out, err = self.app.run("-etc-dir", "%s%d%%", "stop")
        self.assertEqual(err, "ERROR: etc directory is missing: could not find directory: %s%d%%\n")

    def test_closed_standard_descriptors_are_reopened(self):
        # Were descriptor 1 left closed, the pid file would land on it and the
        # INFO line would be written into the pid file.
        self.app.write("var/run/launcher.pid", "")
        for closed in ("<&-", ">&-", "2>&-", "<&- >&- 2>&-"):
            with self.subTest(closed=closed):
                proc = subprocess.run(["/bin/sh", "-c", f'"$0" stop {closed}; echo "status $?"',
                                       self.app.exe], env=self.app.env(), capture_output=True,
                                      timeout=30)
                self.assertIn("status 0", proc.stdout.decode())
                self.assertEqual(self.app.pid_file(), "")

    def test_full_disk(self):
        with open("/dev/full", "wb") as full:
            proc = subprocess.run([self.app.exe, "stop"], env=self.app.env(), stdout=full,
                                  stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr.decode(),
                         "ERROR: write /dev/stdout: no space left on device\n")
        with open("/dev/full", "wb") as full:
            proc = subprocess.run([self.app.exe, "foo"], env=self.app.env(),
                                  stdout=subprocess.PIPE, stderr=full, timeout=30)
        self.assertEqual((proc.returncode, proc.stdout), (3, b""))

    def test_closed_pipe_kills_by_sigpipe(self):
        for args, stream in ((["stop"], "stdout"), (["foo"], "stderr")):
            with self.subTest(args=args):
                r, w = os.pipe()
                os.close(r)
                kwargs = {stream: w}
                proc = subprocess.run([self.app.exe, *args], env=self.app.env(), timeout=30,
                                      **kwargs)
                os.close(w)
                self.assertEqual(proc.returncode, -13)


if __name__ == "__main__":
    unittest.main()
