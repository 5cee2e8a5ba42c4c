"""The measurement: every method and setting on every point set.

Errors are component-wise relative errors, floored at 1e-12 of the row's
largest reference value, pooled over the pairs a method covers (it returns
NaN rows for pairs it cannot evaluate). Times are per pair on one thread:
the first run is the warm-up and gives the results and the kernel count,
then the best of up to three more runs within a few seconds (a first run of
more than two seconds is timed as it is). The package's throughput on two
threads comes from a child process (throughput.py), since OpenMP fixes its
thread count when the library loads.
"""

import dataclasses
import json
import os
import pathlib
import pickle
import subprocess
import sys
import tempfile
import time

import numpy as np

import near_interface as ni

from . import points, reference
from .kernel import Kernel
from .methods import REGISTRY

# Reference settings for the sets too large for mpmath: much tighter than any
# swept setting and with another path geometry (lam_mult, detour, order), so
# that the reference shares as little as possible with the batch method it
# also judges; its own error is checked against mpmath on a sample.
# depth 12 bounds the work where rounding keeps rtol 1e-13 out of reach.
TIGHT = {"rtol": 1e-13, "lam_mult": 40.0, "depth": 12, "detour": 1.5, "order": 24}
SAMPLE = {"random triples": 6, "wire fill": 3}
SLOW_RUN = 2.0   # seconds: a first run this long is timed as it is
TIMING_BUDGET = 3.0


@dataclasses.dataclass
class Group:
    label: str
    k_p: float
    k_m: complex
    pairs: np.ndarray      # (n, 3) of (rho, z, zp)
    ref: np.ndarray        # (n, 6) complex


