"""Type information for the compiled module (see its docstrings for units)."""

from typing import Final

import numpy as np
from numpy.typing import ArrayLike, NDArray

near_interface_680: Final[bool]
near_interface_columns_899: Final[bool]

def near_interface_six_batch(
    k_p: float,
    k_m: complex,
    rho: ArrayLike,
    z: ArrayLike,
    zp: ArrayLike,
    rtol: float,
    lam_mult: float,
    depth: int,
    detour: float,
    gx: ArrayLike,
    gw: ArrayLike,
) -> NDArray[np.complex128]: ...
def near_interface_six_columns(
    k_p: float,
    k_m: complex,
    rho: ArrayLike,
    offsets: ArrayLike,
    z: ArrayLike,
    zp: ArrayLike,
    lam_mult: float,
    p: int,
    detour: float,
    n_threads: int,
    gx: ArrayLike,
    gw: ArrayLike,
) -> NDArray[np.complex128]: ...
