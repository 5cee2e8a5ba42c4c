"""The compiled entries' exact error messages that several test files check,
and the one way the suite checks a message."""

import re

import pytest

# the binding layer's dimension check, filled with the array's ndim
DIMS = "array has incorrect number of dimensions: {}; expected 1"
LENGTHS = "rho, z and zp must have the same length"
HEIGHTS = "need z >= 0 >= zp"
ABOVE = "need z >= 0 and zp >= 0"
BELOW = "need z <= 0 and zp <= 0"
PLACEMENT = "placement must be 'across', 'above' or 'below'"
R_POS = "need R > 0"
TAIL = "rotated tail did not go quiet inside the panel budget"
BUDGET = "a pair did not converge within the panel budget"
DOMAIN = ("k_p and k_m outside the fast engine's domain: need k_p > 0 and "
          "Re k_m > 0 >= Im k_m, all finite")
RESONANCE = ("k_m too close to the surface-plasmon resonance k_m^2 = -k_p^2 for the fast "
             "engine: need |1 + eps| > 1e-5")


def raises(error, message):
    """pytest.raises for `error` with exactly `message`, nothing before or after."""
    return pytest.raises(error, match=rf"\A{re.escape(message)}\Z")
