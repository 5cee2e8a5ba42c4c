#!/usr/bin/env bash
# Sets everything up on a fresh machine, then runs the test suite.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
status=0
"$PY" -m pytest "$@" || status=$?
# pytest says 5 when it collected nothing: an empty suite is not a failure.
if [ "$status" -eq 5 ]; then
    echo "no tests collected"
    status=0
fi
exit "$status"
