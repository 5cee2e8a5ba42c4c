"""Task plans of a distributed fill: pure NumPy, run here without a cluster.

The planned tasks are evaluated one after the other in this process and put
together; the result (rows, error estimates and the fast method's report)
must be the single-machine fill bit for bit.
"""

import numpy as np
import pytest

import _near_interface_probe as probe
from near_interface._planner.columns import COLUMNS
from near_interface._cluster.distributed import _report
from near_interface._front import COLUMN_MAX_NODES, column_nodes, six_columns
from near_interface._methods import MIN_TASK_COST, plan_tasks, run_task, six_pairs
from support.accuracy import gauss_rule
from support.fills import every_route, two_wires
from support.messages import raises

K_P, K_M = 2 * np.pi, 2 * np.pi * (2.0 - 0.5j)


def run_plan(tasks, method, n, return_error=False, **settings):
    out = np.full((n, 6), np.nan + 0j)
    err = np.full((n, 6), np.nan)
    seen = np.zeros(n, int)
    summaries = []
    for t in tasks:
        index, rows, errs, summary = run_task(t, K_P, K_M, method, settings, return_error)
        out[index] = rows
        if return_error:
            err[index] = errs
        summaries.append(summary)
        seen[index] += 1
    assert (seen == 1).all(), "every pair must come from exactly one task"
    return out, err, summaries


@pytest.mark.parametrize("method, task_cost, settings", [
    ("columns", 1e12, {}),            # one task
    ("columns", 2e6, {}),             # many tasks of whole columns
    ("columns", 3e5, {"p": 1}),       # most columns split by members
    ("batch", 1e9, {}),
    ("batch", 7, {"order": 6}),
])
def test_planned_tasks_give_the_single_machine_rows(method, task_cost, settings):
    rho, z, zp = two_wires()
    if method == "batch":
        rho, z, zp = rho[:300], z[:300], zp[:300]
    tasks = plan_tasks(K_P, K_M, rho, z, zp, method=method, task_cost=task_cost, **settings)
    got, _, _ = run_plan(tasks, method, len(rho), **settings)
    ref, ref_err = six_pairs(K_P, K_M, rho, z, zp, method=method, return_error=True, **settings)
    np.testing.assert_array_equal(got, ref)
    # the estimates of a column take all its members: its tasks keep it whole
    tasks = plan_tasks(K_P, K_M, rho, z, zp, method=method, task_cost=task_cost,
                       whole_columns=True, **settings)
    got, err, _ = run_plan(tasks, method, len(rho), return_error=True, **settings)
    np.testing.assert_array_equal(got, ref)
    np.testing.assert_array_equal(err, ref_err)


@pytest.fixture(scope="module")
def fast_fill():
    rho, z, zp = every_route()
    return (rho, z, zp), six_pairs(K_P, K_M, rho, z, zp, return_error=True, explain=True)


@pytest.mark.parametrize("task_cost", [1e9, 300, 60, 6.2])
def test_planned_fast_tasks_give_the_single_machine_rows(fast_fill, task_cost):
    # one task; tasks of several units; about a unit per task; every column
    # (16 members, a cost of 7) in shares
    (rho, z, zp), (ref, ref_err, ref_report) = fast_fill
    assert all(getattr(ref_report, route) > 0 for route in
               ("duplicates", "columns", "table", "box", "per_pair", "n_pieces"))
    assert ref_report.n_tables == 2 and ref_report.n_pieces > 2
    tasks = plan_tasks(K_P, K_M, rho, z, zp, task_cost=task_cost)
    assert (len(tasks) == 1) == (task_cost == 1e9)
    shares = sum(len(t.plan.of(COLUMNS).shares) for t in tasks)
    assert shares == (2 * ref_report.n_columns if task_cost < 7 else 0)
    got, err, summaries = run_plan(tasks, "fast", len(rho), return_error=True)
    np.testing.assert_array_equal(got, ref)
    np.testing.assert_array_equal(err, ref_err)
    assert _report(len(rho), summaries) == ref_report


def test_columns_stay_whole_unless_larger_than_a_task():
    rho, z, zp = two_wires()
    cost = {}
    for r in np.unique(rho):
        members = np.unique(np.c_[z, zp][rho == r], axis=0)
        s_min = (members[:, 0] - members[:, 1]).min()
        cost[r] = column_nodes([r], [s_min], K_P, K_M)[0] * (len(members) + 35.0)
    budget = np.median(list(cost.values()))
    tasks = plan_tasks(K_P, K_M, rho, z, zp, task_cost=budget, method="columns")
    home = {}
    for i, t in enumerate(tasks):
        for r in np.unique(rho[t.index]):
            home.setdefault(r, set()).add(i)
    # a column is in more than one task exactly when its whole cost exceeds the budget
    assert {r: len(w) > 1 for r, w in home.items()} == {r: c > budget for r, c in cost.items()}


