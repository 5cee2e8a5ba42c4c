"""The stored mpmath references of tests/reference/ (written by the make_*
scripts there)."""

import json
import pathlib
import runpy
import sys
import types

import numpy as np

REFERENCE = pathlib.Path(__file__).resolve().parent.parent / "reference"


def load_table(name):
    """The whole stored table `name` (a JSON file of tests/reference/)."""
    return json.loads((REFERENCE / name).read_text())


def load_cases(*names):
    """The cases of the tables `names`, in order."""
    return [c for name in names for c in load_table(name)["cases"]]


def load_family(name, family):
    """The cases of the table `name` whose "family" is `family`, in order."""
    return [c for c in load_cases(name) if c["family"] == family]


def case_args(c):
    """(k_p, k_m, rho, z, zp) of a stored case."""
    return c["k_p"], complex(*c["k_m"]), c["rho"], c["z"], c["zp"]


def case_values(c):
    """The six stored values of a case, complex."""
    return np.array([complex(*v) for v in c["values"]])


def by_media(cases):
    """{(k_p, k_m): the cases of those wavenumbers}, in order of first appearance."""
    groups = {}
    for c in cases:
        groups.setdefault(case_args(c)[:2], []).append(c)
    return groups


def generator(script):
    """The namespace of a reference script of tests/reference/ (which may
    import its sibling scripts), run without writing anything."""
    sys.path.insert(0, str(REFERENCE))
    try:
        return types.SimpleNamespace(**runpy.run_path(str(REFERENCE / script)))
    finally:
        sys.path.remove(str(REFERENCE))
