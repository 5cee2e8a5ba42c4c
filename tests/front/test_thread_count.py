"""Rows do not depend on the thread count.

Every threaded entry runs in child interpreters with OMP_NUM_THREADS = 1 and
2 (the runtime reads it only at start-up) and must give the same bytes; an
entry that takes n_threads gives them with n_threads = 1 on two threads too.
"""

import textwrap

import pytest

from support.children import child_rows, run_child

PROLOGUE = """\
import numpy as np
from support.fills import FILLS, WET, crossing, fill, mixed_pairs, repeated, tilted, vertical
"""

# One column larger than an even share (its members split over the threads),
# one of scattered members, one per pair, one empty.
COLUMNS = """
        rng = np.random.default_rng(2)
        zz, pp = np.meshgrid(np.linspace(0, 1, 30), -np.linspace(0.01, 1, 20), indexing="ij")
        z = np.concatenate([zz.ravel(), rng.uniform(0, 1, 50), [0.1, 0.2]])
        zp = np.concatenate([pp.ravel(), -rng.uniform(0, 1, 50), [-0.1, 0.0]])
        rho, offsets = [0.4, 2.0, 1.0, 0.0], [0, 600, 650, 650, 652]
        k_p, k_m = 2 * np.pi, 2 * np.pi * (3 - 0.5j)
"""

# entry: (code that leaves in `rows` its rows, or its rows and estimates side by
# side as floats, and their shape)
ENTRIES = {
    "module six_batch": ("""
        from near_interface._near_interface_accel import near_interface_six_batch as f
        gx, gw = np.polynomial.legendre.leggauss(16)
        rho, z, zp = mixed_pairs(400, seed=11)
        rows = f(1.0, 3 - 0.5j, rho, z, zp, 1e-8, 20.0, 40, 0.5, gx, gw)
    """, (400, 6)),
    "module six_columns": (COLUMNS + """
        from near_interface._near_interface_accel import near_interface_six_columns as f
        gx, gw = np.polynomial.legendre.leggauss(16)
        rows = f(k_p, k_m, rho, offsets, z, zp, 50.0, 3, 1.0, {n_threads}, gx, gw)
    """, (652, 6)),
    "fast_six_pairs": ("""
        from near_interface._fast import fast_six_pairs
        rho, z, zp = mixed_pairs(400, seed=11)
        v, e = fast_six_pairs(1.0, 3 - 0.5j, rho, z, zp, 1e-8)
        rows = np.concatenate([v.view(float), e], axis=1)
    """, (400, 18)),
    "fast_six_columns": (COLUMNS + """
        from near_interface._fast import fast_six_columns
        v, e = fast_six_columns(k_p, k_m, rho, offsets, z, zp, 1e-8, {n_threads})
        rows = np.concatenate([v.view(float), e], axis=1)
    """, (652, 18)),
    # the planner's columns, table and pairs per pair
    "six_pairs": ("""
        from near_interface import six_pairs
        pairs = fill(vertical(), crossing(), tilted(), repeated(), (np.zeros(1), 0.3, -0.2))
        v, e = six_pairs(2 * np.pi, 2 * np.pi * (3 - 0.5j), *pairs, return_error=True)
        rows = np.concatenate([v.view(float), e], axis=1)
    """, (132, 18)),
    # the planner's box route
    "six_pairs boxes": ("""
        from near_interface import six_pairs
        v, e = six_pairs(*WET, *FILLS["galerkin"](), return_error=True)
        rows = np.concatenate([v.view(float), e], axis=1)
    """, (1600, 18)),
    # one group of points (a box flat along the shared axis) in chunks over
    # the threads
    "box series": ("""
        from near_interface._fast import fast_box_series
        rng = np.random.default_rng(2)
        t = rng.uniform(-1, 1, (20000, 3))
        t[:, 2] = 0.0
        rows = fast_box_series(rng.normal(size=(9, 7, 1, 12)).view(complex), t)
    """, (20000, 6)),
    # A cluster's workers run BLAS on one thread, a single process on all
    # cores; a BLAS product of this size rounds differently on two threads.
    "box coefficients": ("""
        from near_interface._planner.chebyshev import coefficients
        f = np.random.default_rng(1).standard_normal((33, 33, 33, 12)).view(complex)
        rows = np.stack([coefficients(f, a) for a in range(3)])
    """, (3, 33, 33, 33, 6)),
}


@pytest.mark.parametrize("name", ENTRIES)
def test_rows_do_not_depend_on_the_thread_count(name, tmp_path):
    body, shape = ENTRIES[name]
    code = PROLOGUE + textwrap.dedent(body) + "np.save({out!r}, rows)\n"
    runs = [("1", 0), ("2", 0)] + ([("2", 1)] if "{n_threads}" in body else [])
    rows = [child_rows(code, tmp_path / f"rows{t}{n}.npy", t, n_threads=n) for t, n in runs]
    assert rows[0].shape == shape
    assert all(r.tobytes() == rows[0].tobytes() for r in rows[1:])


@pytest.mark.parametrize("method", ["fast", "columns", "batch"])
def test_a_forked_child_computes_after_a_threaded_parent(method):
    # The parent runs on four threads first; a child of os.fork and a worker of
    # a fork pool then give the same rows (an alarm ends a child that hangs).
    code = f"""
        import multiprocessing, os, signal
        from concurrent.futures import ProcessPoolExecutor
        import numpy as np
        import near_interface as ni

        K = (2 * np.pi, 2 * np.pi * (3 - 0.5j))
        PAIRS = ([0.5, 1.5, 0.5], [0.3, 0.0, 0.1], [-0.2, -0.5, 0.0])

        def fill():
            return ni.six_pairs(*K, *PAIRS, method={method!r})

        expected = fill()
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)
            os._exit(0 if np.array_equal(fill(), expected) else 3)
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
        with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("fork")) as pool:
            assert np.array_equal(pool.submit(fill).result(timeout=20), expected)
    """
    r = run_child(code, {"OMP_NUM_THREADS": "4", "PYTHONWARNINGS": "ignore"}, timeout=60)
    assert r.returncode == 0, r.stderr
