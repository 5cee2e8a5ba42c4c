"""Hostile inputs, settings, signals, files and cluster addresses: does each
scenario hold?

Every scenario runs in a child interpreter with a time limit (a hang fails
it) and says whether the package held: a bad setting or pair refused with a
message that names it, a result where one is due, no file left behind, one
line where the tool fails, an interrupt served within about a second. The
children import whatever `near_interface` the environment gives them: the
installed package, or with ``--isolated`` (children run ``python -S``) a
source tree on PYTHONPATH, so that two trees can be compared with the same
compiled modules. Prints one line per scenario and the counts tried and held.

Run:  .venv/bin/python benchmarks/input_scenarios.py [--timeout 20] [--isolated] [-k NAME]
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

PRELUDE = """
import os, signal, subprocess, sys, time, pathlib
import numpy as np
import near_interface as ni
K = 2 * np.pi
WET = K * np.sqrt(30 - 20j)
TOOL = [sys.executable] + (["-S"] if {isolated} else []) + ["-m", "near_interface"]
TMP = pathlib.Path({tmp!r})
ONE = TMP / "one.csv"
ONE.write_text("rho,z,zp\\n0.5,0.3,-0.2\\n")
MEDIA = ["--k-p", "6.283", "--k-m", "6.283-2j"]

def refused(call, *words):
    try:
        call()
    except (ValueError, RuntimeError) as e:
        return all(w in str(e) for w in words)
    return False

def tool(*args, **kw):
    return subprocess.run(TOOL + [str(a) for a in args], capture_output=True, text=True,
                          timeout=60, **kw)

def one_line(r):
    return r.returncode == 2 and r.stderr.count("\\n") == 1 and "Traceback" not in r.stderr

def close(rows, ref, tol=1e-8):
    return bool(np.all(np.abs(rows - ref) <= tol * np.abs(ref).max()))
"""

# name: code that leaves in `ok` whether the scenario held
SCENARIOS = {
    # settings of the module paths, each with its range
    "batch rtol 0": "ok = refused(lambda: ni.six_pairs(K, K - 2j, [0.5], [0.3], [-0.2], "
                    "method='batch', rtol=0), 'rtol', 'to')",
    "batch rtol -1": "ok = refused(lambda: ni.six_batch(K, K - 2j, [0.5], [0.3], [-0.2], "
                     "rtol=-1), 'rtol')",
    "batch rtol nan": "ok = refused(lambda: ni.six_batch(K, K - 2j, [0.5], [0.3], [-0.2], "
                      "rtol=float('nan')), 'rtol')",
    "batch rtol 1e-15": "ok = refused(lambda: ni.six_batch(K, K - 2j, [0.5], [0.3], [-0.2], "
                        "rtol=1e-15), 'rtol')",
    "batch order 20000": "ok = refused(lambda: ni.six_batch(K, K - 2j, [0.5], [0.3], [-0.2], "
                         "order=20000), 'order', 'to')",
    "batch detour nan": "ok = refused(lambda: ni.six_batch(K, WET, [2.0], [0.0], [0.0], "
                        "detour=float('nan')), 'detour')",
    "columns detour inf": "ok = refused(lambda: ni.six_columns(K, WET, [2.0], [0, 1], [0.0], "
                          "[0.0], detour=float('inf')), 'detour')",
    "batch detour 1e6": "ok = refused(lambda: ni.six_batch(K, WET, [2.0], [0.0], [0.0], "
                        "detour=1e6), 'detour')",
    "columns order 1": "ok = refused(lambda: ni.six_columns(K, WET, [2.0], [0, 1], [0.0], "
                       "[0.0], order=1), 'order')",
    "batch lam_mult nan": "ok = refused(lambda: ni.six_batch(K, WET, [2.0], [0.0], [0.0], "
                          "lam_mult=float('nan')), 'lam_mult')",
    "batch lam_mult 0": "ok = refused(lambda: ni.six_batch(K, WET, [2.0], [0.0], [0.0], "
                        "lam_mult=0), 'lam_mult')",
    "batch lam_mult -1": "ok = refused(lambda: ni.six_batch(K, WET, [2.0], [0.0], [0.0], "
                         "lam_mult=-1), 'lam_mult')",
    "batch depth -5": "ok = refused(lambda: ni.six_batch(K, WET, [2.0], [0.0], [0.0], "
                      "depth=-5), 'depth')",
    "p range stated": "ok = refused(lambda: ni.six_columns(K, WET, [2.0], [0, 1], [0.0], "
                      "[0.0], p=21), 'p out of range', '0 to 20')",
    "depth range stated": "ok = refused(lambda: ni.six_batch(K, WET, [2.0], [0.0], [0.0], "
                          "depth=500), 'depth out of range', 'to')",
    "n_threads np.int64": "ni.six_pairs(K, WET, [0.5], [0.3], [-0.2], n_threads=np.int64(2))"
                          "\nok = True",
    "n_threads 2.0": "ok = refused(lambda: ni.six_pairs(K, WET, [0.5], [0.3], [-0.2], "
                     "n_threads=2.0), 'n_threads')",
    "k_p complex, zero imaginary": "ni.six_pairs(K + 0j, WET, [0.5], [0.3], [-0.2])\nok = True",
    "k_m -1000j names batch": "ok = refused(lambda: ni.six_pairs(K, -1000j, [0.5], [0.3], "
                              "[-0.2]), 'batch')",
    # silent results
    "columns 1000 wavelengths up": """
