#!/usr/bin/env bash
# Runs a small call of both module entries (scripts/valgrind_check.py) under
# valgrind's memcheck, with the ordinary optimised build of .venv:
#
#     bash scripts/valgrind_check.sh [valgrind options]
#
# CPython's own allocator hands out memory valgrind cannot follow, hence
# PYTHONMALLOC=malloc; with it neither CPython nor NumPy needs a suppression.
# Leak checking is off: the interpreter keeps its objects to the end by
# design. The exit status is 1 when memcheck reports any error (invalid read
# or write, use of uninitialised values, bad free).
set -euo pipefail
command -v valgrind >/dev/null || { echo "needs valgrind: apt-get install -y valgrind" >&2; exit 2; }
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
# import once outside valgrind, so that the editable install's rebuild check
# has nothing to do under it
"$PY" -c "import near_interface._near_interface_accel"
cd "$ROOT"
PYTHONMALLOC=malloc OMP_NUM_THREADS=2 valgrind --tool=memcheck --error-exitcode=1 \
    --leak-check=no --track-origins=yes "$@" "$PY" scripts/valgrind_check.py
