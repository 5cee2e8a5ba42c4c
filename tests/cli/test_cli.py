"""The command-line tool, run as `python -m near_interface` in subprocesses."""

import os
import pathlib
import resource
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
from near_interface._cli.io import AtomicOutput
from near_interface.media import interface_wavenumbers
from support.children import run_child, sanitizer_env, skip_under_asan
from support.fills import FILLS, WET
from support.tool import ARGS, K_M, K_P, run

PAIRS = np.array([[0.5, 0.3, -0.2], [1.5, 0.0, -0.5], [0.5, 0.3, -0.2], [0.0, 1.0, 0.0]])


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



def test_fill_summary_gives_the_threads_used_whatever_omp_num_threads_says(tmp_path):
    src, out = tmp_path / "pairs.npy", tmp_path / "rows.npy"
    np.save(src, PAIRS)
    r = run("fill", src, out, *ARGS, "--threads", 3,
            env=sanitizer_env(dict(os.environ, OMP_NUM_THREADS="1")))
    assert r.returncode == 0, r.stderr
    assert ", 3 threads, " in r.stdout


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
    # every row exactly the header's fields: decimal commas would shift the cells
    ("cells beyond the header",
     ("in.csv", lambda p: p.write_text("rho,z,zp\n0,5,0,3,-0,2\n")), [], "o.npy",
     "{src}, line 2: need 3 fields as the header names, got 6: '0,5,0,3,-0,2'"),
    ("cells short of the header",
     ("in.csv", lambda p: p.write_text("rho,z,zp,wire\n0.5,0.3,-0.2,1\n0.5,0.3\n")), [],
     "o.npy", "{src}, line 3: need 4 fields as the header names, got 2: '0.5,0.3'"),
    ("semicolons", ("in.csv", lambda p: p.write_text("rho;z;zp\n0.5;0.3;-0.2\n")), [],
     "o.npy", "{src}: the header is separated by semicolons, need commas"),
    ("tabs", ("in.csv", lambda p: p.write_text("rho\tz\tzp\n0.5\t0.3\t-0.2\n")), [],
     "o.npy", "{src}: the header is separated by tabs, need commas"),
    ("spaces", ("in.csv", lambda p: p.write_text("rho z zp\n0.5 0.3 -0.2\n")), [], "o.npy",
     "{src}: the header is separated by spaces, need commas"),
    ("long field", ("in.csv", lambda p: p.write_text("rho,z,zp\n0.5,0.3,-0.2\n1" + "0" * 200_000
                                                       + ",0.3,-0.2\n")), [], "o.npy",
     "{src}, line 3: field larger than field limit (131072)"),
    ("not UTF-8", ("in.csv", lambda p: p.write_bytes(b"rho,z,zp\n" + b"0.5,0.3,-0.2\n" * 1000
                                                     + b"0.5,0.3,-0.2 \xe9\xff\n")), [],
     "o.npy", "{src}, line 1002: not UTF-8 text"),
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
    ("setting out of its range", lambda p: np.save(p, PAIRS), ["--method", "columns", "--p", "21"],
     "o.npy", "p out of range: 21 (the columns method takes integers 0 to 20)"),
    ("tolerance out of range", lambda p: np.save(p, PAIRS), ["--method", "batch", "--rtol", "0"],
     "o.npy", "rtol out of range: 0 (the batch method takes 1e-13 to 0.01)"),
    ("extent not finite", lambda p: np.save(p, PAIRS), ["--method", "batch", "--lam-mult", "inf"],
     "o.npy", "lam_mult out of range: inf (the batch method takes finite values above 0)"),
    ("order not an integer", lambda p: np.save(p, PAIRS), ["--method", "batch", "--order", "x"],
     "o.npy", "argument --order: not an integer: 'x'"),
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



@pytest.mark.parametrize("options", [[], ["--errors", "--echo-input"]])
def test_no_pairs_make_a_csv_of_its_header_alone(tmp_path, options):
    src, out = tmp_path / "in.npy", tmp_path / "o.csv"
    np.save(src, np.empty((0, 3)))
    r = run("fill", src, out, *ARGS, *options)
    assert r.returncode == 0, r.stderr
    header = out.read_text()
    assert header.startswith("rho,z,zp,re0," if options else "re0,im0,") and \
        header.count("\n") == 1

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


