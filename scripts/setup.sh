# Sourced by the project's commands: finds Python 3.13, keeps .venv in step
# with pyproject.toml and installs the package editable (it rebuilds itself on
# import when a C++ source changed). Idempotent: a second run only checks.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"

find_python313() {
    local cand
    for cand in python3.13 "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13 \
                /usr/local/bin/python3.13 /usr/bin/python3.13; do
        if command -v "$cand" >/dev/null 2>&1 \
           && "$cand" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
            command -v "$cand"
            return 0
        fi
    done
    return 1
}

if [ ! -x "$VENV/bin/python" ]; then
    PY313="$(find_python313)" || {
        echo "error: no Python 3.13 interpreter found (looked on PATH and in pyenv's versions)" >&2
        exit 1
    }
    "$PY313" -m venv "$VENV"
fi
PY="$VENV/bin/python"

# Reinstall only when the project's metadata or build description changed.
STAMP="$VENV/.near_interface-installed"
WANT="$(cat "$ROOT/pyproject.toml" "$ROOT/CMakeLists.txt" "$ROOT/scripts/setup.sh" | sha256sum | cut -d' ' -f1)"
if [ ! -f "$STAMP" ] || [ "$(cat "$STAMP")" != "$WANT" ]; then
    "$PY" -m pip install --quiet --upgrade pip
    "$PY" -m pip install --quiet "scikit-build-core>=0.10" "pybind11>=3.0,<4" "numpy>=2.0" cmake ninja
    "$PY" -m pip install --quiet --no-build-isolation \
        -Ceditable.rebuild=true -Ceditable.verbose=false -Ccmake.define.NEAR_INTERFACE_PROBE=ON \
        -e "$ROOT[test,demo,distributed]"
    echo "$WANT" > "$STAMP"
fi
