"""Accuracy and cost of every method across media: the tables behind the
front's defaults and the reach of the module's paths.

Lengths are in wavelengths of the upper medium (k_p = 2 pi); a lower medium
is its relative permittivity eps, k_m = k_p sqrt(eps). Errors are
component-wise relative, floored at 1e-12 of the row's largest value (as in
the tests).

1. References. GRID is six media from dry ground to metal-like, five height
   pairs (both points on the interface, just across it, well apart, a source
   on the interface and an observation point on it; sources at most five skin
   depths deep) and rho from 0 to 200 wavelengths. Its reference is the fast
   engine at rtol 1e-12 where that engine's own estimate is below 1e-10
   (other pairs are left out and counted), checked here against the mpmath
   values of tests/reference/media.json, which the project computes on
   contours of its own (tests/reference/make_media_reference.py); and every
   method at its defaults against those mpmath values.
2. The module's paths with their reach ignored, on SAMPLE (random pairs over
   ten media, contrast |k_m| / k_p from 2 to 1000, rho from 0.003 to 250
   wavelengths, a quarter of them on the interface): their worst error over
   the pairs within a reach, and the share of pairs it keeps, for candidate
   settings and reaches. This is where SIX_POINT_REACH and COLUMN_REACH
   come from.
3. Every method at its defaults through six_pairs on GRID, per medium: the
   worst error, the worst ratio of actual error to the return_error estimate
   (at most 1 when every estimate covers its error) and the share of pairs
   the module's paths sent to the fast engine.
4. Cost per distinct pair on the demo's fill (`python -m near_interface demo`),
   all threads.

Run: .venv/bin/python benchmarks/choose_defaults.py [--quick] [--write-docs]
(seconds on 15 cores; --quick runs only steps 1 and 3). With
--write-docs the tables go into docs/accuracy.md and docs/performance.md too,
where their pages mark them (doc_tables.py).
"""

import argparse
import itertools
import json
import os
import pathlib
import time

import numpy as np

from near_interface import (BATCH_DEFAULTS, COLUMN_DEFAULTS, FAST_DEFAULTS, gauss_rule,
                            six_pairs)
from near_interface._cli.demo import K_M, K_P, demo_fill
from near_interface._fast import fast_six_pairs
from near_interface._front import (COLUMN_REACH, SIX_POINT_REACH, group_columns,
                                   group_triples, within_reach)
from near_interface._near_interface_accel import (near_interface_six_batch,
                                                  near_interface_six_columns)

from bench_columns import best_of
from doc_tables import markdown, write_tables

ROOT = pathlib.Path(__file__).resolve().parents[1]
MPMATH = ROOT / "tests" / "reference" / "media.json"
TWO_PI = 2 * np.pi
# The media of the mpmath table (tests/reference/make_media_reference.py), in its order.
MEDIA = {c["medium"]: complex(*c["eps"]) for c in json.loads(MPMATH.read_text())["cases"]}
HEIGHTS = [(0.0, 0.0), (0.01, -0.01), (0.3, -0.2), (1.0, 0.0), (0.0, -0.05)]
RHO = [0.0, 0.01, 0.03, 0.3, 1.0, 3.0, 10.0, 30.0, 100.0, 200.0]
SAMPLE_MEDIA = [4 - 0.4j, 30 - 20j, 81 - 0.5j, 10 - 1000j, -1e3j, 81 - 71900j, -1e5j, -1e6j,
                10 - 10j, -100j, -3000j, -1e4j]
REFERENCE_RTOL = 1e-12
REFERENCE_TRUSTED = 1e-10
ACCURACY = ROOT / "docs" / "accuracy.md"
PERFORMANCE = ROOT / "docs" / "performance.md"


def short(x):
    """x as the pages write it: 3000, 1e4, 1e-7."""
    if x != 0 and (abs(x) >= 1e4 or abs(x) < 1e-3):
        mantissa, exponent = f"{x:.0e}".split("e")
        return f"{mantissa}e{int(exponent)}"
    return f"{x:g}"


def eps_text(eps):
    """A permittivity as the pages write it: 4 − 0.4i, −10^6 i."""
    def number(x):
        exponent = np.log10(x)
        return f"10^{exponent:.0f} " if x >= 1e5 and exponent == round(exponent) else f"{x:,g}"
    im = f"{number(-eps.imag)}i"
    return f"{eps.real:g} − {im}" if eps.real else f"−{im}"


