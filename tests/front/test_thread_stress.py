"""Several Python threads in every entry at once, OpenMP at two threads each.

Run in a child process so that OMP_NUM_THREADS is set before the runtime
starts. Every thread's results must equal a serial run bit for bit, and the
whole must finish (a deadlock is a timeout).
"""

from support.children import run_child

CHILD = """
    import threading
    import numpy as np
    import near_interface as ni
    from near_interface._front import group_columns
    from near_interface import _fast, _near_interface_accel as accel

    rng = np.random.default_rng(7)
    n = 120
    rho = np.round(rng.uniform(0, 5, n), 1)      # repeated distances: real columns
    z = rng.uniform(0, 1, n)
    zp = -rng.uniform(0, 1, n)
    order = np.argsort(rho, kind="stable")
    g = group_columns(rho)
    col_rho = rho[g.first()]
    gx, gw = ni.gauss_rule(16)
    k_p, k_m = 2 * np.pi, 2 * np.pi * (3 - 0.5j)
    # a fill the planner splits into a column (a 4 x 4 grid of heights at one
    # rho), a table (one height pair over 80 rho) and pairs
    zg, zpg = np.meshgrid([0.05, 0.2, 0.4, 0.8], [-0.02, -0.1, -0.25, -0.4])
    fill = (np.r_[np.full(16, 0.5), np.geomspace(0.3, 1.1, 80), rho],
            np.r_[zg.ravel(), np.full(80, 0.3), z], np.r_[zpg.ravel(), np.full(80, -0.2), zp])

    calls = {
        "module batch": lambda: accel.near_interface_six_batch(
            k_p, k_m, rho, z, zp, 1e-8, 30.0, 20, 1.0, gx, gw),
        "module columns": lambda: accel.near_interface_six_columns(
            k_p, k_m, col_rho, g.starts, z[g.order], zp[g.order], 20.0, 1, 1.0, 0, gx, gw),
        "module columns 1 thread": lambda: accel.near_interface_six_columns(
            k_p, k_m, col_rho, g.starts, z[g.order], zp[g.order], 20.0, 1, 1.0, 1, gx, gw),
        "front batch": lambda: ni.six_batch(k_p, k_m, rho, z, zp),
        "front columns": lambda: ni.six_columns(k_p, k_m, col_rho, g.starts, z[g.order],
                                                zp[g.order]),
        "module fast": lambda: _fast.fast_six_pairs(k_p, k_m, rho, z, zp, 1e-8),
        "module fast columns": lambda: _fast.fast_six_columns(
            k_p, k_m, col_rho, g.starts, z[g.order], zp[g.order], 1e-8, 0),
        "pairs fast planned": lambda: ni.six_pairs(k_p, k_m, *fill, return_error=True),
        "fast budget failure": lambda: _fast.fast_six_pairs(
            1.0, 3.0 - 0.5j, [1.0, 1e6], [0.0, 1e6], [-0.1, 0.0], 1e-8),
        "pairs fast": lambda: ni.six_pairs(k_p, k_m, rho, z, zp, return_error=True),
        "pairs columns": lambda: ni.six_pairs(k_p, k_m, rho, z, zp, method="columns"),
        "pairs batch": lambda: ni.six_pairs(k_p, k_m, rho, z, zp, method="batch"),
        "tail failure": lambda: accel.near_interface_six_batch(
            1.0, 3 - 0.5j, [0.0], [0.0], [-1e-3], -1.0, 20.0, 2, 0.5, gx, gw),
    }

    def outcome(f):
        try:
            rows = f()
            return b"".join(a.tobytes() for a in (rows if isinstance(rows, tuple) else [rows]))
        except (RuntimeError, ValueError, MemoryError) as e:
            return f"{type(e).__name__}: {e}"

    serial = {name: outcome(f) for name, f in calls.items()}
    mismatches = []
    lock = threading.Lock()

    def hammer(names, rounds):
        for _ in range(rounds):
            for name in names:
                got = outcome(calls[name])
                if got != serial[name]:
                    with lock:
                        mismatches.append(name)

    names = list(calls)
    threads = [threading.Thread(target=hammer, args=(names[i:] + names[:i], 4))
               for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("calls", len(threads) * 4 * len(names), "mismatches", sorted(set(mismatches)))
    print("failures", sorted(name for name, r in serial.items() if isinstance(r, str)))
"""


def test_threads_in_every_entry_give_the_serial_results():
    res = run_child(CHILD, {"OMP_NUM_THREADS": "2"}, timeout=600)
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert lines[0] == f"calls {6 * 4 * 13} mismatches []"
    # the two entries that are meant to fail, fail (and the same way every time)
    assert lines[1] == "failures ['fast budget failure', 'tail failure']"
