"""The fill planner of the fast method (six_pairs(method="fast")): routes
chosen as documented on small constructed fills, the same answers whatever the
route (against the engine per pair at 1e-12 and stored mpmath values), honest
error estimates, the tables' check and the report."""

import dataclasses

import numpy as np
import pytest

from support.accuracy import rel_error
from support.fills import (ABOVE, BELOW, crossing, every_route, fill, points, repeated, tilted,
                           vertical, wires)
from support.messages import DOMAIN_ELSEWHERE, raises
from support.plans import run_on
from support.references import case_args, case_values, load_cases
from near_interface import _front, _planner, six_pairs
from near_interface._planner import tables as _tables
from near_interface._grouping import distinct_triples
from near_interface._fast import fast_first_lost_row, fast_row_worst, fast_six_pairs
from near_interface._work import omp_threads

TWO_PI = 2 * np.pi
WET = (TWO_PI, TWO_PI * (3 - 0.5j))
SEA = (TWO_PI, TWO_PI * (150 - 130j))


ROUTES = [
    # (id, parts, expected report fields)
    ("column", [vertical()], dict(columns=16, n_columns=1)),
    ("table", [crossing()], dict(table=80, n_tables=1, n_pieces=1)),
    ("per pair", [tilted()], dict(per_pair=20)),
    ("duplicates", [repeated()], dict(duplicates=12, per_pair=3)),
    # too small for a column (11 members) and for a table (63 rho): per pair
    ("below both thresholds", [(np.full(11, 0.5), np.linspace(0.1, 0.6, 11), -0.1),
                               crossing(n=63)], dict(per_pair=74)),
    # the interface plane down to rho = 1e-3, where the integrals grow like
    # 1/rho^3: five pieces of ratio 4 (78 rho each), the last 5 rho too few
    # for a piece; a piece's error is one absolute figure, and over sea water
    # 53 members near its small end would carry it above rtol of their own
    ("on the interface", [(np.geomspace(1e-3, 1.2, 400), 0.0, 0.0)],
     dict(table=395, n_tables=1, n_pieces=5, per_pair=5)),
    # rho = 0 goes per pair even at a tabled height pair
    ("all routes", [vertical(), crossing(), tilted(), repeated(), (np.zeros(1), 0.3, -0.2)],
     dict(columns=16, n_columns=1, table=80, n_tables=1, n_pieces=1, per_pair=24,
          duplicates=12)),
]
NO_ROUTE = dict(duplicates=0, columns=0, table=0, box=0, per_pair=0, n_columns=0,
                n_tables=0, n_pieces=0, failed_pieces=0, n_boxes=0, failed_boxes=0)


@pytest.mark.parametrize("media", [WET, SEA], ids=["wet", "sea"])
@pytest.mark.parametrize("parts, expected", [r[1:] for r in ROUTES], ids=[r[0] for r in ROUTES])
def test_routes_and_answers(parts, expected, media):
    # Whatever the route, every row within 10 rtol of the engine per pair at
    # 1e-12, and within its own estimate plus the reference's.
    rtol = 1e-8
    rho, z, zp = fill(*parts)
    rows, errs, plan = six_pairs(*media, rho, z, zp, rtol=rtol, return_error=True,
                                 explain=True)
    if media == SEA and expected.get("n_pieces") == 5:
        expected = dict(expected, table=342, per_pair=58)
    assert {k: getattr(plan, k) for k in NO_ROUTE} == {**NO_ROUTE, **expected}
    # the bound meets rtol unless rows sit at a rounding floor, which the
    # report counts (two of the sea-water interface plane, near rho = 1e-3)
    assert (plan.max_error <= rtol) == (plan.above_rtol == 0) and plan.above_rtol <= 2
    assert plan.pairs == len(rho)
    ref, ref_err = fast_six_pairs(*media, rho, z, zp, 1e-12)
    err = rel_error(rows, ref)
    assert err.max() <= 10 * rtol, np.unravel_index(err.argmax(), err.shape)
    assert (np.abs(rows - ref) <= errs + ref_err).all()
    # the report's error: the estimates relative to the rows, as rel_error scales
    assert rel_error(rows + errs, rows).max() == pytest.approx(plan.max_error, rel=1e-6)
    # per pair means per pair: bit for bit the engine's rows at rtol
    if plan.per_pair == len(rho) - plan.duplicates:
        np.testing.assert_array_equal(rows, fast_six_pairs(*media, rho, z, zp, rtol)[0])