ref = ni.six_fast(K, WET, [2.0], [1000.0], [0.0], rtol=1e-12)[0]
ok = close(ni.six_pairs(K, WET, [2.0], [1000.0], [0.0], method="columns"), ref)""",
    "columns 5000 wavelengths up": """
ref = ni.six_fast(K, WET, [5.0], [5000.0], [-0.05], rtol=1e-12)[0]
ok = close(ni.six_pairs(K, WET, [5.0], [5000.0], [-0.05], method="columns"), ref)""",
    "fast k(z - zp) past 1.9e8": "ok = refused(lambda: ni.six_pairs(K, K, [0.5], [3e7], "
                                 "[-0.2]), 'pair')",
    **{f"{m} z = 1e300": f"ok = refused(lambda: ni.six_pairs(K, WET, [0.5], [1e300], [-0.2], "
                         f"method={m!r}), 'pair')" for m in ("fast", "batch", "columns")},
    **{f"rho {v}": f"ok = refused(lambda: ni.six_pairs(K, WET, [{v}], [0.3], [-0.2]), 'pair')"
       for v in ("float('nan')", "None", "float('inf')", "1e308")},
    "fast z inf": "ok = refused(lambda: ni.six_pairs(K, WET, [0.5], [float('inf')], [-0.2]), "
                  "'pair')",
    "component 4 overflow": "ok = refused(lambda: ni.six_pairs(K, WET, [1e-120], [0.0], [0.0]),"
                            " 'pair')",
    "k_m 1e154 (1 - i)": "ok = refused(lambda: ni.six_pairs(K, 1e154 * (1 - 1j), [0.5], [0.3], "
                         "[-0.2], method='batch'))",
    "complex rho": "ok = refused(lambda: ni.six_pairs(K, K - 2j, np.array([0.5 + 1j]), [0.3], "
                   "[-0.2]), 'real', 'pair')",
    "batch rho 1e-30 on the plane": """
