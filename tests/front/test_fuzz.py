"""Short fuzzing profile of every entry, each example in a worker process.

The long profile (scripts/fuzz_long.py) runs the same table with many more
examples; this one is derandomised so that CI sees the same examples every run.
"""

import pytest

pytest.importorskip("hypothesis")

from hypothesis import HealthCheck, given, settings  # noqa: E402

from support import fuzz_entries as fz  # noqa: E402

SHORT = settings(max_examples=40, deadline=None, derandomize=True, database=None,
                 suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much,
                                        HealthCheck.data_too_large])


@pytest.fixture(scope="module")
def worker():
    w = fz.Worker(timeout=60.0)
    yield w
    w.stop()


@pytest.mark.parametrize("name", sorted(fz.ENTRIES))
def test_entry_keeps_its_contract(name, worker):
    @SHORT
    @given(fz.STRATEGIES[name]())
    def prop(a):
        problem = worker.run(name, a)
        assert problem is None, f"{problem}\nreproducer: {fz.describe(name, a)}"

    prop()