def share(x):
    return f"{100 * x:.0f} %"


def bold(text, chosen):
    return f"**{text}**" if chosen else text


def show(lines):
    print("\n".join(lines))
    return lines


def k_medium(eps):
    return TWO_PI * np.sqrt(complex(eps))


def rel_error(got, ref):
    scale = np.maximum(np.abs(ref), 1e-12 * np.abs(ref).max(axis=1, keepdims=True))
    return np.abs(got - ref) / scale


def fast_reference(k_m, pairs):
    """The engine at REFERENCE_RTOL, pair by pair (a pair over its panel
    budget is NaN), and which rows its own estimate trusts."""
    ref = np.full((len(pairs), 6), np.nan, complex)
    est = np.full((len(pairs), 6), np.inf)
    for i, (r, z, zp) in enumerate(pairs):
        try:
            v, e = fast_six_pairs(TWO_PI, k_m, [r], [z], [zp], REFERENCE_RTOL)
            ref[i], est[i] = v[0], e[0]
        except RuntimeError:
            pass
    with np.errstate(invalid="ignore"):
        trusted = (rel_error(ref + est, ref) < REFERENCE_TRUSTED).all(axis=1)
    return ref, trusted


def grid(eps):
    km = k_medium(eps)
    depth = 5 / abs(km.imag)
    pairs = [(r, z, max(zp, -depth)) for z, zp in HEIGHTS for r in RHO if r + z - zp > 0]
    return km, np.array(pairs)


def check_references():
    print("1. references: the fast engine at rtol 1e-12 against mpmath (media.json)")
    mpmath_cases = json.loads(MPMATH.read_text())["cases"]
    print(f"{'medium':20s} {'pairs':>5} {'worst':>8}   grid pairs left out")
    for name, eps in MEDIA.items():
        cases = [c for c in mpmath_cases if c["medium"] == name]
        pairs = np.array([(c["rho"], c["z"], c["zp"]) for c in cases])
        exact = np.array([[complex(*v) for v in c["values"]] for c in cases])
        ref, trusted = fast_reference(k_medium(eps), pairs)
        worst = rel_error(ref, exact).max() if len(cases) else float("nan")
        km, g = grid(eps)
        _, t = fast_reference(km, g)
        print(f"{name:20s} {len(cases):5d} {worst:8.1e}   {int((~t).sum())} of {len(g)} "
              f"(estimate above {REFERENCE_TRUSTED:.0e})")
    print("\nevery method at its defaults against mpmath: worst error (worst actual error / "
          "estimate)")
    rows = []
    for name, eps in MEDIA.items():
        cases = [c for c in mpmath_cases if c["medium"] == name]
        pairs = np.array([(c["rho"], c["z"], c["zp"]) for c in cases])
        exact = np.array([[complex(*v) for v in c["values"]] for c in cases])
        rows.append([name] + [checked(m, k_medium(eps), pairs, exact)
                              for m in ("fast", "batch", "columns")])
    return {"choose_defaults/mpmath": show(markdown(["medium", "fast", "batch", "columns"], rows))}


def sample(seed=1, per_medium=120):
    """Random pairs over SAMPLE_MEDIA: (k_m, pairs, reference) with the
    reference's untrusted pairs dropped."""
    rng = np.random.default_rng(seed)
    out = []
    for eps in SAMPLE_MEDIA:
        km = k_medium(eps)
        rho = 10 ** rng.uniform(-2.5, 2.4, per_medium)
        kind = rng.integers(0, 4, per_medium)
        s = np.where(kind == 0, 0.0, np.where(kind == 1, 10 ** rng.uniform(-4, -2, per_medium),
                                              10 ** rng.uniform(-2, 0, per_medium)))
        z = s * rng.uniform(0, 1, per_medium)
        pairs = np.column_stack([rho, z, z - s])
        ref, trusted = fast_reference(km, pairs)
        out.append((km, pairs[trusted], ref[trusted]))
    return out