rows = ni.six_pairs(K, WET, [1e-30], [0.0], [0.0], method="batch")
ok = close(rows, ni.six_fast(K, WET, [1e-30], [0.0], [0.0])[0], 1e-6)""",
    "k 1e-320 not the resonance": "ok = refused(lambda: ni.six_pairs(1e-320, 1e-320, [1.0], "
                                  "[0.3], [-0.2])) and not refused(lambda: ni.six_pairs("
                                  "1e-320, 1e-320, [1.0], [0.3], [-0.2]), 'resonance')",
    "k 1e300 not the resonance": "ok = refused(lambda: ni.six_pairs(1e300, 1e300 * (1 - 1j), "
                                 "[1.0], [0.3], [-0.2])) and not refused(lambda: ni.six_pairs("
                                 "1e300, 1e300 * (1 - 1j), [1.0], [0.3], [-0.2]), 'resonance')",
    # fork
    "fork after threads": """
ref = ni.six_pairs(K, WET, [0.5, 1.5], [0.3, 0.0], [-0.2, -0.5])
pid = os.fork()
if pid == 0:
    signal.alarm(10)
    os._exit(0 if np.array_equal(ni.six_pairs(K, WET, [0.5, 1.5], [0.3, 0.0], [-0.2, -0.5]),
                                 ref) else 3)
ok = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0""",
    "fork pool after threads": """
import multiprocessing
from concurrent.futures import ProcessPoolExecutor
ref = ni.six_pairs(K, WET, [0.5], [0.3], [-0.2])
with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("fork")) as pool:
    ok = np.array_equal(pool.submit(ni.six_pairs, K, WET, [0.5], [0.3], [-0.2]).result(10),
                        ref)""",
    # files and the command line
    "csv cells beyond the header": """
src = TMP / "dec.csv"
src.write_text("rho,z,zp\\n0,5,0,3,-0,2\\n")
ok = one_line(tool("fill", src, TMP / "o.npy", *MEDIA))""",
    "csv semicolons named": """
src = TMP / "semi.csv"
src.write_text("rho;z;zp\\n0.5;0.3;-0.2\\n")
r = tool("fill", src, TMP / "o.npy", *MEDIA)
ok = one_line(r) and "semicolons" in r.stderr""",
    "csv long field": """
src = TMP / "long.csv"
src.write_text("rho,z,zp\\n1" + "0" * 200000 + ",0.3,-0.2\\n")
r = tool("fill", src, TMP / "o.npy", *MEDIA)
ok = one_line(r) and "line 2" in r.stderr""",
    "csv not UTF-8": """
src = TMP / "latin.csv"
src.write_bytes(b"rho,z,zp\\n0.5,0.3,-0.2\\xe9\\n")
r = tool("fill", src, TMP / "o.npy", *MEDIA)
ok = one_line(r) and "line 2" in r.stderr""",
    "write-protected output": """
out = TMP / "ro.npy"
out.write_bytes(b"kept")
out.chmod(0o444)
ok = one_line(tool("fill", ONE, out, *MEDIA)) and out.read_bytes() == b"kept" """,
    "symlink output": """
target, link = TMP / "target.npy", TMP / "link.npy"
link.symlink_to(target)
ok = tool("fill", ONE, link, *MEDIA).returncode == 0 and link.is_symlink() and \\
    np.load(target).shape == (1, 6)""",
    "demo plot in a missing folder": """
r = tool("demo", "--plot", TMP / "missing" / "x.png")
ok = one_line(r) and not (TMP / "missing").exists()""",
    "stdout /dev/full": """
with open("/dev/full", "w") as full:
    r = subprocess.run(TOOL + ["fill", str(ONE), str(TMP / "o.npy"), *MEDIA], stdout=full,
                       stderr=subprocess.PIPE, text=True, timeout=60)
ok = one_line(r)""",
    "SIGTERM during a fill": """
rng = np.random.default_rng(5)
pairs = np.column_stack([rng.uniform(0.1, 5, 40000), rng.uniform(0, 1, 40000),
                         rng.uniform(-1, 0, 40000)])
np.save(TMP / "many.npy", pairs)
p = subprocess.Popen(TOOL + ["fill", str(TMP / "many.npy"), str(TMP / "t.csv"), *MEDIA,
                             "--method", "batch", "--threads", "1"], stderr=subprocess.PIPE)
