"""The command-line tool, run as `python -m near_interface` in subprocesses."""

import os
import select
import signal
import re
import subprocess
import sys
import time

import numpy as np
import pytest

import near_interface as ni
from near_interface import _cli, six_pairs
from near_interface.media import interface_wavenumbers
from support.children import sanitizer_env
from support.fills import FILLS, WET

K_P, K_M = 6.283185307179586, complex(18.84955592153876, -6.283185307179586)
PAIRS = np.array([[0.5, 0.3, -0.2], [1.5, 0.0, -0.5], [0.5, 0.3, -0.2], [0.0, 1.0, 0.0]])
ARGS = ["--k-p", repr(K_P), "--k-m", f"{K_M.real!r}{K_M.imag:+.17g}j"]


def run(*args, cwd=None, env=None):
    return subprocess.run([sys.executable, "-m", "near_interface", *map(str, args)],
                          capture_output=True, text=True, cwd=cwd, env=env, timeout=120)


def write_csv(path, rows, header="rho,z,zp", bom="", newline="\n"):
    lines = [header] + [",".join(repr(float(x)) for x in r) for r in rows]
    path.write_bytes((bom + newline.join(lines) + newline).encode())


def read_csv(path):
    flat = np.loadtxt(path, delimiter=",", skiprows=1, ndmin=2)
    return flat[:, 0::2] + 1j * flat[:, 1::2]


@pytest.mark.parametrize("fmt, method, threads", [
    ("npy", "columns", 0),
    ("csv", "batch", 1),
    ("spreadsheet csv", "fast", 1),     # UTF-8 byte-order mark, CRLF line ends
    ("npy", "fast", 0),
])
def test_fill_round_trip(tmp_path, fmt, method, threads):
    suffix = fmt.split()[-1]
    src, out = tmp_path / f"pairs.{suffix}", tmp_path / f"rows.{suffix}"
    if fmt == "npy":
        np.save(src, PAIRS)
    elif fmt == "csv":
        write_csv(src, PAIRS)
    else:
        write_csv(src, PAIRS, bom="\ufeff", newline="\r\n")
    r = run("fill", src, out, *ARGS, "--method", method, "--threads", threads)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("4 pairs, 3 distinct rho") and f"method {method}" in r.stdout
    assert (", 1 thread, " in r.stdout) == (threads == 1)
    # the fast method's second line: its routes
    lines = r.stdout.splitlines()
    assert len(lines) == (2 if method == "fast" else 1)
    if method == "fast":
        assert lines[1].startswith(
            "routes: 1 duplicates, 0 in 0 columns, 0 in 0 tables (0 pieces, 0 rejected), "
            "0 in 0 boxes (0 rejected), 3 per pair; estimated error <= ")
    got = np.load(out) if suffix == "npy" else read_csv(out)
    want = six_pairs(K_P, K_M, *PAIRS.T.copy(), method=method)
    assert got.shape == (4, 6)
    # csv keeps 17 digits, so both formats give the front's rows exactly
    np.testing.assert_array_equal(got, want)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([src.name, out.name])



def test_fill_routes_line_shows_the_boxes(tmp_path):
    src, out = tmp_path / "pairs.npy", tmp_path / "rows.npy"
    np.save(src, np.column_stack(FILLS["inclined"]()))
    r = run("fill", src, out, "--k-p", repr(WET[0]), "--k-m", f"{WET[1]:.17g}".strip("()"))
    assert r.returncode == 0, r.stderr
    assert re.search(r"0 in 0 tables \(0 pieces, 0 rejected\), \d+ in 1 boxes \(0 rejected\), "
                     r"\d+ per pair; ", r.stdout.splitlines()[1])


def test_fill_on_a_local_cluster_gives_the_same_rows(tmp_path):
    pytest.importorskip("distributed")
    src, out = tmp_path / "pairs.npy", tmp_path / "rows.npy"
    np.save(src, PAIRS)
    r = run("fill", src, out, *ARGS, "--workers", 2)
    assert r.returncode == 0, r.stderr
    rows, report = six_pairs(K_P, K_M, *PAIRS.T.copy(), explain=True)
    np.testing.assert_array_equal(np.load(out), rows)
    assert f"routes: {report.routes()}" in r.stdout


