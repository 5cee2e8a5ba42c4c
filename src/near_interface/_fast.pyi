"""Type information for the fast engine's module (see its docstrings for units)."""

from typing import Final

import numpy as np
from numpy.typing import ArrayLike, NDArray

# values and their absolute error estimates, a row of six per pair or member
_Rows = tuple[NDArray[np.complex128], NDArray[np.float64]]

rtol_range: Final[tuple[float, float]]
relative_floor: Final[float]

def fast_six_pairs(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike,
                   rtol: float) -> _Rows: ...
def fast_six_columns(k_p: float, k_m: complex, rho: ArrayLike, offsets: ArrayLike,
                     z: ArrayLike, zp: ArrayLike, rtol: float, n_threads: int) -> _Rows: ...
def fast_six_column_share(k_p: float, k_m: complex, rho: ArrayLike, offsets: ArrayLike,
                          z: ArrayLike, zp: ArrayLike, rtol: float, lo: int, hi: int,
                          n_threads: int = 0) -> _Rows: ...
def fast_box_series(coeffs: ArrayLike, t: ArrayLike) -> NDArray[np.complex128]: ...
def check_settings(rtol: float, k_p: float, k_m: complex) -> None: ...
def fast_domain(k_p: float, k_m: complex) -> bool: ...