time.sleep(2.0)
p.send_signal(signal.SIGTERM)
p.communicate(timeout=30)
ok = p.returncode == 143 and not list(TMP.glob(".t.csv*"))""",
    "full disk": """
import resource
def limited():
    resource.setrlimit(resource.RLIMIT_FSIZE, (20000, resource.RLIM_INFINITY))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
np.save(TMP / "4k.npy", np.tile([[0.5, 0.3, -0.2], [1.0, 0.1, -0.1]], (2000, 1)))
r = subprocess.run(TOOL + ["fill", str(TMP / "4k.npy"), str(TMP / "big.npy"), *MEDIA],
                   capture_output=True, text=True, timeout=60, preexec_fn=limited)
ok = one_line(r) and "requested" not in r.stderr""",
    **{f"scheduler {a}": f"""
t = time.monotonic()
r = tool("fill", ONE, TMP / "o.npy", *MEDIA, "--scheduler", {a!r})
ok = one_line(r) and time.monotonic() - t < 12""" for a in ("foo", "nonsense://x")},
    "scheduler an HTTP server": """
import http.server, threading
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler)
threading.Thread(target=server.serve_forever, daemon=True).start()
r = tool("fill", ONE, TMP / "o.npy", *MEDIA, "--scheduler",
         f"tcp://127.0.0.1:{server.server_address[1]}")
ok = one_line(r)""",
    "no worker left": """
from distributed import Client, LocalCluster
from near_interface._cluster import distributed as _distributed
_distributed.NO_WORKER_SECONDS = 2.0
with LocalCluster(n_workers=0, processes=False, dashboard_address=":0") as c, \\
        Client(c, set_as_default=False) as client:
    ok = refused(lambda: ni.six_pairs_distributed(K, WET, [0.5], [0.3], [-0.2],
                                                  client=client), "worker")""",
    **{f"Ctrl-C in one column of 2e6 members ({m})": f"""
rng = np.random.default_rng(1)
np.save(TMP / "col.npy", np.column_stack([np.full(2000000, 0.7), rng.uniform(0, 1, 2000000),
                                          -rng.uniform(0, 1, 2000000)]))
p = subprocess.Popen(TOOL + ["fill", str(TMP / "col.npy"), str(TMP / "c.npy"), *MEDIA,
                             "--method", {m!r}, "--progress"], stderr=subprocess.PIPE, text=True)
p.stderr.read(1)
time.sleep(1.0)
p.send_signal(signal.SIGINT)
t = time.monotonic()
p.communicate(timeout=60)
ok = p.returncode == 130 and time.monotonic() - t < 1.5""" for m in ("fast", "columns")},
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--timeout", type=float, default=20.0)
    parser.add_argument("--isolated", action="store_true")
    parser.add_argument("-k", default="")
    args = parser.parse_args()
    held = tried = 0
    for name, code in SCENARIOS.items():
        if args.k not in name:
            continue
        with tempfile.TemporaryDirectory() as tmp:
            script = PRELUDE.format(isolated=args.isolated, tmp=tmp) + textwrap.dedent(code) + \
                "\nsys.exit(0 if ok else 1)\n"
            t0 = time.monotonic()
            # a session of its own, so that a hang ends with all it started
            child = subprocess.Popen([sys.executable] + (["-S"] if args.isolated else []) +
                                     ["-c", script], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, start_new_session=True,
                                     env=dict(os.environ, OMP_NUM_THREADS="4"))
            try:
                _, stderr = child.communicate(timeout=args.timeout)
                verdict = "held" if child.returncode == 0 else (
                    "failed" if child.returncode == 1 else f"error: {stderr.strip()[-120:]!r}")
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                child.communicate()
                verdict = f"hang (> {args.timeout:g} s)"
        tried += 1
        held += verdict == "held"
        print(f"{name:42s} {verdict}  ({time.monotonic() - t0:.1f} s)", flush=True)
    print(f"{tried} tried, {held} held")


if __name__ == "__main__":
    main()
