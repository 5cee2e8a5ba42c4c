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

# A venv whose interpreter no longer runs (its base Python moved or removed) is rebuilt.
if ! "$VENV/bin/python" -c '' 2>/dev/null; then
    PY313="$(find_python313)" || {
        echo "error: no Python 3.13 interpreter found (looked on PATH and in pyenv's versions)" >&2
        exit 1
    }
    "$PY313" -m venv --clear "$VENV"
fi
PY="$VENV/bin/python"

install_package() {
    "$PY" -m pip install --quiet --upgrade pip
    # pyproject.toml's build requirements, and the tools scikit-build-core would add
    local requires
    mapfile -t requires < <("$PY" -c 'import tomllib
print(*tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"], sep="\n")')
    "$PY" -m pip install --quiet cmake ninja "${requires[@]}"
    "$PY" -m pip install --quiet --no-build-isolation \
        -Ceditable.rebuild=true -Ceditable.verbose=false -Ccmake.define.NEAR_INTERFACE_PROBE=ON \
        -Ccmake.define.NEAR_INTERFACE_WERROR=ON \
        -e "$ROOT[test,demo,distributed]"
}

# Reinstall when the project's metadata or build description changed, or when
# the installed package no longer imports (its build folder deleted, say).
STAMP="$VENV/.near_interface-installed"
WANT="$(cat "$ROOT/pyproject.toml" "$ROOT/CMakeLists.txt" "$ROOT/scripts/setup.sh" | sha256sum | cut -d' ' -f1)"
cd "$ROOT"
if [ ! -f "$STAMP" ] || [ "$(cat "$STAMP")" != "$WANT" ]; then
    install_package
    echo "$WANT" > "$STAMP"
elif ! "$PY" -c 'import near_interface._near_interface_accel, near_interface._fast' 2>/dev/null; then
    echo "setup: the package in .venv does not import; reinstalling it" >&2
    install_package
fi
