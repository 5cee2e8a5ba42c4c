"""The command-line tool as the tests run it: `python -m near_interface` in a
subprocess, with the media its tests fill for (K_P, K_M, given as ARGS)."""

import subprocess
import sys

K_P, K_M = 6.283185307179586, complex(18.84955592153876, -6.283185307179586)
ARGS = ["--k-p", repr(K_P), "--k-m", f"{K_M.real!r}{K_M.imag:+.17g}j"]


def run(*args, cwd=None, env=None):
    return subprocess.run([sys.executable, "-m", "near_interface", *map(str, args)],
                          capture_output=True, text=True, cwd=cwd, env=env, timeout=120)