def reach_table(title, evaluate, settings_list, reaches, data, defaults):
    """Worst error within each reach, and the share of pairs kept, per setting
    (labelled by the settings the list varies); the defaults' row and their
    reach (the first) in bold."""
    varied = [k for k in settings_list[0]
              if len({settings[k] for settings in settings_list}) > 1]
    print(f"\n2. {title}, reach ignored: worst error within a reach (share of pairs kept)")
    header = [title] + [f"P <= {short(r['max_periods'])}, CP <= "
                        f"{short(r['max_contrast_periods'])}" for r in reaches]
    rows = []
    for settings in settings_list:
        worst = np.zeros(len(reaches))
        kept = np.zeros(len(reaches))
        total = 0
        for km, pairs, ref in data:
            s = pairs[:, 1] - pairs[:, 2]
            masks = [within_reach(TWO_PI, km, pairs[:, 0], s, settings["lam_mult"], **r)
                     for r in reaches]
            any_ = np.logical_or.reduce(masks)
            total += len(pairs)
            if not any_.any():
                continue
            err = rel_error(evaluate(km, pairs[any_], settings), ref[any_]).max(axis=1)
            for j, m in enumerate(masks):
                kept[j] += m.sum()
                if m[any_].any():
                    worst[j] = max(worst[j], err[m[any_]].max())
        chosen = settings == defaults
        label = ", ".join([f"{k} {short(settings[k])}" for k in varied if k != "lam_mult"]
                          + [f"λ× {short(settings['lam_mult'])}"])
        rows.append([bold(label, chosen)] + [
            bold(f"{w:.1e} ({share(k / total)})", chosen and j == 0)
            for j, (w, k) in enumerate(zip(worst, kept))])
    return show(markdown(header, rows))


def raw_batch(km, pairs, s):
    gx, gw = gauss_rule(s["order"])
    return near_interface_six_batch(TWO_PI, km, *pairs.T.copy(), s["rtol"], s["lam_mult"],
                                    s["depth"], 1.0, gx, gw)


def raw_columns(km, pairs, s):
    gx, gw = gauss_rule(s["order"])
    n = len(pairs)
    return near_interface_six_columns(TWO_PI, km, pairs[:, 0].copy(), np.arange(n + 1),
                                      pairs[:, 1].copy(), pairs[:, 2].copy(), s["lam_mult"],
                                      s["p"], 1.0, 0, gx, gw)


def wire_fill(km):
    """A fill of vertical wires (three rho, 16 z by 4 zp: the planner's column
    route) and two horizontal ones (80 rho at one height pair: its tables)."""
    depth = 5 / abs(km.imag)
    zp = -np.linspace(0.0, min(0.2, depth), 4)
    vertical = [(r, a, b) for r in (0.3, 3.0, 30.0) for a in np.linspace(0, 0.5, 16) for b in zp]
    horizontal = [(r, 0.2, -min(0.05, depth)) for r in np.geomspace(0.5, 10.0, 80)]
    return np.array(vertical + horizontal)


def checked(method, km, pairs, ref):
    """'worst error (worst actual error / estimate)' of six_pairs at defaults."""
    rows, err = six_pairs(TWO_PI, km, *pairs.T, method=method, return_error=True)
    actual = np.abs(rows - ref)
    with np.errstate(divide="ignore", invalid="ignore"):
        short = np.where(actual > 0, actual / err, 0.0).max()
    return f"{rel_error(rows, ref).max():.1e} ({short:.3f})"


def at_defaults():
    print("\n3. every method at its defaults through six_pairs: worst error (worst actual "
          "error / estimate) on the grid, the fast method on a wire fill too (its column and "
          "table routes), and the share of the grid the module's paths send to the fast engine")
    rows = []
    for name, eps in MEDIA.items():
        km, pairs = grid(eps)
        ref, trusted = fast_reference(km, pairs)
        pairs, ref = pairs[trusted], ref[trusted]
        wires = wire_fill(km)
        wire_ref, wire_trusted = fast_reference(km, wires)
        cells, sent = [checked("fast", km, pairs, ref),
                       checked("fast", km, wires[wire_trusted], wire_ref[wire_trusted])], []
        for method in ("batch", "columns"):
            cells.append(checked(method, km, pairs, ref))
        s = pairs[:, 1] - pairs[:, 2]
        for reach, lam_mult in ((SIX_POINT_REACH, BATCH_DEFAULTS["lam_mult"]),
                                (COLUMN_REACH, COLUMN_DEFAULTS["lam_mult"])):
            within = within_reach(TWO_PI, km, pairs[:, 0], s, lam_mult, **reach)
            sent.append(share(1 - within.mean()))
        rows.append([name, eps_text(eps), *cells, ", ".join(sent)])
    header = ["medium", "ε", "fast", "fast, wire fill", "batch", "columns",
              "to fast (batch, columns)"]
    return {"choose_defaults/defaults": show(markdown(header, rows))}


