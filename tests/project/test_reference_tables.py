"""The stored mpmath reference tables are current and trustworthy.

Each table in tests/reference/ must hold exactly the cases of its table in
make_six_point_reference.py or make_media_reference.py (an edited table that
was not run again shows here), and every case must carry the agreement of the
generator's second path (Cauchy's theorem) and a small quadrature error
estimate.
"""

import json
import runpy
import types

import pytest

from support.references import REFERENCE, load_cases

# A stored value is used down to 1e-12 relative.
TRUST = 1e-13


# The generating script's namespace: its case tables.
GENERATOR = types.SimpleNamespace(**runpy.run_path(str(REFERENCE / "make_six_point_reference.py")))


@pytest.mark.parametrize("table", sorted(GENERATOR.TABLES))
def test_table_is_current_and_cross_checked(table):
    cases, path = GENERATOR.TABLES[table]
    stored = json.loads(path.read_text())["cases"]
    assert [(c["k_p"], complex(*c["k_m"]), c["rho"], c["z"], c["zp"], c["note"])
            for c in stored] == [(kp, complex(km), rho, z, zp, note)
                                 for kp, km, rho, z, zp, note in cases]
    for c in stored:
        assert len(c["values"]) == 6
        assert c["xcheck"] < TRUST and c["quad_error_estimate"] < TRUST, c


def test_media_table_is_current_and_cross_checked(monkeypatch):
    monkeypatch.syspath_prepend(str(REFERENCE))  # the generator imports its neighbour
    generator = runpy.run_path(str(REFERENCE / "make_media_reference.py"))
    stored = load_cases("media.json")
    assert [(c["medium"], c["rho"], c["z"], c["zp"]) for c in stored] == generator["PAIRS"]
    for c in stored:
        assert len(c["values"]) == 6
        assert c["xcheck"] < TRUST and c["quad_error_estimate"] < TRUST, c