BAD_CASES = [
    # (id, input writer, extra args, output name, message); the input is in.npy
    # unless the writer is a (name, writer) pair
    ("missing file", None, [], "o.npy", "cannot read {src}: No such file or directory"),
    ("wrong shape", lambda p: np.save(p, np.zeros((4, 2))), [], "o.npy",
     "{src}: need an n x 3 array of (rho, z, zp), got shape (4, 2)"),
    ("text in a .npy", lambda p: p.write_text("rho,z,zp\n"), [], "o.npy",
     "{src}: not a .npy array of numbers"),
    ("non-numeric csv",
     ("in.csv", lambda p: p.write_text("rho,z,zp\n0.5,0.1,-0.1\n1.0,abc,-0.2\n")), [],
     "o.csv", "{src}, line 3: need three numbers rho, z, zp, got '1.0,abc,-0.2'"),
    ("csv without header", ("in.csv", lambda p: p.write_text("0.5,0.1,-0.1\n")), [], "o.csv",
     "{src}: the header must name the columns rho, z, zp (missing rho, z, zp)"),
    ("height on the wrong side", lambda p: np.save(p, [[0.5, 0.1, -0.1], [1.0, -0.2, -0.3]]),
     [], "o.npy", "need z >= 0 >= zp (pair 2: rho=1, z=-0.2, zp=-0.3)"),
    # pairs and lines both counted from 1; a blank line sets them apart
    ("negative rho in a csv",
     ("in.csv", lambda p: p.write_text("rho,z,zp\n0.5,0.1,-0.1\n\n-1.5,0,-0.5\n")), [], "o.npy",
     "rho must be >= 0 (pair 2, line 4: rho=-1.5, z=0, zp=-0.5)"),
    ("pair not finite", lambda p: np.save(p, [[0.5, 0.1, -0.1], [np.nan, 0.0, -0.5]]), [],
     "o.npy", "{src}: pair 2 is not finite: rho=nan, z=0, zp=-0.5"),
    ("output is the input", lambda p: np.save(p, PAIRS), [], "in.npy",
     "the output {out} is the input file: write elsewhere"),
    ("bad complex", lambda p: np.save(p, PAIRS), ["--k-m", "3-0.5x"], "o.npy",
     "argument --k-m: not a complex number: '3-0.5x' (write e.g. 3-0.5j)"),
    ("unwritable output", lambda p: np.save(p, PAIRS), [], "no/such/dir/o.npy",
     "cannot write {out}: No such file or directory"),
    ("unknown output format", lambda p: np.save(p, PAIRS), [], "o.txt",
     "output {out}: unknown format '.txt', use .npy or .csv"),
    ("setting of another method", lambda p: np.save(p, PAIRS), ["--p", "2"], "o.npy",
     "--p does not apply to --method fast"),
    ("setting of the other method", lambda p: np.save(p, PAIRS),
     ["--method", "columns", "--rtol", "1e-8"], "o.npy",
     "--rtol does not apply to --method columns"),
    # every setting's message names its range
    ("setting out of range", lambda p: np.save(p, PAIRS), ["--method", "columns", "--p", "21"],
     "o.npy", "argument --p: out of range: '21' (need 0 to 20)"),
    ("tolerance out of range", lambda p: np.save(p, PAIRS), ["--method", "batch", "--rtol", "0"],
     "o.npy", "argument --rtol: out of range: '0' (need > 0, <= 1)"),
    ("extent not finite", lambda p: np.save(p, PAIRS), ["--method", "batch", "--lam-mult", "inf"],
     "o.npy", "argument --lam-mult: out of range: 'inf' (need > 0)"),
    ("order not an integer", lambda p: np.save(p, PAIRS), ["--method", "batch", "--order", "x"],
     "o.npy", "argument --order: not an integer: 'x' (need >= 1)"),
    ("fast engine refuses a setting", lambda p: np.save(p, PAIRS), ["--rtol", "0.5"], "o.npy",
     "rtol out of range: 0.5 (the fast method takes 1e-14 to 0.01)"),
    # media that are not media: their rows would be NaN, or have no meaning
    ("NaN medium", lambda p: np.save(p, PAIRS), ["--k-m", "nan"], "o.npy",
     "k_p and k_m must be finite"),
    ("active medium", lambda p: np.save(p, PAIRS), ["--method", "batch", "--k-m", "3+0.5j"],
     "o.npy", "need k_m != 0 with Re k_m >= 0 >= Im k_m (a passive lower medium)"),
    ("negative k_p", lambda p: np.save(p, PAIRS), ["--method", "columns", "--k-p", "-1"],
     "o.npy", "need k_p > 0"),
]
# (id, options in place of ARGS, message): the media from their parameters
MEDIA_CASES = [
    ("both ways", ["--frequency", "1e6", *ARGS],
     "--frequency and --k-p/--k-m are two ways to give the media: use one"),
    ("k_p alone", ["--k-p", "1"], "--k-p and --k-m go together: give both"),
    ("no media", [], "give the media: --k-p and --k-m, or --frequency (with --eps-r, --sigma, "
     "--upper-eps-r, --mu-r)"),
    ("no permeability", ["--frequency", "1e6", "--mu-r", "0"], "--mu-r must be > 0"),
    ("no frequency", ["--sigma", "0.01"], "--sigma needs --frequency"),
    ("negative frequency", ["--frequency", "-5"], "--frequency must be > 0 (Hz)"),
    ("frequency not finite", ["--frequency", "nan"], "--frequency must be finite real numbers"),
    ("negative sigma", ["--frequency", "1e6", "--sigma", "-1"], "--sigma must be >= 0 (S/m)"),
    ("lossy upper medium", ["--frequency", "1e6", "--upper-eps-r", "-2"],
     "--upper-eps-r must be > 0 (a lossless upper medium)"),
]



