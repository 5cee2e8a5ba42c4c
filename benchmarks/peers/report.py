"""BENCHMARKS.md's section and the Pareto plot from the measured results."""

import os
import platform
import re
from importlib.metadata import version

import numpy as np

from .bench import fmt_settings
from .methods import REGISTRY

BEGIN, END = "<!-- peers: begin -->", "<!-- peers: end -->"
LEVELS = (1e-6, 1e-8)


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def e(x):
    return "n/a" if x is None or not np.isfinite(x) else f"{x:.1e}"


def cost(r):
    """A run's cost with its unit, or "-" for a method that does not expose one."""
    return "-" if np.isnan(r["cost"]) else f"{r['cost']:.0f} {r['cost_unit']}"


def accuracy(r):
    """The accuracy a run reaches: its worst error over the pairs it covers,
    apart from component 4 near the plane at |k_m| rho >= 50 (bench.on_plane),
    reported in the tables' max column."""
    return r["max_off"]


def best_runs(results, set_name):
    """Per method, the run with the smallest worst error (then the cheaper)."""
    out = {}
    for r in results:
        if r["set"] != set_name:
            continue
        b = out.get(r["method"])
        if b is None or (accuracy(r), r["us_per_pair"]) < (accuracy(b), b["us_per_pair"]):
            out[r["method"]] = r
    return out


def cheapest_at(results, set_name, method, level):
    runs = [r for r in results if r["set"] == set_name and r["method"] == method
            and accuracy(r) <= level]
    return min(runs, key=lambda r: r["us_per_pair"]) if runs else None


def summary_lines(results):
    lines = ["| method | best worst error (max*) | max | covered | settings | µs/pair | cost |",
             "|---|---|---|---|---|---|---|"]
    for name, r in best_runs(results, "canonical").items():
        lines.append(f"| {name} | {e(r['max_off'])} | {e(r['max'])} | {r['covered']}/{r['n']} | "
                     f"{fmt_settings(r['settings'])} | {r['us_per_pair']:.1f} | "
                     f"{cost(r)} |")
    lines += ["", "| accuracy | package method: µs/pair | cheapest peer: µs/pair | ratio |",
              "|---|---|---|---|"]
    peers = [m.name for m in REGISTRY.values() if m.family == "peer"]
    for level in LEVELS:
        peer = min((r for r in (cheapest_at(results, "canonical", p, level) for p in peers) if r),
                   key=lambda r: r["us_per_pair"], default=None)
        for m in (m for m in REGISTRY.values() if m.family == "package"):
            mine = cheapest_at(results, "canonical", m.name, level)
            if mine is None:
                lines.append(f"| {level:.0e} | {m.name}: no setting reaches it | | |")
                continue
            if peer is None:
                theirs, ratio = "no peer reaches it", "-"
            else:
                theirs = (f"{peer['method']} ({fmt_settings(peer['settings'])}, "
                          f"{peer['covered']}/{peer['n']} pairs): {peer['us_per_pair']:.1f}")
                ratio = f"{mine['us_per_pair'] / peer['us_per_pair']:.3g}"
            lines.append(f"| {level:.0e} | {m.name} ({fmt_settings(mine['settings'])}): "
                         f"{mine['us_per_pair']:.1f} | {theirs} | {ratio} |")
    return lines


def medium_lines(results):
    """Per medium of the canonical set: each method's best max* and its cost,
    then the package's cost at LEVELS against the cheapest peer there."""
    runs = [dict(r["groups"][label], method=r["method"], family=r["family"],
                 settings=r["settings"], label=label)
            for r in results if r["set"] == "canonical" for label in r["groups"]]
    labels = list(dict.fromkeys(r["label"] for r in runs))
    names = list(dict.fromkeys(r["method"] for r in runs))
    lines = ["| medium | " + " | ".join(names) + " |", "|---|" + "---|" * len(names)]
    for label in labels:
        cells = []
        for name in names:
            mine = [r for r in runs if r["label"] == label and r["method"] == name]
            b = min(mine, key=lambda r: (r["max_off"], r["us_per_pair"]))
            cells.append(f"{e(b['max_off'])} ({b['us_per_pair']:.3g} µs"
                         + ("" if b["covered"] == b["n"] else f", {b['covered']}/{b['n']} pairs")
                         + ")")
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    lines += ["", "| medium | accuracy | package: µs/pair | cheapest peer: µs/pair | ratio |",
              "|---|---|---|---|---|"]
    for label in labels:
        for level in LEVELS:
            ok = [r for r in runs if r["label"] == label and r["max_off"] <= level]
            mine = min((r for r in ok if r["family"] == "package"), key=lambda r: r["us_per_pair"],
                       default=None)
            peer = min((r for r in ok if r["family"] == "peer"), key=lambda r: r["us_per_pair"],
                       default=None)
            if mine is None:
                lines.append(f"| {label} | {level:.0e} | no package setting reaches it | | |")
                continue
            theirs = ("no peer reaches it" if peer is None else
                      f"{peer['method']} ({fmt_settings(peer['settings'])}"
                      + ("" if peer["covered"] == peer["n"]
                         else f", {peer['covered']}/{peer['n']} pairs")
                      + f"): {peer['us_per_pair']:.3g}")
            ratio = "-" if peer is None else f"{mine['us_per_pair'] / peer['us_per_pair']:.2g}"
            lines.append(f"| {label} | {level:.0e} | {mine['method']} "
                         f"({fmt_settings(mine['settings'])}): {mine['us_per_pair']:.3g} | "
                         f"{theirs} | {ratio} |")
    return lines


