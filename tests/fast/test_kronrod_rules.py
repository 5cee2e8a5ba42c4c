"""The Gauss-Kronrod constants of src/near_interface/_kronrod_rules_inline.hpp.

The header is parsed as text and checked against what defines the rules rather
than against the generating script's arithmetic: exactness on x^m in exact
rational arithmetic (Kronrod weights to degree 3n+1, Gauss weights to 2n-1),
numpy's Gauss-Legendre rule for the embedded Gauss part, and the layout the
C++ loop relies on. A last test catches a hand edit: the header must be what
tools/make_kronrod_rules.py writes.
"""

import re
import runpy
from fractions import Fraction

import numpy as np
import pytest

from support import ROOT

HEADER = ROOT / "src" / "near_interface" / "_kronrod_rules_inline.hpp"
SCRIPT = ROOT / "tools" / "make_kronrod_rules.py"
ORDERS = [7, 10]


def parse_rules(text):
    """{n: {"size": int, "x": [...], "wk": [...], "wg": [...]}} from the header."""
    rules = {}
    for n, body in re.findall(r"struct KronrodRule<(\d+)> \{(.*?)\n\};", text, re.S):
        rule = {"size": int(re.search(r"int size = (\d+);", body).group(1))}
        for name, values in re.findall(r"double (\w+)\[size\] = \{(.*?)\};", body, re.S):
            rule[name] = [float(v) for v in values.replace("\n", " ").split(",") if v.strip()]
        rules[int(n)] = rule
    return rules


RULES = parse_rules(HEADER.read_text())


def test_header_is_the_generators_output():
    header_text = runpy.run_path(str(SCRIPT))["header_text"]
    assert HEADER.read_text() == header_text(), (
        "the header differs from tools/make_kronrod_rules.py's output: run the script"
    )


@pytest.mark.parametrize("n", ORDERS)
def test_layout(n):
    r = RULES[n]
    x, wk, wg = (np.array(r[k]) for k in ("x", "wk", "wg"))
    assert r["size"] == len(x) == len(wk) == len(wg) == 2 * n + 1
    assert np.all(np.diff(x) > 0) and -1 < x[0] and x[-1] < 1
    # Exactly symmetric, with the centre node exactly 0: odd integrands
    # cancel to the last bit.
    assert x[n] == 0
    np.testing.assert_array_equal(x, -x[::-1])
    np.testing.assert_array_equal(wk, wk[::-1])
    np.testing.assert_array_equal(wg, wg[::-1])
    # Gauss nodes at the odd positions only; all weights positive.
    assert np.all(wk > 0) and np.all(wg[1::2] > 0)
    np.testing.assert_array_equal(wg[0::2], 0.0)


def moment_error(nodes, weights, m):
    """|sum w x^m - integral_{-1}^{1} x^m dx| in exact rationals, and a bound on
    what rounding the constants to doubles can cause: each of w and x^m is
    off by at most (m + 1) units of 2^-53 relative."""
    xs, ws = map(Fraction, nodes), map(Fraction, weights)
    terms = [w * x**m for w, x in zip(ws, xs)]
    exact = Fraction(2, m + 1) if m % 2 == 0 else 0
    bound = (m + 2) * Fraction(1, 2**53) * sum(abs(t) for t in terms)
    return abs(sum(terms) - exact), bound


@pytest.mark.parametrize("n", ORDERS)
@pytest.mark.parametrize("weights, degree",
                         [("wk", lambda n: 3 * n + 1), ("wg", lambda n: 2 * n - 1)],
                         ids=["kronrod", "gauss"])
def test_exact_on_polynomials(n, weights, degree):
    r = RULES[n]
    for m in range(degree(n) + 1):
        err, bound = moment_error(r["x"], r[weights], m)
        assert err <= bound, f"x^{m}: error {float(err):.2e} > {float(bound):.2e}"


@pytest.mark.parametrize("n", ORDERS)
def test_gauss_part_is_numpys_gauss_legendre(n):
    # leggauss is accurate to about one unit in the last place, not rounded.
    gx, gw = np.polynomial.legendre.leggauss(n)
    r = RULES[n]
    np.testing.assert_allclose(r["x"][1::2], gx, rtol=0, atol=2 * np.spacing(1.0))
    np.testing.assert_allclose(r["wg"][1::2], gw, rtol=0, atol=2 * np.spacing(1.0))
