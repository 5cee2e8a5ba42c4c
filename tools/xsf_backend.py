"""The build backend: scikit-build-core, with SciPy's xsf headers inside the sdist.

The repository holds no third-party source: a build from a checkout fetches xsf
when CMake configures (tools/fetch_xsf.py). An sdist must build without the
network, so `build_sdist` first stages the fetched headers and their licences
in build/sdist-xsf, which pyproject.toml's ``sdist.force-include`` puts at
extern/xsf in the archive; CMake takes them from there when they are present.
Every other hook is scikit-build-core's own.
"""

import pathlib
import shutil

import fetch_xsf
from scikit_build_core.build import *  # noqa: F403 (the PEP 517 hooks)
from scikit_build_core.build import build_sdist as _build_sdist

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUNDLED = ROOT / "extern" / "xsf"  # in an sdist only
STAGED = ROOT / "build" / "sdist-xsf"


def build_sdist(sdist_directory, config_settings=None):
    source = BUNDLED if BUNDLED.is_dir() else fetch_xsf.fetch_or_exit(fetch_xsf.default_cache())
    shutil.rmtree(STAGED, ignore_errors=True)
    shutil.copytree(source / "include", STAGED / "include")
    for name in fetch_xsf.XSF_LICENCES:
        shutil.copy2(source / name, STAGED / name)
    return _build_sdist(sdist_directory, config_settings)
