"""The repository's Python passes its linter (pyproject.toml's [tool.ruff])."""

import subprocess
import sys

from support import ROOT


def test_python_passes_the_linter():
    res = subprocess.run([sys.executable, "-m", "ruff", "check", "--no-cache", str(ROOT)],
                         capture_output=True, text=True, cwd=ROOT)
    assert res.returncode == 0, res.stdout + res.stderr
