"""A small call of each module entry, for scripts/valgrind_check.sh.

Covers both tails (one ray and the Hankel split), a far pair, the column
loop and the member loop, with two threads; on the fast engine the arch, the
on-axis ray and the branch-cut route, and a column with a rule of its own
(matrix-product member sums) beside one that goes per pair, and a box's
tensor series. Prints a checksum
so that a run that went wrong shows in the output as well.
"""

import numpy as np

from near_interface._fast import fast_box_series, fast_six_columns, fast_six_pairs
from near_interface._near_interface_accel import (
    near_interface_six_batch as six_batch,
    near_interface_six_columns as six_columns,
)

gx, gw = np.polynomial.legendre.leggauss(8)
rho = np.array([0.0, 0.7, 2.0, 1e-310])
z = np.array([0.5, 0.0, 0.1, 0.3])
zp = np.array([-0.5, 0.0, -3.0, -0.2])
rows = six_batch(1.0, 3 - 0.5j, rho, z, zp, 1e-6, 10.0, 12, 1.0, gx, gw)
# column 0 is one task of the column loop, column 1 too big for a thread's
# share and spread over the members
cols = six_columns(1.0, 3 - 0.5j, [0.5, 1.5], [0, 2, 9], np.linspace(0.0, 1.0, 9),
                   -np.linspace(0.1, 0.5, 9), 10.0, 0, 1.0, 2, gx, gw)
fast, fast_err = fast_six_pairs(1.0, 3 - 0.5j, [0.0, 0.7, 40.0, 1e-310], [0.5, 0.0, 0.1, 0.3],
                                [-0.5, 0.0, -0.2, -0.2], 1e-8)
# a 4 x 4 grid of heights gets its own rule; three members go per pair
zg, zpg = np.repeat(np.linspace(0.1, 0.4, 4), 4), np.tile(-np.linspace(0.1, 0.4, 4), 4)
fcols, fcols_err = fast_six_columns(1.0, 3 - 0.5j, [0.5, 2.0], [0, 16, 19],
                                    np.r_[zg, 0.1, 0.2, 0.3], np.r_[zpg, -0.1, -0.2, -0.3],
                                    1e-8, 2)
# a box's series: 20 points, their second coordinate shared in groups of four
t = np.column_stack([np.linspace(-1, 1, 20), np.repeat(np.linspace(-1, 1, 5), 4),
                     np.linspace(1, -1, 20)])
series = fast_box_series(np.arange(3 * 4 * 5 * 6).reshape(3, 4, 5, 6) * (1 + 0.5j), t)
print("batch", rows.shape, f"{np.abs(rows).sum():.12e}")
print("columns", cols.shape, f"{np.abs(cols).sum():.12e}")
print("fast pairs", fast.shape, f"{np.abs(fast).sum():.12e} {fast_err.sum():.3e}")
print("fast columns", fcols.shape, f"{np.abs(fcols).sum():.12e} {fcols_err.sum():.3e}")
print("box series", series.shape, f"{np.abs(series).sum():.12e}")
