"""The package as a user gets it: a wheel built by pip in isolation on a machine
that has nothing cached, installed into a fresh venv, computes.

One test, of several minutes (it compiles both extensions and downloads the
build requirements and SciPy's sdist): skipped only with --skip-install-test.
"""

import os
import subprocess
import sys
import zipfile

import numpy as np
import pytest
from support import ROOT
from support.children import UNDER_ASAN

from near_interface import __version__, six_pairs

K_P, K_M = 2 * np.pi, 2 * np.pi * (3 - 1j)
PAIRS = np.array([[0.5, 0.3, -0.2], [2.0, 0.0, -0.5], [0.0, 1.0, 0.0]])
CALL = f"""
import numpy as np, near_interface as ni
rows = ni.six_pairs({K_P!r}, {K_M!r}, *np.array({PAIRS.tolist()!r}).T)
np.save("rows.npy", rows)
print(ni.__version__, ni.__file__)
"""


def test_isolated_wheel_from_an_empty_cache_installs_and_computes(tmp_path, request):
    if request.config.getoption("--skip-install-test"):
        pytest.skip("--skip-install-test")
    if UNDER_ASAN:
        pytest.skip("sanitizer build: the wheel would be built without the sanitizers")
    # pip's download cache and the project's xsf cache both start empty
    env = {**os.environ, "PIP_CACHE_DIR": str(tmp_path / "pip-cache"),
           "XDG_CACHE_HOME": str(tmp_path / "cache")}

    def run(*cmd, cwd=tmp_path):
        r = subprocess.run([str(c) for c in cmd], cwd=cwd, env=env, capture_output=True,
                           text=True, timeout=900)
        assert r.returncode == 0, f"{cmd}:\n{r.stdout[-3000:]}\n{r.stderr[-3000:]}"
        return r.stdout

    run(sys.executable, "-m", "pip", "wheel", "--no-deps", "-w", tmp_path / "dist", ROOT)
    (wheel,) = (tmp_path / "dist").glob("near_interface-*.whl")
    names = zipfile.ZipFile(wheel).namelist()
    # the package's own licence and the one of xsf, which it compiles in
    assert {n.split(".dist-info/")[1] for n in names if "/licenses/" in n} == \
        {"licenses/LICENSE", "licenses/xsf/LICENSE", "licenses/xsf/LICENSES_bundled.txt"}
    metadata = zipfile.ZipFile(wheel).read(
        next(n for n in names if n.endswith(".dist-info/METADATA"))).decode()
    assert "License-Expression: BSD-3-Clause" in metadata.splitlines()
    assert not [n for n in names if n.endswith((".cpp", ".hpp"))]

    run(sys._base_executable, "-m", "venv", tmp_path / "venv")
    python = tmp_path / "venv" / "bin" / "python"
    run(python, "-m", "pip", "install", wheel)
    version, where = run(python, "-c", CALL).split()
    assert version == __version__ and where.startswith(str(tmp_path / "venv"))
    # built with the same flags as the tested package: the same rows, bit for bit
    np.testing.assert_array_equal(np.load(tmp_path / "rows.npy"),
                                  six_pairs(K_P, K_M, *PAIRS.T.copy()))
