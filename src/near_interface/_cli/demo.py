"""The embedded example: a wire antenna above a lossy ground and buried conductors.

All lengths in wavelengths of the upper medium (k_p = 2 pi). Three horizontal
antenna wires at heights 0.25, 0.5 and 1 run along x; two buried conductors run
parallel to them at depths 0.25 and 0.5, offset sideways. Every antenna segment
couples to every buried segment: tens of thousands of pairs that share a few
hundred horizontal distances, which is what a moment-method matrix fill hands
to the module. Segment centres lie on a grid of 1/32, exact in binary, so equal
distances come out bit-equal and group into columns.

Then the four blocks of a half-space matrix for one of the antenna wires and
the first buried conductor, on the fast method: the across block (source
buried, observer overhead), the reversed one (source overhead, observer
buried: the across family with the heights exchanged and components 3 and 5
swapped), and the reflected parts of the blocks of each wire with itself.
"""

from __future__ import annotations

import contextlib
import time

import numpy as np

from near_interface._front import group_columns, group_triples
from near_interface._cli.io import AtomicOutput
from near_interface._methods import METHODS, six_pairs

K_P = 2 * np.pi
K_M = 2 * np.pi * (3.0 - 1.0j)  # a moist ground: eps_r ~ 8 - 6i
SEGMENT = 1.0 / 16.0
ANTENNA_HEIGHTS = (0.25, 0.5, 1.0)
ANTENNA_SEGMENTS = 100
# (sideways offset, depth, first segment's start along x) of each buried conductor
BURIED = ((0.5, -0.25, 1.0 + 1.0 / 32.0), (-1.25, -0.5, -0.5))
BURIED_SEGMENTS = 100
# What each component is and its unit, lengths in wavelengths (see the
# documentation's "What is computed").
COMPONENTS = (("TE transmission", "1/wavelength"), ("TM transmission", "wavelength"),
              ("(g_p - g_m) x TM", "-"), ("d/dz of 2", "1/wavelength"),
              ("d2/dz dzp of 1", "1/wavelength"), ("d/dzp of 2", "1/wavelength"))
# The wire and the conductor of the four blocks: (height, sideways offset, start along x)
WIRES = {"overhead": (ANTENNA_HEIGHTS[1], 0.0, 0.0),
         "buried": (BURIED[0][1], BURIED[0][0], BURIED[0][2])}
# (block, source, observer); but for "reversed", each name is also its placement
BLOCKS = (("across", "buried", "overhead"), ("reversed", "overhead", "buried"),
          ("above", "overhead", "overhead"), ("below", "buried", "buried"))
# Components in the order of the reversed block: the observer's and the
# source's height derivatives of I_2 (3 and 5) trade places.
RECIPROCAL = [0, 1, 2, 5, 4, 3]
NO_MATPLOTLIB = ("matplotlib is not installed: skipped the plot "
                 "(pip install 'near_interface[demo]')")


def demo_fill():
    """Pairs (rho, z, zp) of the demo geometry, each of shape (n,), float64 (wavelengths)."""
    xa = SEGMENT * (np.arange(ANTENNA_SEGMENTS) + 0.5)
    rho, z, zp = [], [], []
    for dy, depth, x0 in BURIED:
        xb = x0 + SEGMENT * (np.arange(BURIED_SEGMENTS) + 0.5)
        dx = np.subtract.outer(xa, xb).ravel()
        r = np.hypot(dx, dy)
        for h in ANTENNA_HEIGHTS:
            rho.append(r)
            z.append(np.full(r.shape, h))
            zp.append(np.full(r.shape, depth))
    return np.concatenate(rho), np.concatenate(z), np.concatenate(zp)


def _segment_centres(wire):
    """(x, y, height) of each segment centre of a wire of WIRES, shape (segments, 3)."""
    height, offset, x0 = wire
    return np.column_stack([x0 + SEGMENT * (np.arange(ANTENNA_SEGMENTS) + 0.5),
                            np.full(ANTENNA_SEGMENTS, offset), np.full(ANTENNA_SEGMENTS, height)])


def _block_pairs(observers, sources):
    """Pairs (rho, z, zp) of every observer with every source, observer-major."""
    o, s = np.repeat(observers, len(sources), axis=0), np.tile(sources, (len(observers), 1))
    return np.hypot(o[:, 0] - s[:, 0], o[:, 1] - s[:, 1]), o[:, 2], s[:, 2]