def test_tables_against_mpmath():
    # Each stored case with rho > 0 in the middle of a table of 71 rho at its
    # height pair, against its mpmath value.
    rtol = 1e-8
    for c in load_cases("six_point.json", "fast_cases.json"):
        k_p, k_m, rho, z, zp = case_args(c)
        if rho == 0:
            continue
        half = min(0.05 * rho, 0.2 * TWO_PI / k_p)
        rows, plan = six_pairs(k_p, k_m, rho + half * np.linspace(-1, 1, 71), z, zp,
                               rtol=rtol, explain=True)
        assert plan.table == 71, c["note"]
        assert rel_error(rows[35], case_values(c)).max() <= 10 * rtol, c["note"]


@pytest.mark.parametrize("corrupt", [
    lambda i: 1e-6,                    # smooth but wrong: only the check sees it
    lambda i: 1e-7 * (i == 16),        # one bad node
], ids=["scaled", "spike"])
def test_a_bad_table_fails_its_check_and_goes_per_pair(corrupt):
    def bad(rho, z, zp, rtol):
        # the call holds every piece's nodes, then its checks; only nodes change
        vals, errs = fast_six_pairs(*WET, rho, z, zp, rtol)
        i = np.arange(len(vals)) % (_tables.TABLE_NODES + _tables.TABLE_CHECKS)
        return vals * np.where(i < _tables.TABLE_NODES, 1 + corrupt(i), 1)[:, None], errs

    columns, _, boxes = _planner.ROUTES
    rho, z, zp = fill(crossing(), crossing(0.5, 1.2, 70, 0.1, -0.4))
    rows, _, counts = run_on((columns, _tables.TableRoute(nodes=bad), boxes), *WET, rho, z, zp)
    assert [counts[k] for k in ("table", "n_pieces", "failed_pieces", "per_pair")] == [0, 0, 2, 150]
    np.testing.assert_array_equal(rows, fast_six_pairs(*WET, rho, z, zp, 1e-8)[0])


def test_tables_fall_back_where_the_lateral_wave_beats_them():
    # Sea water, both points within 0.01 of the interface, rho 0.01 to 0.04:
    # the lower medium's wave oscillates across the piece and the check fails.
    rho, z, zp = fill(crossing(0.01, 0.04, 70, 0.0, -0.01))
    rows, plan = six_pairs(*SEA, rho, z, zp, explain=True)
    assert (plan.failed_pieces, plan.per_pair) == (1, 70)
    np.testing.assert_array_equal(rows, fast_six_pairs(*SEA, rho, z, zp, 1e-8)[0])


def test_media_outside_the_engine_are_refused():
    rho, z, zp = fill(vertical(), repeated())
    with raises(ValueError, DOMAIN_ELSEWHERE):
        six_pairs(1.0, -1j, rho, z, zp)  # Re k_m = 0: eps = -1, lossless


def test_report_reads_as_one_line():
    rho, z, zp = fill(vertical(), crossing(), repeated())
    text = str(six_pairs(*WET, rho, z, zp, explain=True)[1])
    assert text.startswith("111 pairs: 12 duplicates, 16 in 1 columns, 80 in 1 tables "
                           "(1 pieces, 0 rejected), 0 in 0 boxes (0 rejected), 3 per pair; "
                           "estimated error <= ")
    assert "\n" not in text


def test_the_report_keeps_its_fields_whatever_the_routes_make_of_them():
    # FillReport's fields come from the routes in order: pickled reports and
    # positional readers see the same fields in the same order
    assert [f.name for f in dataclasses.fields(_planner.FillReport)] == [
        "pairs", "duplicates", "columns", "table", "box", "per_pair", "n_columns", "n_tables",
        "n_pieces", "failed_pieces", "n_boxes", "failed_boxes", "max_error", "non_finite",
        "above_rtol"]


@pytest.mark.parametrize("budget", [1e9, 300, 60, 6.2])
def test_the_parts_of_all_units_hold_every_triple_once(budget):
    # each part's plan numbers its own triples 0 .. m-1, each on one route,
    # and the parts' triples together are the plan's, each once
    d = distinct_triples(*every_route())
    rho, z, zp = (a[d.first] for a in every_route())
    plan = _planner.plan_fill(TWO_PI, rho, z, zp)
    units = plan.units(budget)
    held = []
    for chosen in np.array_split(np.arange(len(units.costs)), 5):
        part, triples = plan.part(units, chosen, z, zp)
        own = np.concatenate([part.per_pair, *(a for route in part.routes
                                               for a in route.member_arrays())])
        np.testing.assert_array_equal(np.sort(own), np.arange(len(triples)))
        held.append(triples)
    np.testing.assert_array_equal(np.sort(np.concatenate(held)), np.arange(len(rho)))


