"""Gauss rules and the one relative-error check of the suite."""

import functools

import numpy as np


@functools.cache
def gauss_rule(n):
    """Gauss-Legendre nodes and weights on [-1, 1], read-only."""
    gx, gw = np.polynomial.legendre.leggauss(n)
    gx.flags.writeable = False
    gw.flags.writeable = False
    return gx, gw


def rel_error(actual, reference, floor=1e-12):
    """Component-wise relative error of (n, m) rows, scaled per row.

    Each component's error is taken relative to the larger of its own reference
    modulus and `floor` times the row's largest reference modulus, so that a
    component that vanishes in the reference does not divide by zero. NaN
    against NaN counts as agreement, NaN against a number as infinite error.
    """
    actual = np.atleast_2d(np.asarray(actual, dtype=complex))
    reference = np.atleast_2d(np.asarray(reference, dtype=complex))
    row_max = np.nanmax(np.abs(reference), axis=1, keepdims=True)
    scale = np.maximum(np.abs(reference), floor * row_max)
    both_nan = np.isnan(actual) & np.isnan(reference)
    with np.errstate(divide="ignore", invalid="ignore"):
        err = np.abs(actual - reference) / scale
    err = np.where(scale == 0, np.where(actual == 0, 0.0, np.inf), err)
    err = np.where(np.isnan(err), np.inf, err)
    return np.where(both_nan, 0.0, err)


def assert_rel_close(actual, reference, tol, floor=1e-12, inputs=None):
    """Fail with the inputs, values and errors of the worst component."""
    err = rel_error(actual, reference, floor)
    if err.size and err.max() > tol:
        i, j = np.unravel_index(np.argmax(err), err.shape)
        where = f" for inputs {inputs[i] if inputs is not None else i}"
        raise AssertionError(
            f"relative error {err[i, j]:.3e} > {tol:.1e} in component {j}{where}: "
            f"got {np.atleast_2d(actual)[i, j]!r}, expected {np.atleast_2d(reference)[i, j]!r}"
        )