def table_lines(results, set_name):
    lines = ["| method | settings | covered | median | p99 | max | max* | cost "
             "| µs/pair (1 thread) | pairs/s (2 threads) |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        if r["set"] != set_name:
            continue
        rate = r.get("pairs_per_s_2t")
        lines.append(f"| {r['method']} | {fmt_settings(r['settings'])} | {r['covered']}/{r['n']} "
                     f"| {e(r['median'])} | {e(r['p99'])} | {e(r['max'])} | {e(r['max_off'])} | "
                     f"{cost(r)} | {r['us_per_pair']:.1f} | "
                     f"{'' if rate is None else f'{rate:,.0f}'} |")
    return lines


def component_lines(results, set_name):
    lines = ["| method | settings | " + " | ".join(f"c{c}" for c in range(6)) + " |",
             "|---|---|" + "---|" * 6]
    for name, r in best_runs(results, set_name).items():
        lines.append(f"| {name} | {fmt_settings(r['settings'])} | "
                     + " | ".join(e(x) for x in r["comp_max"]) + " |")
    return lines


def section(results, sets, checks, quick, seconds, date):
    packages = ("near_interface", "numpy", "scipy", "empymod", "libdlf", "hankel", "mpmath")
    versions = ", ".join(f"{p} {version(p)}" for p in packages)
    out = [BEGIN, "## Against the methods users would pick instead",
           "",
           "Generated by `bash benchmarks/peers/run.sh`"
           + (" --quick (a reduced run: do not quote)" if quick else "")
           + f" on {date}, {seconds / 60:.1f} minutes. "
           f"Machine: {cpu_model()}, {os.cpu_count()} cores (shared with other work, so single "
           f"timings scatter by about 20 %), Python {platform.python_version()}; {versions}.",
           "",
           "Every peer integrates the same NumPy kernel (`benchmarks/peers/kernel.py`), whose "
           "counter gives its kernel evaluations per pair (one evaluation: one λ, all six "
           "components). Errors are component-wise relative errors floored at 1e-12 of the "
           "row's largest value, pooled over the pairs a method covers; times are per pair on "
           "one thread (warm, best of up to three runs; a first run over two seconds is timed "
           "as it is). "
           "max* leaves out component 4 of pairs near the interface (z - zp < 0.1) at "
           "|k_m| rho >= 50, whose kernel grows like λ²: the package's known rounding floor "
           "there, measured in the max column.",
           "", "Methods:", ""]
    for m in REGISTRY.values():
        doc = " ".join(m.evaluate.__doc__.split("\n\n")[0].split()).rstrip(".")
        out.append(f"- **{m.name}** ({m.about}): "
                   + "; ".join([doc] + m.notes)
                   + (f"; on at most {m.max_pairs} pairs of a set (fixed subsample)"
                      if m.max_pairs else "") + ".")
    out += ["", "Point sets and references:", ""]
    for s in sets:
        what, value = checks[s.name]
        media = ", ".join(sorted({f"{g.label} (k_p {g.k_p:g}, k_m {g.k_m:g})" for g in s.groups}))
        out.append(f"- **{s.name}**: {s.n} pairs; {media}; reference: {s.about}; {what} "
                   f"{e(value)}.")
    out += ["", "![error against time per pair](benchmarks/peers/pareto.png)", "",
            "### Canonical cases: the best each method reaches, and the package's cost at 1e-6 "
            "and 1e-8", "", *summary_lines(results), "",
            "By medium (11 pairs each; best max* of each method, and its µs per pair):", "",
            *medium_lines(results), ""]
    for s in sets:
        out += [f"### {s.name}", "", *table_lines(results, s.name), "",
                f"Worst error per component ({s.name}, each method's most accurate setting):", "",
                *component_lines(results, s.name), ""]
    out.append(END)
    return "\n".join(out) + "\n"


def write_markdown(path, text):
    """Replace the section between the markers, or append it."""
    old = path.read_text() if path.exists() else "# Benchmarks\n\n"
    pattern = re.compile(re.escape(BEGIN) + ".*?" + re.escape(END) + "\n?", re.S)
    new = pattern.sub(lambda _: text, old) if pattern.search(old) else old.rstrip() + "\n\n" + text
    path.write_text(new)


def plot(results, sets, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    metric = {"canonical": "max_off"}
    fig, axes = plt.subplots(1, len(sets), figsize=(5.2 * len(sets), 4.6), sharey=True)
    for ax, s in zip(np.atleast_1d(axes), sets):
        key = metric.get(s.name, "p99")
        for i, m in enumerate(REGISTRY.values()):
            runs = [r for r in results if r["set"] == s.name and r["method"] == m.name]
            if not runs:
                continue
            t = np.array([r["us_per_pair"] for r in runs])
            err = np.clip([r[key] for r in runs], 1e-17, 1e3)
            color = f"C{i}"
            ax.scatter(t, err, s=14, color=color, alpha=0.45)
            order = np.argsort(t)
            front, best = [], np.inf
            for j in order:
                if err[j] < best:
                    front.append(j)
                    best = err[j]
            ax.plot(t[front], err[front], "-o", ms=4, color=color, label=m.name)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("time per pair, one thread (µs)")
        ax.set_title(f"{s.name} ({s.n} pairs): {'max*' if key == 'max_off' else key} error")
        ax.grid(True, which="major", alpha=0.3)
    np.atleast_1d(axes)[0].set_ylabel("relative error")
    np.atleast_1d(axes)[0].legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