def test_npy_rows_are_written_in_place_and_appear_only_on_commit(tmp_path):
    path = tmp_path / "rows.npy"
    with AtomicOutput(path) as out:
        rows = out.rows(3)
        assert isinstance(rows, np.memmap) and rows.filename == out.tmp
        rows[:] = np.arange(18).reshape(3, 6) * (1 + 2j)
        assert not path.exists()
        out.commit(rows)
    np.testing.assert_array_equal(np.load(path), np.arange(18).reshape(3, 6) * (1 + 2j))
    assert [p.name for p in tmp_path.iterdir()] == ["rows.npy"]
    with AtomicOutput(tmp_path / "rows.csv") as out:
        assert out.rows(3) is None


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
    # 40,000 distinct triples on the six-point path, one thread: tens of
    # seconds of work that one compiled call would hold until the end.
    rng = np.random.default_rng(5)
    pairs = np.column_stack([rng.uniform(0.1, 5, 40_000), rng.uniform(0, 1, 40_000),
                             rng.uniform(-1, 0, 40_000)])
    src, out = tmp_path / "in.npy", tmp_path / "out.npy"
    np.save(src, pairs)
    proc = subprocess.Popen([sys.executable, "-m", "near_interface", "fill", src, out, *ARGS,
                             "--method", "batch", "--rtol", "1e-9", "--progress",
                             "--threads", "1"],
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


def _long_fill(tmp_path, *extra):
    """A fill of tens of seconds (40,000 distinct triples on the six-point path,
    one thread), started with its bar on stderr; the process once it works."""
    rng = np.random.default_rng(5)
    pairs = np.column_stack([rng.uniform(0.1, 5, 40_000), rng.uniform(0, 1, 40_000),
                             rng.uniform(-1, 0, 40_000)])
    src = tmp_path / "in.npy"
    np.save(src, pairs)
    proc = subprocess.Popen([sys.executable, "-m", "near_interface", "fill", src,
                             tmp_path / "out.csv", *ARGS, "--method", "batch", "--threads", "1",
                             "--progress", *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=sanitizer_env(dict(os.environ)))
    assert select.select([proc.stderr], [], [], 60)[0], "the fill never started"
    return proc


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT],
                         ids=lambda s: signal.Signals(s).name)
def test_terminating_signals_during_a_fill_leave_no_file(tmp_path, signum):
    proc = _long_fill(tmp_path)
    time.sleep(0.5)
    proc.send_signal(signum)
    stdout, stderr = proc.communicate(timeout=30)
    assert proc.returncode == 128 + signum, stderr
    assert stderr.endswith(f"\nnear-interface: stopped by {signal.Signals(signum).name}\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.npy"]


def test_a_signal_while_the_output_is_written_leaves_no_file(tmp_path):
    # The signal comes between two chunks of the CSV's rows, as it would
    # during a long write.
    src, out = tmp_path / "in.npy", tmp_path / "out.csv"
    np.save(src, PAIRS)
    code = f"""
        import os, signal, sys
        import numpy as np
        from near_interface import _cli
        savetxt = np.savetxt
        def slow_savetxt(f, rows, **kw):
            savetxt(f, rows[:2], **dict(kw, header=kw["header"]))
            os.kill(os.getpid(), signal.SIGTERM)
            savetxt(f, rows[2:], **kw)
        np.savetxt = slow_savetxt
        sys.exit(_cli.main(["fill", {str(src)!r}, {str(out)!r}, *{ARGS!r}]))
    """
    r = run_child(code)
    assert r.returncode == 128 + signal.SIGTERM, r.stderr
    assert r.stderr == "near-interface: stopped by SIGTERM\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.npy"]


def wait_for_numpy(pid, timeout=30.0):
    """Until the process `pid` has NumPy's core loaded, or is gone: the
    package holds Ctrl-C from the start of its own import, which comes
    before NumPy's, and the interpreter's start-up and the editable install's
    finder (a rebuild check, a fraction of a second on a busy machine) come
    first, out of its reach."""
    maps = pathlib.Path(f"/proc/{pid}/maps")
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            if "_multiarray_umath" in maps.read_text():
                return
        except OSError:  # the process has ended
            return
        time.sleep(0.002)


@pytest.mark.parametrize("delay", [0.0, 0.03, 0.1])
def test_ctrl_c_while_the_tool_starts_is_one_line(tmp_path, delay):
    src, out = tmp_path / "in.npy", tmp_path / "out.npy"
    np.save(src, PAIRS)
    proc = subprocess.Popen([sys.executable, "-m", "near_interface", "fill", src, out, *ARGS],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=sanitizer_env(dict(os.environ)))
    wait_for_numpy(proc.pid)
    time.sleep(delay)
    proc.send_signal(signal.SIGINT)
    _, stderr = proc.communicate(timeout=30)
    if (proc.returncode, stderr) == (130, "near-interface: interrupted\n"):
        assert sorted(p.name for p in tmp_path.iterdir()) == ["in.npy"]
    else:
        # done before the signal came: its rows written, and the signal, if
        # it came while the interpreter shut down, ended it quietly
        assert (proc.returncode, stderr) in {(0, ""), (-signal.SIGINT, "")}
        np.testing.assert_array_equal(np.load(out), six_pairs(K_P, K_M, *PAIRS.T))


