"""Reference values for pairs at the limits of the path, computed with mpmath.

Writes tests/reference/limits.json, which tests/front/test_limits.py reads. Run
from the repository root with the project's venv:

    .venv/bin/python tests/reference/make_limit_reference.py [--no-check]

The integrals are those of make_six_point_reference.py, along its paths and
with its cross-check on a second path; only the working precision differs.
Near-coincident pairs (R = rho + z - zp far below 1 / |k|) have integrands
that live out to lam ~ 50 / R, where g_p - g_m and the denominator
k_p^2 g_m + k_m^2 g_p are left over from terms of size |k|^2 lam after a
cancellation of about 2 log10(lam) digits; the formulas there are the plain
ones, so the precision grows with 2 log10(50 / R) to keep 30 digits.
"""

import argparse
import pathlib
import time

import mpmath as mp

from make_six_point_reference import case_row, write_table

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE / "limits.json"

# (k_p, k_m, rho, z, zp, what the case covers)
CASES = [
    (1.0, 3 - 0.5j, 0.0, 1e-8, 0.0, "on the axis, R = 1e-8, observation point above"),
    (1.0, 3 - 0.5j, 0.0, 5e-13, -5e-13, "on the axis, R = 1e-12, straddling the interface"),
    (1.0, 10 - 2j, 0.0, 0.0, -1e-16, "on the axis, R = 1e-16, source point below"),
    (1.0, 3 - 0.5j, 1e-9, 0.0, 0.0, "on the interface plane, R = rho = 1e-9"),
    (1.0, 6.123e-17 - 1j, 1e-6, 0.0, 0.0, "k_m^2 = -k_p^2 to rounding, on the interface plane"),
]


def working_dps(rho, z, zp):
    return 30 + int(mp.ceil(2 * mp.log10(50 / (rho + z - zp))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--no-check", action="store_true", help="skip the second path")
    args = ap.parse_args()
    rows = []
    t_all = time.time()
    for kp, km, rho, z, zp, note in CASES:
        t0 = time.time()
        mp.mp.dps = working_dps(rho, z, zp)
        row = {**case_row(kp, km, rho, z, zp, note, check=not args.no_check),
               "dps": mp.mp.dps}
        rows.append(row)
        print(f"{note:55s} dps {mp.mp.dps} est {row['quad_error_estimate']:.1e} "
              f"xcheck {row.get('xcheck', float('nan')):.1e}  {time.time() - t0:.0f}s",
              flush=True)
    write_table(OUT, "six interface integrals by mpmath for pairs at the limits of the path; "
                     "see make_limit_reference.py", rows, t_all)


if __name__ == "__main__":
    main()