def cost():
    rho, z, zp = demo_fill()
    t = group_triples(rho, z, zp).first()
    tr = rho[t]
    g = group_columns(rho)
    caption = (f"{len(tr):,} distinct triples, {len(rho):,} pairs in {g.n_groups} columns, "
               f"{os.cpu_count()} cores:")
    print("\n4. cost on the demo fill")
    runs = [("fast", dict(FAST_DEFAULTS))]
    runs += [("batch", dict(BATCH_DEFAULTS, rtol=r, lam_mult=m))
             for r, m in [(1e-7, 30.0), (1e-9, 30.0), (1e-9, 10.0), (1e-8, 10.0)]]
    runs += [("columns", dict(COLUMN_DEFAULTS, order=o, lam_mult=m))
             for o, m in [(32, 20.0), (48, 10.0), (64, 10.0)]]
    defaults = {"fast": FAST_DEFAULTS, "batch": BATCH_DEFAULTS, "columns": COLUMN_DEFAULTS}
    # the settings the runs of a method vary
    LABELS = {"fast": ("rtol",), "batch": ("rtol", "lam_mult"), "columns": ("order", "lam_mult")}
    rows = []
    for method, s in runs:
        sec = best_of(3, lambda: six_pairs(K_P, K_M, rho, z, zp, method=method, **s))
        label = ", ".join(f"λ× {short(s[k])}" if k == "lam_mult" else f"{k} {short(s[k])}"
                          for k in LABELS[method])
        rows.append([method, bold(label, s == defaults[method]),
                     f"{sec / len(tr) * 1e6:.0f}", f"{sec / len(rho) * 1e6:.1f}"])
    header = ["method", "settings", "µs per distinct triple", "µs per pair"]
    return {"choose_defaults/cost": show([caption, ""] + markdown(header, rows))}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="skip the sweeps and the timings")
    ap.add_argument("--write-docs", action="store_true",
                    help="write the tables into the pages that mark them")
    args = ap.parse_args()
    t0 = time.time()
    pages = {ACCURACY: check_references(), PERFORMANCE: {}}
    if not args.quick:
        data = sample()
        reaches_batch = [SIX_POINT_REACH, dict(SIX_POINT_REACH, max_contrast_periods=1e4),
                         dict(SIX_POINT_REACH, max_periods=1e4)]
        pages[ACCURACY]["choose_defaults/six-point reach"] = reach_table(
            "six-point path", raw_batch,
            [dict(BATCH_DEFAULTS, rtol=r, lam_mult=m)
             for r, m in itertools.product([1e-7, 1e-8, 1e-9], [10.0, 20.0, 30.0])],
            reaches_batch, data, BATCH_DEFAULTS)
        reaches_columns = [COLUMN_REACH, dict(COLUMN_REACH, max_contrast_periods=1e4),
                           dict(COLUMN_REACH, max_periods=1e3)]
        pages[ACCURACY]["choose_defaults/column reach"] = reach_table(
            "column path", raw_columns,
            [dict(COLUMN_DEFAULTS, order=o, lam_mult=m, p=p)
             for (p, o), m in itertools.product([(0, 32), (0, 48), (0, 64), (1, 32)],
                                                [10.0, 20.0])],
            reaches_columns, data, COLUMN_DEFAULTS)
    pages[ACCURACY].update(at_defaults())
    if not args.quick:
        pages[PERFORMANCE].update(cost())
    if args.write_docs:
        for page, tables in pages.items():
            write_tables(page, tables)
    print(f"\n({time.time() - t0:.0f} s)")


if __name__ == "__main__":
    main()
