# SPDX-License-Identifier: Apache-2.0
"""The launcher of the previous release, built from this repository's own
history and kept beside the build under test, so that later runs reuse it.
The previous release is the newest that NEWS.md names with its commit, so
that cutting a release needs no edit here.

    executable = previous_release.launcher()   # None, with why_not(), if it cannot be had
"""

import fcntl
import os
import re
import shutil
import subprocess

from harness import LAUNCHER

_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_why_not = None

# A release's heading in NEWS.md, newest first:
# "## 321, third release (2026-12-21, commit 793c7b6)".
_RELEASE = re.compile(r"^## (.+?) \((\d{4}-\d{2}-\d{2}), commit ([0-9a-f]{7,40})\)$", re.M)


def release():
    """(name, commit) of the newest release that NEWS.md names."""
    with open(os.path.join(_REPO, "NEWS.md")) as f:
        m = _RELEASE.search(f.read())
    if m is None:
        raise AssertionError("NEWS.md names no release with its commit")
    return m.group(1), m.group(3)


NAME, COMMIT = release()


def why_not():
    """Why launcher() gave None."""
    return _why_not


def _git(*args):
    return subprocess.run(["git", "-C", _REPO, *args], capture_output=True, timeout=120)


def launcher():
    """The previous release's executable, built once per build directory."""
    global _why_not
    if shutil.which("git") is None:
        _why_not = "git is not installed"
        return None
    if _git("cat-file", "-e", f"{COMMIT}^{{commit}}").returncode != 0:
        _why_not = (f"the previous release {COMMIT} is not in this clone's history "
                    f"(a shallow clone, or an export without git)")
        return None
    cache = os.path.join(os.path.dirname(os.path.abspath(LAUNCHER)), "previous-release", COMMIT)
    built = os.path.join(cache, "build", "launcher")
    os.makedirs(cache, exist_ok=True)
    # The normal and the sanitizer suites may ask at the same moment.
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(built):
            return built
        source = os.path.join(cache, "source")
        shutil.rmtree(source, ignore_errors=True)
        os.makedirs(source)
        archive = subprocess.Popen(["git", "-C", _REPO, "archive", COMMIT],
                                   stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", source], stdin=archive.stdout, check=True, timeout=120)
        archive.stdout.close()
        if archive.wait(timeout=120) != 0:
            _why_not = f"git archive {COMMIT} failed"
            return None
        cmake = os.environ.get("CMAKE_COMMAND", "cmake")
        build = os.path.join(cache, "build")
        for step in ([cmake, "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                      "-DLAUNCHER_BENCHMARKS=OFF"],
                     [cmake, "--build", build, "--target", "launcher", "-j4"]):
            proc = subprocess.run(step, capture_output=True, timeout=900)
            if proc.returncode != 0:
                raise AssertionError(f"building the previous release failed: {' '.join(step)}\n"
                                     + proc.stdout.decode(errors="replace")[-3000:]
                                     + proc.stderr.decode(errors="replace")[-3000:])
        return built