@pytest.mark.parametrize("make, extra, out_name, message",
                         [c[1:] for c in BAD_CASES], ids=[c[0] for c in BAD_CASES])
def test_fill_bad_input(tmp_path, make, extra, out_name, message):
    name, make = make if isinstance(make, tuple) else ("in.npy", make)
    src = tmp_path / name
    if make is not None:
        make(src)
    out = tmp_path / out_name
    before = set(tmp_path.rglob("*"))
    r = run("fill", src, out, *ARGS, *extra)
    assert r.returncode == 2
    assert r.stderr == f"near-interface: error: {message.format(src=src, out=out)}\n"
    assert set(tmp_path.rglob("*")) == before  # no output, no temporary file left


@pytest.mark.parametrize("media, message", [c[1:] for c in MEDIA_CASES],
                         ids=[c[0] for c in MEDIA_CASES])
def test_fill_bad_media(tmp_path, media, message):
    src = tmp_path / "in.npy"
    np.save(src, PAIRS)
    r = run("fill", src, tmp_path / "o.npy", *media)
    assert (r.returncode, r.stderr) == (2, f"near-interface: error: {message}\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.npy"]


def test_fill_from_frequency_and_parameters(tmp_path):
    """--frequency with the ground's parameters: lengths in metres, the media of
    `interface_wavenumbers`; the estimates and the pairs beside the rows."""
    src, out = tmp_path / "in.csv", tmp_path / "o.csv"
    write_csv(src, PAIRS)
    r = run("fill", src, out, "--frequency", "1e6", "--eps-r", "10", "--sigma", "0.01",
            "--upper-eps-r", "1.0006", "--errors", "--echo-input")
    assert r.returncode == 0, r.stderr
    k_p, k_m = interface_wavenumbers(1e6, 10.0, 0.01, upper_eps_r=1.0006)
    rows, errors = six_pairs(k_p, k_m, *PAIRS.T.copy(), return_error=True)
    header = out.read_text().splitlines()[0].split(",")
    assert header == (["rho", "z", "zp"] + [f"{c}{q}" for q in range(6) for c in ("re", "im")]
                      + [f"err{q}" for q in range(6)])
    table = np.loadtxt(out, delimiter=",", skiprows=1)
    np.testing.assert_array_equal(table[:, :3], PAIRS)
    np.testing.assert_array_equal(table[:, 3:15:2] + 1j * table[:, 4:15:2], rows)
    np.testing.assert_array_equal(table[:, 15:], errors)