@dataclasses.dataclass
class PointSet:
    name: str
    groups: list
    about: str

    @property
    def n(self):
        return sum(len(g.pairs) for g in self.groups)

    def subsample(self, n, seed=1):
        """About n pairs drawn evenly from the groups (fixed seed)."""
        if n is None or self.n <= n:
            return self
        rng = np.random.default_rng(seed)
        groups = []
        for g in self.groups:
            take = max(1, n * len(g.pairs) // self.n)
            idx = np.sort(rng.choice(len(g.pairs), take, replace=False))
            groups.append(dataclasses.replace(g, pairs=g.pairs[idx], ref=g.ref[idx]))
        return PointSet(self.name, groups, self.about)


def on_plane(g):
    """Pairs whose component 4 has the package's known rounding floor: near the
    interface (z - zp < 0.1) at |k_m| rho >= 50, where K4 grows like lam^2."""
    rho, z, zp = g.pairs.T
    return (z - zp < 0.1) & (abs(g.k_m) * rho >= 50)


def rel_errors(got, ref):
    scale = np.maximum(np.abs(ref), 1e-12 * np.max(np.abs(ref), axis=1, keepdims=True))
    return np.abs(got - ref) / scale


def canonical_set(refresh, log):
    groups = points.canonical()
    pts = [(k_p, k_m, *p) for _, k_p, k_m, pairs in groups for p in pairs]
    log(f"canonical references: {len(pts)} points (mpmath, two contours)")
    ref, xcheck = reference.cached(pts, refresh=refresh, log=log)
    out, i = [], 0
    for label, k_p, k_m, pairs in groups:
        out.append(Group(label, k_p, k_m, pairs, ref[i:i + len(pairs)]))
        i += len(pairs)
    return PointSet("canonical", out, "mpmath on two contours"), float(np.max(xcheck))


def tight_set(name, groups, n, refresh, log, seed=5):
    """A set of about n pairs of `groups` whose reference is the batch entry
    at TIGHT, and the largest difference between TIGHT and mpmath on a sample
    of SAMPLE[name] pairs drawn from all of `groups` (the same in --quick)."""
    rng = np.random.default_rng(seed)
    flat = [(k_p, k_m, *p) for _, k_p, k_m, pairs in groups for p in pairs]
    pick = [flat[j] for j in rng.choice(len(flat), SAMPLE[name], replace=False)]
    log(f"{name}: mpmath sample of {len(pick)} pairs")
    mp_vals, _ = reference.cached(pick, refresh=refresh, both=False, log=log)
    tight = np.array([ni.six_batch(k_p, k_m, [r], [z], [zp], **TIGHT)[0]
                      for k_p, k_m, r, z, zp in pick])
    agree = float(np.max(rel_errors(tight, mp_vals)))
    full = PointSet(name, [Group(label, k_p, k_m, pairs, np.empty((len(pairs), 6), complex))
                           for label, k_p, k_m, pairs in groups],
                    "batch entry at " + ", ".join(f"{k}={v:g}" for k, v in TIGHT.items()))
    pset = full.subsample(n)
    for g in pset.groups:
        g.ref = ni.six_batch(g.k_p, g.k_m, *g.pairs.T, **TIGHT)
    return pset, agree


def build_sets(quick, refresh, log):
    """The three sets and what is known of their references' accuracy."""
    canon, xcheck = canonical_set(refresh, log)
    rand, rand_agree = tight_set("random triples", points.random_triples(), 200 if quick else None,
                                 refresh, log)
    fill, fill_agree = tight_set("wire fill", points.wire_fill(), 500 if quick else None,
                                 refresh, log)
    reference.prune()
    checks = {"canonical": ("two mpmath contours agree to", xcheck),
              "random triples": ("reference vs mpmath on a sample", rand_agree),
              "wire fill": ("reference vs mpmath on a sample", fill_agree)}
    return [canon, rand, fill], checks


def evaluate_all(method, pset, settings):
    """Rows of every group, in order, the shared kernel's evaluations and the
    seconds spent on each group."""
    rows, evals, seconds = [], 0, []
    for g in pset.groups:
        kernel = Kernel(g.k_p, g.k_m)
        t0 = time.perf_counter()
        rows.append(method.evaluate(g.k_p, g.k_m, g.pairs, kernel, **settings))
        seconds.append(time.perf_counter() - t0)
        evals += kernel.evals
    return np.concatenate(rows), evals, np.array(seconds)


def measure(method, pset, settings):
    rows, evals, best = evaluate_all(method, pset, settings)
    if best.sum() < SLOW_RUN:
        spent, runs = 0.0, 0
        while runs < 3 and spent < TIMING_BUDGET:
            _, _, t = evaluate_all(method, pset, settings)
            best, spent, runs = np.minimum(best, t), spent + t.sum(), runs + 1
    if method.cost is None:
        cost = evals / pset.n
    else:
        cost = np.average([method.cost(g.k_p, g.k_m, g.pairs, **settings) for g in pset.groups],
                          weights=[len(g.pairs) for g in pset.groups])
    ref = np.concatenate([g.ref for g in pset.groups])
    covered = ~np.isnan(rows).any(axis=1)
    err = rel_errors(rows[covered], ref[covered])
    err = np.where(np.isnan(err), np.inf, err)
    flat = err.ravel()
    floor = np.zeros_like(err, bool)
    floor[:, 4] = np.concatenate([on_plane(g) for g in pset.groups])[covered]
    group_of = np.repeat(np.arange(len(pset.groups)), [len(g.pairs) for g in pset.groups])[covered]
    off = np.where(floor, 0.0, err).max(axis=1, initial=0.0)
    by_group = {}
    for j, g in enumerate(pset.groups):
        mine = group_of == j
        by_group[g.label] = {"max_off": float(off[mine].max()) if mine.any() else np.nan,
                             "covered": int(mine.sum()), "n": len(g.pairs),
                             "us_per_pair": best[j] / len(g.pairs) * 1e6}
    return {
        "set": pset.name, "method": method.name, "family": method.family,
        "settings": settings, "n": pset.n, "covered": int(covered.sum()),
        "median": float(np.median(flat)) if flat.size else np.nan,
        "p99": float(np.percentile(flat, 99)) if flat.size else np.nan,
        "max": float(np.max(flat)) if flat.size else np.nan,
        "max_off": float(np.max(err[~floor])) if flat.size else np.nan,
        "comp_max": [float(c) for c in err.max(axis=0)] if flat.size else [np.nan] * 6,
        "cost": float(cost), "cost_unit": method.cost_unit,
        "us_per_pair": best.sum() / pset.n * 1e6,
        "groups": by_group,
    }


QUICK_PAIRS = 20  # --quick: pairs per set for methods with a subsample


def run_all(sets, quick, log):
    results = []
    for method in REGISTRY.values():
        for pset in sets:
            sub = pset.subsample(method.max_pairs and (QUICK_PAIRS if quick else method.max_pairs))
            if quick:
                sweep = method.quick
            elif pset.name != "canonical" and method.large is not None:
                sweep = method.large
            else:
                sweep = method.sweep
            for settings in sweep:
                r = measure(method, sub, settings)
                results.append(r)
                log(f"  {pset.name:15s} {method.name:11s} {fmt_settings(settings):28s} "
                    f"max {r['max']:8.1e} p99 {r['p99']:8.1e} {r['us_per_pair']:10.1f} us/pair "
                    f"{r['cost']:8.0f} {r['cost_unit']}")
    return results


def fmt_settings(settings):
    return ", ".join(f"{k} {v:g}" if isinstance(v, float) else f"{k} {v}"
                     for k, v in settings.items())


def two_threads(sets, results, log):
    """Adds "pairs_per_s_2t" to the package's results (child process)."""
    jobs = []
    for i, r in enumerate(results):
        if r["family"] != "package" or r["settings"] not in REGISTRY[r["method"]].two_threads:
            continue
        pset = next(s for s in sets if s.name == r["set"])
        jobs.append((i, r["method"], r["settings"], [(g.k_p, g.k_m, g.pairs) for g in pset.groups]))
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "jobs.pickle"
        path.write_bytes(pickle.dumps(jobs))
        env = {**os.environ, "OMP_NUM_THREADS": "2"}
        log(f"two threads: {len(jobs)} package runs in a child process")
        done = subprocess.run([sys.executable, "-m", "benchmarks.peers.throughput", str(path)],
                              env=env, cwd=reference.ROOT, check=True, capture_output=True,
                              text=True)
    for key, rate in json.loads(done.stdout).items():
        results[int(key)]["pairs_per_s_2t"] = rate