def four_blocks(n_threads=0):
    """The four blocks of the overhead wire and the buried conductor on the
    fast method: {name: (rho, rows, errors, seconds)}, each block's rows in the
    order (observer segment, source segment), shape (n*n, 6). "above" and
    "below" are the reflected parts, without the direct term."""
    centres = {wire: _segment_centres(where) for wire, where in WIRES.items()}
    blocks = {}
    for name, source, observer in BLOCKS:
        rho, z, zp = _block_pairs(centres[observer], centres[source])
        t0 = time.perf_counter()
        if name == "reversed":  # by reciprocity, as the across family from the source's side
            rows, err = six_pairs(K_P, K_M, rho, zp, z, return_error=True, n_threads=n_threads)
            rows, err = rows[:, RECIPROCAL], err[:, RECIPROCAL]
        else:
            rows, err = six_pairs(K_P, K_M, rho, z, zp, placement=name, return_error=True,
                                  n_threads=n_threads)
        blocks[name] = rho, rows, err, time.perf_counter() - t0
    return blocks


def blocks_plot_path(path):
    """Where the four blocks' plot goes: beside the demo's plot, `_blocks` added to its name."""
    return path.with_name(f"{path.stem}_blocks{path.suffix}")


@contextlib.contextmanager
def _plot_outputs(path, make_folder):
    """The AtomicOutputs of the demo's plot and the blocks' plot, opened before
    the fills so that an unwritable path fails before the work (their folder
    made first with `make_folder`); None without matplotlib."""
    try:
        import matplotlib
    except ImportError:
        yield None
        return
    matplotlib.use("Agg")
    if make_folder:  # where it cannot be made, the AtomicOutput says why it cannot write
        with contextlib.suppress(OSError):
            path.parent.mkdir(exist_ok=True)
    with (AtomicOutput(path, rows_format=False) as output,
          AtomicOutput(blocks_plot_path(path), rows_format=False) as blocks_output):
        yield output, blocks_output


def _save(output, fig):
    import matplotlib.pyplot as plt

    try:
        # the format from the name, as matplotlib does for a path
        output.commit_with(lambda f: fig.savefig(f, format=output.suffix[1:] or None, dpi=110))
    finally:
        plt.close(fig)
    return f"plot: {output.path}"


def _plot(output, rho, z, zp, rows, method):
    """Magnitude and phase of each component against rho, one line per antenna height."""
    import matplotlib.pyplot as plt

    # components 0-2 over 3-5, each a magnitude panel above a phase panel
    fig, axes = plt.subplots(4, 3, figsize=(13, 10), sharex=True, layout="constrained")
    depth = BURIED[0][1]
    for q, (name, unit) in enumerate(COMPONENTS):
        magnitude, phase = axes[2 * (q // 3), q % 3], axes[2 * (q // 3) + 1, q % 3]
        for h in ANTENNA_HEIGHTS:
            sel = (z == h) & (zp == depth)
            o = np.argsort(rho[sel])
            values = rows[sel, q][o]
            magnitude.semilogy(rho[sel][o], np.abs(values), label=f"z = {h:g} wavelength")
            # the line breaks where the phase wraps from -180 to 180 degrees
            degrees = np.degrees(np.angle(values))
            degrees[1:][np.abs(np.diff(degrees)) > 180] = np.nan
            phase.plot(rho[sel][o], degrees, lw=1)
        magnitude.set_title(f"I_{q}: {name}")
        magnitude.set_ylabel(f"|I_{q}| ({unit})")
        phase.set_ylabel(f"arg I_{q} (degrees)")
        phase.set_ylim(-180, 180)
        phase.set_yticks([-180, -90, 0, 90, 180])
        for ax in (magnitude, phase):
            ax.grid(True, which="both", alpha=0.3)
    for ax in axes[-1]:
        ax.set_xlabel("rho (wavelengths)")
    axes[0, 0].legend(fontsize="small")
    fig.suptitle(f"six interface integrals, {method}: source depth zp = {depth:g} wavelength, "
                 "k_p = 2 pi, k_m = 2 pi (3 - 1i) (1/wavelength)")
    return _save(output, fig)


def _plot_blocks(output, blocks):
    """|I_0| and |I_1| of each block against rho."""
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 2, figsize=(12, 4.5), sharex=True, layout="constrained")
    for name, (rho, rows, _, _) in blocks.items():
        o = np.argsort(rho, kind="stable")
        # the reversed block retraces the across one (reciprocity): dashed over it
        style = "--" if name == "reversed" else "-"
        for q, ax in enumerate(axes):
            ax.semilogy(rho[o], np.abs(rows[o, q]), style, label=name)
    for q, ax in enumerate(axes):
        unit = COMPONENTS[q][1]
        # transmitted across the interface, reflected within a medium
        ax.set_title(f"I_{q}: the {('TE', 'TM')[q]} term")
        ax.set_ylabel(f"|I_{q}| ({unit})")
        ax.set_xlabel("rho (wavelengths)")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].legend(fontsize="small")
    fig.suptitle(f"four blocks, fast method: overhead wire at z = {WIRES['overhead'][0]:g}, "
                 f"buried conductor at z = {WIRES['buried'][0]:g} (wavelengths),\n"
                 "k_p = 2 pi, k_m = 2 pi (3 - 1i) (1/wavelength); above and below without "
                 "the direct term")
    return _save(output, fig)