@pytest.mark.parametrize("options, fields", [
    (["--errors"], ("rows", "errors")),
    (["--echo-input"], ("rho", "z", "zp", "rows")),
    (["--errors", "--echo-input"], ("rho", "z", "zp", "rows", "errors")),
])
def test_fill_npy_with_estimates_or_pairs_is_a_structured_array(tmp_path, options, fields):
    src, out = tmp_path / "in.npy", tmp_path / "o.npy"
    np.save(src, PAIRS)
    r = run("fill", src, out, *ARGS, "--method", "columns", *options)
    assert r.returncode == 0, r.stderr
    table = np.load(out)
    assert table.dtype.names == fields and table.shape == (4,)
    rows, errors = six_pairs(K_P, K_M, *PAIRS.T.copy(), method="columns", return_error=True)
    np.testing.assert_array_equal(table["rows"], rows)
    if "errors" in fields:
        np.testing.assert_array_equal(table["errors"], errors)
    if "rho" in fields:
        np.testing.assert_array_equal(np.column_stack([table[c] for c in ("rho", "z", "zp")]),
                                      PAIRS)


def test_version_and_help_texts():
    r = run("--version")
    assert (r.returncode, r.stdout) == (0, f"near-interface {ni.__version__}\n")
    # every option of every subcommand says what it does
    for command in ("fill", "demo"):
        parser = _cli.build_parser()._subparsers._group_actions[0].choices[command]
        silent = [a.option_strings for a in parser._actions if not a.help]
        assert silent == [], command


def test_failed_fill_keeps_an_existing_output(tmp_path):
    src, out = tmp_path / "in.npy", tmp_path / "o.npy"
    np.save(src, [[1.0, -0.2, -0.3]])
    out.write_bytes(b"previous")
    assert run("fill", src, out, *ARGS).returncode == 2
    assert out.read_bytes() == b"previous"


def test_demo_without_matplotlib_is_the_default(tmp_path):
    """No subcommand runs the demo; without matplotlib it skips the plot."""
    blocker = tmp_path / "block" / "matplotlib"
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text("raise ImportError('blocked for the test')\n")
    env = sanitizer_env({"PYTHONPATH": str(blocker.parent), "OMP_NUM_THREADS": "2",
                         "PATH": "/usr/bin:/bin"})
    r = run(cwd=tmp_path, env=env)
    assert r.returncode == 0, r.stderr
    assert "demo: 60000 pairs" in r.stdout
    assert "skipped the plot" in r.stdout
    worst = r.stdout.split("worst relative difference per component:\n")[1].splitlines()[0]
    assert max(float(w.split(": ")[1]) for w in worst.split("  ") if w.strip()) < 1e-7
    assert not (tmp_path / "out").exists()


def test_demo_to_an_unwritable_plot_fails_before_the_work(tmp_path):
    blocker = tmp_path / "a file"
    blocker.write_text("")
    plot = blocker / "demo.png"
    r = run("demo", "--plot", plot)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == f"near-interface: error: cannot write {plot}: Not a directory\n"


def test_ctrl_c_stops_a_long_fill_within_about_a_second(tmp_path):
    # 40,000 distinct triples on the six-point path on two threads: tens of
    # seconds of work that one compiled call would hold until the end, however
    # many cores the machine has.
    rng = np.random.default_rng(5)
    pairs = np.column_stack([rng.uniform(0.1, 5, 40_000), rng.uniform(0, 1, 40_000),
                             rng.uniform(-1, 0, 40_000)])
    src, out = tmp_path / "in.npy", tmp_path / "out.npy"
    np.save(src, pairs)
    proc = subprocess.Popen([sys.executable, "-m", "near_interface", "fill", src, out, *ARGS,
                             "--method", "batch", "--rtol", "1e-9", "--threads", "2", "--progress"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=sanitizer_env(dict(os.environ)))
    # the bar's first line comes just before the work starts
    assert select.select([proc.stderr], [], [], 60)[0], "the fill never started"
    time.sleep(1.0)
    proc.send_signal(signal.SIGINT)
    t0 = time.perf_counter()
    stdout, stderr = proc.communicate(timeout=60)
    waited = time.perf_counter() - t0
    assert proc.returncode == 130, stderr
    assert stdout == "" and stderr.endswith("\nnear-interface: interrupted\n")
    assert waited < 3.0, f"{waited:.1f} s after Ctrl-C"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.npy"]