def test_report_claims_no_bound_for_a_row_that_is_not_finite():
    # the front refuses such a pair; the planner's report still says so
    rho, z, zp = np.array([0.5, np.nan, 0.5]), np.array([0.1, 0.1, 0.2]), np.full(3, -0.1)
    rows, errs, routes = _planner.run_plan(_planner.plan_fill(WET[0], rho, z, zp), *WET,
                                           rho, z, zp, 1e-8)
    plan = _planner.report(3, 3, *_planner.worst_error(rows, errs), **routes)
    assert np.isnan(rows[1]).all() and np.isfinite(rows[[0, 2]]).all()
    assert plan.non_finite == 1 and np.isnan(plan.max_error)
    assert str(plan).endswith("per pair; 1 rows not finite, no error bound")


def test_report_names_the_rows_at_a_rounding_floor():
    # Both points on the interface over dry ground at 200 wavelengths: rounding
    # alone leaves component 0, 1e-8 of its row's largest, about 1e-10 off
    # (tests/reference/media.json), above rtol 1e-10; the pair beside it
    # meets rtol. The bound is then the floor's, and the report says so.
    k_m = TWO_PI * np.sqrt(4 - 0.4j)
    rho, z, zp = [200.0, 1.0], [0.0, 0.3], [0.0, -0.2]
    rows, errs, plan = six_pairs(TWO_PI, k_m, rho, z, zp, rtol=1e-10, return_error=True,
                                 explain=True)
    over = (rel_error(rows + errs, rows) > 1e-10).any(axis=1)
    assert over.tolist() == [True, False] and plan.above_rtol == 1
    assert plan.max_error > 1e-10
    assert str(plan).endswith(f"estimated error <= {plan.max_error:.1e} "
                              "(1 rows above rtol: rounding floor)")


@pytest.mark.parametrize("method", ["columns", "batch"])
def test_explain_is_for_the_fast_method_only(method):
    with raises(TypeError, f"explain applies to method 'fast' only, not '{method}'"):
        six_pairs(*WET, [0.5], [0.1], [-0.1], method=method, explain=True)


@pytest.mark.parametrize("row, err, worst, finite", [
    ([1, 2j, 0, 0, 0, 0], [1e-9, 1e-8, 0, 0, 0, 0], 5e-9, True),  # exact zeros left out
    # small: against the floor
    ([1, 1e-15, 0, 0, 0, 0], [0, 1e-20, 1e-20, 0, 0, 0], 1e-8, True),
    ([1, 0, 0, 0, 0, 0], [0, 1e-9, 0, 0, 0, 0], 1e3, True),
    ([0, 0, 0, 0, 0, 0], [1e-9, 0, 0, 0, 0, 0], np.inf, True),
    ([0, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0], np.nan, True),  # nothing to measure
    ([1, np.nan, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0], np.nan, False),
    ([np.inf, 1, 0, 0, 0, 0], [1, 1, 1, 1, 1, 1], 0, False),
    ([1, complex(0, np.inf), 0, 0, 0, 0], [0, 0, 0, 0, 0, 0], 0, False),
    ([1, 1, 0, 0, 0, 0], [0, 0, 0, 0, 0, np.inf], np.inf, False),
])
def test_a_rows_worst_error_is_measured_as_the_engine_measures(row, err, worst, finite):
    # row_errors gives the same largest error in the same pass as the finite flag
    rows, errs = np.array([row] * 3, complex), np.array([err] * 3, float)
    np.testing.assert_allclose(fast_row_worst(rows, errs), [worst] * 3, rtol=1e-15)
    largest, ok = _planner.row_errors(rows, errs)
    np.testing.assert_array_equal(largest, fast_row_worst(rows, errs))
    assert ok.tolist() == [finite] * 3


@pytest.mark.parametrize("lost", [[], [250_000], [7, 250_000], [199_999, 200_001]])
def test_the_first_lost_row_is_found_whatever_the_threads(lost):
    # enough rows for every thread to scan a share
    rows, errs = np.ones((400_000, 6), complex), np.full((400_000, 6), 1e-12)
    errs[lost, 2] = 1.0  # an estimate as large as its component
    with omp_threads(8):
        assert fast_first_lost_row(rows, errs) == min(lost, default=-1)


