"""Type information for the fast engine's module (see its docstrings for units)."""

from typing import Final, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

# values and their absolute error estimates, a row of six per pair or member
_Rows = tuple[NDArray[np.complex128], NDArray[np.float64]]

rtol_range: Final[tuple[float, float]]
relative_floor: Final[float]
height_phase_max: Final[float]

# where the two points are: "across" the interface, both "above" or both "below" it
_Placement = Literal["across", "above", "below"]

def fast_six_pairs(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike,
                   rtol: float, *, placement: _Placement = "across") -> _Rows: ...
def fast_six_columns(k_p: float, k_m: complex, rho: ArrayLike, offsets: ArrayLike,
                     z: ArrayLike, zp: ArrayLike, rtol: float, n_threads: int, *,
                     placement: _Placement = "across", rows: NDArray[np.int64] | None = None,
                     values: NDArray[np.complex128] | None = None,
                     errors: NDArray[np.float64] | None = None,
                     largest: NDArray[np.float64] | None = None,
                     finite: NDArray[np.bool_] | None = None) -> _Rows | None: ...
def fast_six_column_share(k_p: float, k_m: complex, rho: ArrayLike, offsets: ArrayLike,
                          z: ArrayLike, zp: ArrayLike, rtol: float, lo: int, hi: int,
                          n_threads: int = 0, *, placement: _Placement = "across") -> _Rows: ...
def fast_box_series(coeffs: ArrayLike, t: ArrayLike, *,
                    placement: _Placement = "across") -> NDArray[np.complex128]: ...
# a box for fast_box_rows and fast_box_divide: separation, its corners in
# (u, z, zp), and the phase's origin (zp, distance)
_Frame = tuple[float, tuple[float, float, float], tuple[float, float, float], float, float]
# a box of a fast_box_rows call: its coefficients, their estimate, its frame
# and how many of the call's points are its own
_Box = tuple[ArrayLike, ArrayLike, _Frame, int]

def fast_box_rows(boxes: list[_Box], k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike,
                  zp: ArrayLike, rtol: float, *, placement: _Placement = "across",
                  members: NDArray[np.int64] | None = None,
                  rows: NDArray[np.int64] | None = None,
                  values: NDArray[np.complex128] | None = None,
                  errors: NDArray[np.float64] | None = None,
                  largest: NDArray[np.float64] | None = None,
                  finite: NDArray[np.bool_] | None = None
                  ) -> (tuple[NDArray[np.complex128], NDArray[np.float64], NDArray[np.bool_]]
                        | NDArray[np.bool_]): ...
def fast_box_divide(k_p: float, k_m: complex,
                    grids: list[tuple[ArrayLike, ArrayLike, ArrayLike, ArrayLike, ArrayLike,
                                      _Frame]]
                    ) -> list[tuple[NDArray[np.complex128], NDArray[np.float64]]]: ...
def fast_box_pilots(pilots: ArrayLike, fraction: float, quantile: float
                    ) -> tuple[NDArray[np.float64], tuple[int | None, int | None]]: ...
def fast_box_resolved(f: ArrayLike, target: ArrayLike) -> bool: ...
def fast_box_tables(boxes: list[tuple[ArrayLike, ArrayLike, ArrayLike]]
                    ) -> list[tuple[NDArray[np.complex128], NDArray[np.float64]]]: ...
def fast_chebyshev_matrix(n: int) -> NDArray[np.float64]: ...
def fast_axis_product(d: ArrayLike, f: ArrayLike) -> NDArray[np.float64]: ...
def fast_row_scales(values: ArrayLike) -> NDArray[np.float64]: ...
def fast_row_worst(values: ArrayLike, errors: ArrayLike) -> NDArray[np.float64]: ...
def fast_row_errors(values: ArrayLike, errors: ArrayLike
                    ) -> tuple[NDArray[np.float64], NDArray[np.bool_]]: ...
def fast_first_broken_pair(rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
                           placement: _Placement = "across") -> tuple[int, str] | None: ...
def fast_first_far_pair(k_p: float, k_m: complex, z: ArrayLike, zp: ArrayLike) -> int: ...
def fast_first_lost_row(values: ArrayLike, errors: ArrayLike) -> int: ...
def module_path_extents(k_p: float, k_m: complex, s: ArrayLike, lam_mult: float
                        ) -> tuple[NDArray[np.float64], NDArray[np.float64]]: ...
def module_column_nodes(k_p: float, k_m: complex, rho: ArrayLike, s_min: ArrayLike, *,
                        lam_mult: float, p: int, order: int,
                        max_nodes: float) -> NDArray[np.float64]: ...
def check_settings(rtol: float, k_p: float, k_m: complex, *,
                   placement: _Placement = "across") -> None: ...
def fast_domain(k_p: float, k_m: complex) -> bool: ...
