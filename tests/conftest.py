"""Shared test helpers: Gauss rules, the one relative-error check and the
sanitizer build's needs."""

import functools
import os

import numpy as np
import pytest


@functools.cache
def gauss_rule(n):
    """Gauss-Legendre nodes and weights on [-1, 1], read-only."""
    gx, gw = np.polynomial.legendre.leggauss(n)
    gx.flags.writeable = False
    gw.flags.writeable = False
    return gx, gw


@pytest.fixture
def gauss16():
    return gauss_rule(16)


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


def _under_asan():
    """Whether AddressSanitizer's runtime is loaded (scripts/sanitize.sh)."""
    try:
        with open("/proc/self/maps") as maps:
            return "libasan" in maps.read()
    except OSError:
        return False


UNDER_ASAN = _under_asan()


def skip_under_asan(reason):
    """Skip a test in the sanitizer build, for `reason`."""
    return pytest.mark.skipif(UNDER_ASAN, reason=f"sanitizer build: {reason}")


def sanitizer_env(env):
    """`env` for a child interpreter, with the sanitizer runtime passed on: a
    child without libasan preloaded refuses to load the instrumented module."""
    keep = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
    return {**env, **{k: os.environ[k] for k in keep if k in os.environ}}


def pytest_addoption(parser):
    parser.addoption("--skip-install-test", action="store_true",
                     help="skip the test that builds a wheel in isolation and installs it "
                     "into a fresh venv (minutes; needs the package index)")