@pytest.mark.parametrize("placement, parts", [
    ("across", [(np.array([0.7]), 0.2, -0.3)]),
    ("across", [repeated()]),
    # eleven distinct triples, one of them at rho = 0 with its source on the interface
    ("across", [(np.linspace(0.1, 1.0, 10), 0.3, -0.2), (np.zeros(3), 0.2, 0.0)]),
    # 6 pairs of 5 distinct height pairs but 2 distinct sums z + zp
    ("above", [(np.full(6, 0.4), np.array([0.1, 0.2, 0.3, 0.1, 0.2, 0.4]),
                np.array([0.3, 0.2, 0.1, 0.3, 0.3, 0.0]))]),
    # twelve distinct triples: the planner's, whose route they take
    ("across", [(np.full(12, 0.5), np.linspace(0.1, 0.6, 12), -0.1)]),
    # 63 distinct rho, eleven at most alike: per pair, without a plan
    ("across", [(np.linspace(0.1, 3.0, 52), 0.3, -0.2), (np.full(11, 0.5),
                                                         np.linspace(0.1, 0.6, 11), -0.1)]),
    # 64 distinct rho of one height pair: a table's, planned
    ("across", [(np.linspace(0.1, 0.3, 64), 0.3, -0.2)]),
], ids=["one pair", "repeated", "eleven", "reflected", "a column", "sixty-three", "a table"])
def test_fills_too_small_to_plan_go_straight_to_the_engine(placement, parts, monkeypatch):
    # The plan's own rows and report, bit for bit, whichever way the fill goes.
    rho, z, zp = fill(*parts)
    hz, hzp = _front.height_factor_heights(z, zp, placement)
    d = distinct_triples(rho, hz, hzp)
    trip = (rho[d.first], hz[d.first], hzp[d.first])
    rows, errs, routes = _planner.run_plan(_planner.plan_fill(WET[0], *trip), *WET, *trip, 1e-7,
                                           placement=placement)
    plan = _planner.report(len(rho), len(rows), *_planner.worst_error(rows, errs), **routes)
    planned = not _planner.all_per_pair(trip[0])
    if not planned:
        monkeypatch.setattr(_front, "plan_fill", None)
    got, got_errs, got_plan = six_pairs(*WET, rho, z, zp, placement=placement, rtol=1e-7,
                                        return_error=True, explain=True)
    assert got.tobytes() == rows[d.inverse].tobytes()
    assert got_errs.tobytes() == errs[d.inverse].tobytes()
    assert got_plan == plan and (plan.per_pair == len(rows)) != planned


def test_a_fill_reports_the_same_whether_or_not_it_returns_its_estimates():
    # Without repeated triples and without estimates asked for, a fill keeps
    # of them only each row's largest relative error (_planner.RowErrors):
    # the same rows and report as with them, on every route, a row at a
    # rounding floor included (both points on the interface at 200
    # wavelengths over dry ground, as above).
    k_m = TWO_PI * np.sqrt(4 - 0.4j)
    rho, z, zp = fill(vertical(0.5), vertical(0.9), crossing(0.05, 3.0, 300), tilted(),
                      wires(points(*ABOVE, 40), points(*BELOW, 40)), ([200.0], 0.0, 0.0))
    rows, plan = six_pairs(TWO_PI, k_m, rho, z, zp, rtol=1e-10, explain=True)
    ref, _, ref_plan = six_pairs(TWO_PI, k_m, rho, z, zp, rtol=1e-10, return_error=True,
                                 explain=True)
    assert rows.tobytes() == ref.tobytes() and plan == ref_plan
    assert all(getattr(plan, route) > 0 for route in ("columns", "table", "box", "per_pair",
                                                      "above_rtol"))
    assert plan.duplicates == 0


def test_a_fill_of_distinct_pairs_is_planned_on_the_pairs_in_place():
    # Without repeated triples the planner reads the pairs through their
    # sorted order (plan_fill's order) instead of a sorted copy: the rows,
    # estimates and report of the plan of the sorted triples, bit for bit, on
    # every route.
    k_m = TWO_PI * np.sqrt(4 - 0.4j)
    rho, z, zp = fill(vertical(0.5), crossing(0.05, 3.0, 300), tilted(),
                      wires(points(*ABOVE, 40), points(*BELOW, 40)))
    d = distinct_triples(rho, z, zp)
    trip = (rho[d.first], z[d.first], zp[d.first])
    rows, errs, routes = _planner.run_plan(_planner.plan_fill(TWO_PI, *trip), TWO_PI, k_m,
                                           *trip, 1e-9)
    plan = _planner.report(len(rho), len(rows), *_planner.worst_error(rows, errs), **routes)
    assert plan.duplicates == 0
    assert all(getattr(plan, route) > 0 for route in ("columns", "table", "box", "per_pair"))
    got, got_errs, got_plan = six_pairs(TWO_PI, k_m, rho, z, zp, rtol=1e-9, return_error=True,
                                        explain=True)
    assert got.tobytes() == rows[d.inverse].tobytes()
    assert got_errs.tobytes() == errs[d.inverse].tobytes() and got_plan == plan
