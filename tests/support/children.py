"""Child interpreters: for settings read once at start-up (OMP_NUM_THREADS),
resource limits, and calls that may crash or hang; and the sanitizer build's
needs."""

import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

# The folder that holds this package: on a child's path, `support` imports there too.
TESTS = str(pathlib.Path(__file__).resolve().parent.parent)


def _under_asan():
    """Whether AddressSanitizer's runtime is loaded (scripts/sanitize.sh)."""
    try:
        with open("/proc/self/maps") as maps:
            return "libasan" in maps.read()
    except OSError:
        return False


UNDER_ASAN = _under_asan()


def skip_under_asan(reason):
    """Skip a test in the sanitizer build, for `reason`."""
    return pytest.mark.skipif(UNDER_ASAN, reason=f"sanitizer build: {reason}")


def sanitizer_env(env):
    """`env` for a child interpreter, with the sanitizer runtime passed on: a
    child without libasan preloaded refuses to load the instrumented module."""
    keep = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
    return {**env, **{k: os.environ[k] for k in keep if k in os.environ}}


def run_child(code, env_extra=None, timeout=120):
    """Run `code` (dedented) in a child interpreter that can import `support`."""
    path = os.pathsep.join(filter(None, [TESTS, os.environ.get("PYTHONPATH")]))
    env = dict(os.environ, PYTHONPATH=path, **(env_extra or {}))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=timeout)


def child_rows(code, out, threads, **fields):
    """The array that `code` saves to {out}, run in a child process with
    OMP_NUM_THREADS = threads (the runtime reads it only at start-up);
    `fields` fill the rest of the template."""
    res = run_child(code.format(out=str(out), **fields), {"OMP_NUM_THREADS": threads})
    assert res.returncode == 0, res.stderr
    return np.load(out)
