"""The stored reference table for high-contrast, lossless and negative-
permittivity lower media is current and trustworthy.

tests/reference/contrast.json must hold exactly the cases of
make_contrast_reference.py (an edited case list that was not run again shows
here), with the wavenumbers its media give, and every row six finite values
representable in double together with the agreement of the generator's two
contours to 1e-12.
"""

import math

from support.references import generator, load_table

# Stored values are used down to 1e-12 relative.
AGREEMENT = 1e-12

TABLE = load_table("contrast.json")


def test_table_holds_the_generators_cases():
    gen = generator("make_contrast_reference.py")
    assert TABLE["disagreements"] == []
    assert [(c["medium"], c["rho"], c["z"], c["zp"], c["family"]) for c in TABLE["cases"]] == [
        (medium, rho, z, zp, family) for medium, rho, z, zp, family, _ in gen.CASES]
    for c in TABLE["cases"]:
        kp, km = gen.wavenumbers(c["medium"])
        assert (c["k_p"], complex(*c["k_m"])) == (kp, km)


def test_rows_are_finite_representable_and_cross_checked():
    for c in TABLE["cases"]:
        values = [complex(*v) for v in c["values"]]
        assert len(values) == 6 and all(math.isfinite(abs(v)) for v in values), c["note"]
        assert max(abs(v) for v in values) > 1e-290, c["note"]
        assert c["xcheck"] <= AGREEMENT and c["quad_error_estimate"] <= AGREEMENT, c["note"]