def test_write_protected_output_is_refused(tmp_path):
    src, out = tmp_path / "in.npy", tmp_path / "o.npy"
    np.save(src, PAIRS)
    out.write_bytes(b"kept")
    out.chmod(0o444)
    r = run("fill", src, out, *ARGS)
    assert (r.returncode, r.stderr) == (2, f"near-interface: error: cannot write {out}: it is "
                                           "write-protected\n")
    assert out.read_bytes() == b"kept" and sorted(p.name for p in tmp_path.iterdir()) == [
        "in.npy", "o.npy"]


def test_output_through_a_symbolic_link_writes_its_target(tmp_path):
    src, target, link = tmp_path / "in.npy", tmp_path / "data" / "rows.npy", tmp_path / "o.npy"
    np.save(src, PAIRS)
    target.parent.mkdir()
    target.write_bytes(b"previous")
    link.symlink_to(target)
    r = run("fill", src, link, *ARGS)
    assert r.returncode == 0, r.stderr
    assert link.is_symlink() and link.readlink() == target
    np.testing.assert_array_equal(np.load(target), six_pairs(K_P, K_M, *PAIRS.T))
    assert sorted(p.name for p in target.parent.iterdir()) == ["rows.npy"]


@pytest.mark.parametrize("command", ["fill", "demo"])
def test_a_missing_folder_is_refused_by_every_subcommand(tmp_path, command):
    src, out = tmp_path / "in.npy", tmp_path / "missing" / "o.png"
    np.save(src, PAIRS)
    args = ("demo", "--plot", out) if command == "demo" else ("fill", src,
                                                              out.with_suffix(".npy"), *ARGS)
    r = run(*args)
    assert r.returncode == 2
    assert r.stderr == f"near-interface: error: cannot write {args[2]}: No such file or " \
        "directory\n"
    assert not out.parent.exists()


@pytest.mark.parametrize("stdout, message", [
    ("/dev/full", "No space left on device"),
    ("closed pipe", "Broken pipe"),
])
def test_stdout_that_refuses_the_summary_is_one_line(tmp_path, stdout, message):
    src, out = tmp_path / "in.npy", tmp_path / "o.npy"
    np.save(src, PAIRS)
    if stdout == "closed pipe":
        read_end, sink = os.pipe()
        os.close(read_end)
    else:
        sink = os.open(stdout, os.O_WRONLY)
    try:
        r = subprocess.run([sys.executable, "-m", "near_interface", "fill", src, out, *ARGS],
                           stdout=sink, stderr=subprocess.PIPE, text=True, timeout=60)
    finally:
        os.close(sink)
    assert (r.returncode, r.stderr) == (2, f"near-interface: error: cannot write to stdout: "
                                           f"{message}\n")
    assert np.load(out).shape == (4, 6)  # the rows were written before the summary


def test_a_full_disk_says_so(tmp_path):
    # a file size limit stands in for the full disk: the write fails part way
    src, out = tmp_path / "in.npy", tmp_path / "o.npy"
    np.save(src, np.tile(PAIRS, (1000, 1)))

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (20_000, resource.RLIM_INFINITY))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

    r = subprocess.run([sys.executable, "-m", "near_interface", "fill", src, out, *ARGS],
                       capture_output=True, text=True, timeout=60, preexec_fn=limited)
    assert (r.returncode, r.stderr) == (2, f"near-interface: error: cannot write {out}: File "
                                           "too large\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.npy"]


def test_an_unbuilt_package_says_so(tmp_path):
    # the source folder without the site's path hooks: no compiled module there
    site = next(p for p in sys.path if p.endswith("site-packages"))
    src = pathlib.Path(ni.__file__).parent.parent
    r = subprocess.run([sys.executable, "-S", "-c", "import near_interface"], cwd=src,
                       capture_output=True, text=True, timeout=60,
                       env={"PYTHONPATH": f"{src}{os.pathsep}{site}", "PATH": "/usr/bin:/bin"})
    assert r.returncode == 1
    last = r.stderr.splitlines()[-1]
    assert last.startswith("ImportError: near_interface is not built (cannot import name ")
    assert last.endswith("): install it (bash scripts/setup.sh, or pip install .) and import it "
                         "from outside its source folder")


@skip_under_asan("its shadow memory takes the address space")
def test_a_large_csv_is_read_within_a_small_multiple_of_its_pairs(tmp_path):
    # 10^6 lines under an address-space limit of 5x the pairs' 24 MB above
    # what the interpreter holds before the read (lists of rows took 12.5x)
    src = tmp_path / "in.csv"
    src.write_bytes(b"rho,z,zp\n" + b"0.51234567,0.312345678,-0.212345678\n" * 10**6)
    code = f"""
        import resource
        from near_interface._cli.io import read_pairs
        size = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status")
                    if line.startswith("VmSize:"))
        limit = size + 5 * 24 * 10**6
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        pairs = read_pairs({str(src)!r})
        assert len(pairs.rho) == 10**6 and pairs.lines[-1] == 10**6 + 1
    """
    r = run_child(code)
    assert r.returncode == 0, r.stderr
