#!/usr/bin/env bash
# The peers benchmark: sets up .venv (scripts/setup.sh), installs the bench
# extra of pyproject.toml into it when it is missing or changed, and runs
# python -m benchmarks.peers with the given arguments (--quick,
# --refresh-references).
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/setup.sh"
cd "$ROOT"
BENCH_STAMP="$VENV/.near_interface-bench"
BENCH_REQS="$("$PY" -c 'import tomllib
print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["bench"]))')"
if [ ! -f "$BENCH_STAMP" ] || [ "$(cat "$BENCH_STAMP")" != "$BENCH_REQS" ]; then
    # The extra's requirements alone: reinstalling the package itself would rebuild it.
    mapfile -t reqs <<< "$BENCH_REQS"
    "$PY" -m pip install --quiet "${reqs[@]}"
    echo "$BENCH_REQS" > "$BENCH_STAMP"
fi
exec "$PY" -m benchmarks.peers "$@"