def test_a_split_column_carries_its_closest_member_in_every_part():
    # One column of 200 distinct members; the closest, on the interface plane,
    # sits in the middle. (The rule's dependence on s_min is mostly below the
    # last bit: pairs near the plane, whose tails are long, show it.)
    z = np.linspace(0.0, 0.3, 200)
    zp = np.zeros(200)
    z[117], z[0] = z[0], z[117]
    rho = np.full(200, 1.5)
    tasks = plan_tasks(K_P, K_M, rho, z, zp, task_cost=1e5, method="columns")
    assert len(tasks) >= 4 and all(t.split for t in tasks)
    s_min = (z - zp).min()
    for t in tasks:
        assert len(t.rho) == 1 and (t.z - t.zp).min() == s_min
        assert len(t.z) - len(t.index) in (0, 1)   # at most the one extra member
    # without the extra member a part's rule, and so its rows, would differ
    part = next(t for t in tasks if len(t.z) > len(t.index))
    alone = six_columns(K_P, K_M, part.rho, [0, len(part.index)], part.z[:-1], part.zp[:-1])
    assert not np.array_equal(alone, six_columns(K_P, K_M, part.rho, part.offsets, part.z,
                                                 part.zp)[:-1])


def test_task_costs_are_balanced():
    # many columns, each small against a task: costs within the stated 5/3
    rho, z, zp = two_wires(n_a=60, n_b=60)
    (whole,) = plan_tasks(K_P, K_M, rho, z, zp, task_cost=np.inf, method="columns")
    tasks = plan_tasks(K_P, K_M, rho, z, zp, task_cost=whole.cost / 8, method="columns")
    costs = np.array([t.cost for t in tasks])
    assert not any(t.split for t in tasks)
    column_tasks = plan_tasks(K_P, K_M, rho, z, zp, task_cost=1e5, method="columns")
    biggest_column = max(t.cost for t in column_tasks if not t.split)
    assert len(tasks) == 8 and biggest_column < costs.mean() / 4
    assert costs.max() / costs.min() <= 5 / 3
    # a few columns much larger than the rest: never more than a piece apart, and
    # no task over twice the budget
    rho2 = np.concatenate([rho, np.full(4000, 0.7), np.full(3000, 2.9)])
    z2 = np.concatenate([z, np.linspace(0, 1, 4000), np.linspace(0, 1, 3000)])
    zp2 = np.concatenate([zp, np.full(7000, -0.4)])
    budget = 1e8
    tasks = plan_tasks(K_P, K_M, rho2, z2, zp2, task_cost=budget, method="columns")
    costs = np.array([t.cost for t in tasks])
    assert costs.max() <= 2 * budget and costs.max() - costs.min() <= budget
    # the default budget is the total over n_tasks, with a floor
    assert len(plan_tasks(K_P, K_M, rho[:50], z[:50], zp[:50], n_tasks=100, method="columns")) == 1
    assert MIN_TASK_COST["columns"] > 0


@pytest.mark.parametrize("p", [0, 2, 4])
def test_node_count_is_the_module_rule(p):
    gx, gw = gauss_rule(16)
    rng = np.random.default_rng(p)
    rho = np.concatenate([[0.0, 0.0, 1e-30], rng.uniform(0, 0.05, 5), rng.uniform(0, 30, 20)])
    s = np.concatenate([[0.3, 1e-3, 0.0], rng.uniform(-1, 3, 25)])
    count = column_nodes(rho, s, K_P, K_M, lam_mult=30.0, p=p, order=16)
    actual = [len(probe.column_rule(r, K_P, K_M, si, 30.0, p, 1.0, gx, gw)[0])
              for r, si in zip(rho, s)]
    np.testing.assert_array_equal(count, actual)


def test_node_count_stops_past_the_budget():
    # a column of 10^6 J0 periods: counted to just past the budget, not built
    count = column_nodes([2e6], [0.1], K_P, K_M, p=0, order=64)
    assert COLUMN_MAX_NODES < count[0] <= COLUMN_MAX_NODES + 2 * 64
    assert column_nodes([np.nan], [0.1], K_P, K_M, p=1, order=16)[0] == 35 * 2 * 16


def test_plan_arguments():
    assert plan_tasks(K_P, K_M, [], [], []) == []
    with raises(ValueError, "method must be 'fast', 'columns' or 'batch', not 'cols'"):
        plan_tasks(K_P, K_M, [1.0], [0.1], [-0.1], method="cols")
    with raises(ValueError, "task_cost must be positive"):
        plan_tasks(K_P, K_M, [1.0], [0.1], [-0.1], task_cost=0)
    with raises(ValueError, "rho, z and zp must have the same length, not 2, 3 and 1"):
        plan_tasks(K_P, K_M, [1.0, 2.0], [0.1, 0.2, 0.3], [-0.1])
