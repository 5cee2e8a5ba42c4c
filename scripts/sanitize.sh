#!/usr/bin/env bash
# Builds the module and the test probe with AddressSanitizer and
# UndefinedBehaviorSanitizer into a venv of their own (.venv-asan, build dir
# build/asan) and runs the test suite under them:
#
#     bash scripts/sanitize.sh [pytest arguments]
#
# libasan must come first in the process, hence LD_PRELOAD; CPython keeps its
# interned objects to the end by design, so leak detection is off. -O1 keeps
# the reports readable; pybind11's LTO is switched off because the sanitizer
# runtime does not mix with it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"          # the ordinary venv, for its Python
VENV="$ROOT/.venv-asan"
if [ ! -x "$VENV/bin/python" ]; then
    "$("$ROOT/.venv/bin/python" -c 'import sys; print(sys._base_executable)')" -m venv "$VENV"
fi
PYA="$VENV/bin/python"
"$PYA" -m pip install --quiet "scikit-build-core>=1.0" "pybind11>=3.0,<4" "numpy>=2.0" cmake ninja \
    pytest hypothesis mpmath scipy "dask[array]" distributed matplotlib
FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O1 -g"
"$PYA" -m pip install --quiet --no-build-isolation --force-reinstall --no-deps \
    -Cbuild-dir="$ROOT/build/asan" \
    -Ccmake.define.NEAR_INTERFACE_PROBE=ON \
    -Ccmake.define.CMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
    "-Ccmake.define.CMAKE_CXX_FLAGS=$FLAGS" \
    "-Ccmake.define.CMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined" \
    "$ROOT"
cd "$ROOT"
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# the tests import the installed package, not the sources
"$PYA" -m pytest -p no:cacheprovider --import-mode=append "$@"
