"""The command-line tool, run as `python -m near_interface` in subprocesses."""

import subprocess
import sys

import numpy as np
import pytest
from conftest import sanitizer_env

from near_interface import six_pairs

K_P, K_M = 6.283185307179586, complex(18.84955592153876, -6.283185307179586)
PAIRS = np.array([[0.5, 0.3, -0.2], [1.5, 0.0, -0.5], [0.5, 0.3, -0.2], [0.0, 1.0, 0.0]])
ARGS = ["--k-p", repr(K_P), "--k-m", f"{K_M.real!r}{K_M.imag:+.17g}j"]


def run(*args, cwd=None, env=None):
    return subprocess.run([sys.executable, "-m", "near_interface", *map(str, args)],
                          capture_output=True, text=True, cwd=cwd, env=env, timeout=120)


def write_csv(path, rows, header="rho,z,zp"):
    path.write_text(header + "\n" + "".join(",".join(repr(float(x)) for x in r) + "\n" for r in rows))


def read_csv(path):
    flat = np.loadtxt(path, delimiter=",", skiprows=1, ndmin=2)
    return flat[:, 0::2] + 1j * flat[:, 1::2]


@pytest.mark.parametrize("fmt, method", [("npy", "columns"), ("csv", "batch"), ("npy", "fast")])
def test_fill_round_trip(tmp_path, fmt, method):
    src, out = tmp_path / f"pairs.{fmt}", tmp_path / f"rows.{fmt}"
    if fmt == "npy":
        np.save(src, PAIRS)
    else:
        write_csv(src, PAIRS)
    r = run("fill", src, out, *ARGS, "--method", method)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"4 pairs, 3 distinct columns") and f"method {method}" in r.stdout
    # the fast method's second line: its routes
    lines = r.stdout.splitlines()
    assert len(lines) == (2 if method == "fast" else 1)
    if method == "fast":
        assert lines[1].startswith(
            "routes: 1 duplicates, 0 in 0 columns, 0 in 0 tables (0 pieces, 0 rejected), "
            "3 per pair, 0 six-point; estimated error <= ")
    got = np.load(out) if fmt == "npy" else read_csv(out)
    want = six_pairs(K_P, K_M, *PAIRS.T.copy(), method=method)
    assert got.shape == (4, 6)
    # csv keeps 17 digits, so both formats give the front's rows exactly
    np.testing.assert_array_equal(got, want)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([src.name, out.name])



def test_fill_on_a_local_cluster_gives_the_same_rows(tmp_path):
    pytest.importorskip("distributed")
    src, out = tmp_path / "pairs.npy", tmp_path / "rows.npy"
    np.save(src, PAIRS)
    r = run("fill", src, out, *ARGS, "--workers", 2)
    assert r.returncode == 0, r.stderr
    np.testing.assert_array_equal(np.load(out), six_pairs(K_P, K_M, *PAIRS.T.copy()))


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
     [], "o.npy", "need z >= 0 >= zp (pair 1: rho=1, z=-0.2, zp=-0.3)"),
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
    ("module refuses a setting", lambda p: np.save(p, PAIRS), ["--method", "columns", "--p", "21"],
     "o.npy", "column p out of range"),
    ("fast engine refuses a setting", lambda p: np.save(p, PAIRS), ["--rtol", "0.5"], "o.npy",
     "rtol out of range"),
    # media that are not media: NaN rows with an "estimated error <= 0.0e+00"
    # before, or rows of no meaning
    ("NaN medium", lambda p: np.save(p, PAIRS), ["--k-m", "nan"], "o.npy",
     "k_p and k_m must be finite"),
    ("active medium", lambda p: np.save(p, PAIRS), ["--method", "batch", "--k-m", "3+0.5j"],
     "o.npy", "need k_m != 0 with Re k_m >= 0 >= Im k_m (a passive lower medium)"),
    ("negative k_p", lambda p: np.save(p, PAIRS), ["--method", "columns", "--k-p", "-1"],
     "o.npy", "need k_p > 0"),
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