def run(plot_path, n_threads=0, out=print, make_folder=False):
    """Fill the demo's pairs with the three methods and the four blocks with the
    fast one; print the figures; save the two plots (making their folder, one
    level, with `make_folder`)."""
    with _plot_outputs(plot_path, make_folder) as plots:
        worst = _fill_and_report(n_threads, out, plots)
    return worst


def _fill_and_report(n_threads, out, plots):
    rho, z, zp = demo_fill()
    n = len(rho)
    n_cols = group_columns(rho).n_groups
    n_trip = group_triples(rho, z, zp).n_groups
    out(f"demo: {n} pairs (3 antenna wires x 2 buried conductors, {ANTENNA_SEGMENTS} segments "
        f"each), {n_cols} distinct rho, {n_trip} distinct (rho, z, zp)")
    out(f"k_p = 2 pi, k_m = 2 pi (3 - 1i), lengths in wavelengths, "
        f"rho {rho.min():.3f} .. {rho.max():.3f}")
    t0 = time.perf_counter()
    cols = six_pairs(K_P, K_M, rho, z, zp, method="columns", n_threads=n_threads)
    t_cols = time.perf_counter() - t0
    t0 = time.perf_counter()
    bat = six_pairs(K_P, K_M, rho, z, zp, method="batch", n_threads=n_threads)
    t_bat = time.perf_counter() - t0
    t0 = time.perf_counter()
    fast, fast_err = six_pairs(K_P, K_M, rho, z, zp, return_error=True, n_threads=n_threads)
    t_fast = time.perf_counter() - t0

    out("\nrepresentative values (columns path):")
    out(f"{'rho':>8} {'z':>5} {'zp':>6}  {'comp':>4}  {'value':>40}  {'|rel. diff batch|':>17}")
    for target in (rho.min(), np.median(rho), rho.max()):
        i = int(np.argmin(np.abs(rho - target) + (z != 0.5) + (zp != -0.25)))
        for q in (0, 1, 4):
            d = abs(cols[i, q] - bat[i, q]) / abs(bat[i, q])
            out(f"{rho[i]:8.4f} {z[i]:5.2f} {zp[i]:6.2f}  {q:4d}  {cols[i, q]:40.12e}  {d:17.2e}")

    scale = np.max(np.abs(bat), axis=1, keepdims=True)
    worst = np.max(np.abs(cols - bat) / np.maximum(np.abs(bat), 1e-12 * scale), axis=0)
    out("\nagreement of the columns and batch paths, worst relative difference per component:")
    out("  " + "  ".join(f"{q}: {w:.1e}" for q, w in enumerate(worst)))
    fast_diff = np.max(np.abs(fast - bat) / np.maximum(np.abs(bat), 1e-12 * scale))
    fast_est = np.max(fast_err / np.maximum(np.abs(fast), 1e-12 * scale))
    out(f"fast engine against batch: worst {fast_diff:.1e}; its own largest error "
        f"estimate {fast_est:.1e} (relative)")
    out("\n method    settings" + " " * 51 + "seconds    pairs/s")
    for name, seconds in (("columns", t_cols), ("batch", t_bat), ("fast", t_fast)):
        shown = ", ".join(f"{k}={v}" for k, v in METHODS[name].defaults.items())
        out(f" {name:<9} {shown:<58} {seconds:8.2f} {n / seconds:10.0f}")

    blocks = four_blocks(n_threads)
    out(f"\nfour blocks of the antenna wire at z = {WIRES['overhead'][0]:g} and the buried "
        f"conductor at z = {WIRES['buried'][0]:g} ({ANTENNA_SEGMENTS} segments each), "
        "fast method;\nworst estimate relative to the row's largest component:")
    out(" block     source -> observer      pairs   worst estimate   seconds    pairs/s")
    for name, source, observer in BLOCKS:
        rho_b, rows, err, t = blocks[name]
        row = np.max(np.abs(rows), axis=1, keepdims=True)
        pair = f"{source} -> {observer}"
        out(f" {name:<9} {pair:<22} {len(rho_b):6d}   {np.max(err / row):14.1e}  {t:8.3f} "
            f"{len(rho_b) / t:10.0f}")
    out("(above and below: the reflected parts; the direct term e^(-i k R)/R, with k of the "
        "wire's medium, is the caller's)")
    out("")
    if plots is None:
        out(NO_MATPLOTLIB)
    else:
        out(_plot(plots[0], rho, z, zp, cols, "columns path"))
        out(_plot_blocks(plots[1], blocks))
    return worst
