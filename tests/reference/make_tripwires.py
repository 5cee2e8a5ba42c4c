"""Stores the tripwire rows of tests/support/tripwires.py: a sample of each
fill's rows and its routes, as this build computes them. Rerun it, from the
repository root with the project's venv, only when a change of the rows is
meant (and say why in the commit):

    .venv/bin/python tests/reference/make_tripwires.py
"""

import json
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from support.tripwires import FILLS, tripwire  # noqa: E402

OUT = HERE / "tripwires.json"


def main():
    table = {}
    for name in FILLS:
        at, rows, routes = tripwire(name)
        table[name] = {"at": at.tolist(), "rows": [[[v.real, v.imag] for v in row]
                                                   for row in rows.tolist()],
                       "routes": routes}
    OUT.write_text(json.dumps(table, indent=None, separators=(",", ":")) + "\n")
    print(f"wrote {OUT} ({len(table)} fills)", file=sys.stderr)


if __name__ == "__main__":
    main()
