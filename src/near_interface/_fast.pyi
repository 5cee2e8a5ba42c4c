"""Type information for the fast engine's module (see its docstrings for units)."""

from typing import Final, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

# values and their absolute error estimates, a row of six per pair or member
_Rows = tuple[NDArray[np.complex128], NDArray[np.float64]]

rtol_range: Final[tuple[float, float]]
relative_floor: Final[float]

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
# a box for fast_box_rows and fast_box_phase: separation, its corners in
# (u, z, zp), and the phase's origin (zp, distance)
_Frame = tuple[float, tuple[float, float, float], tuple[float, float, float], float, float]

def fast_box_rows(coeffs: ArrayLike, estimate: ArrayLike, k_p: float, k_m: complex,
                  rho: ArrayLike, z: ArrayLike, zp: ArrayLike, rtol: float, *, frame: _Frame,
                  placement: _Placement = "across", rows: NDArray[np.int64] | None = None,
                  values: NDArray[np.complex128] | None = None,
                  errors: NDArray[np.float64] | None = None,
                  largest: NDArray[np.float64] | None = None,
                  finite: NDArray[np.bool_] | None = None
                  ) -> (tuple[NDArray[np.complex128], NDArray[np.float64], NDArray[np.bool_]]
                        | NDArray[np.bool_]): ...
def fast_box_phase(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
                   frame: _Frame) -> NDArray[np.complex128]: ...
def fast_axis_product(d: ArrayLike, f: ArrayLike) -> NDArray[np.float64]: ...
def fast_row_scales(values: ArrayLike) -> NDArray[np.float64]: ...
def fast_row_worst(values: ArrayLike, errors: ArrayLike) -> NDArray[np.float64]: ...
def fast_row_errors(values: ArrayLike, errors: ArrayLike
                    ) -> tuple[NDArray[np.float64], NDArray[np.bool_]]: ...
def check_settings(rtol: float, k_p: float, k_m: complex, *,
                   placement: _Placement = "across") -> None: ...
def fast_domain(k_p: float, k_m: complex) -> bool: ...
