"""A small call of each module entry, for scripts/valgrind_check.sh.

Covers both tails (one ray and the Hankel split), a far pair, the column
loop and the member loop, with two threads. Prints a checksum so that a run
that went wrong shows in the output as well.
"""

import numpy as np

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
print("batch", rows.shape, f"{np.abs(rows).sum():.12e}")
print("columns", cols.shape, f"{np.abs(cols).sum():.12e}")
