"""The table of fill methods: each record whole, and the names read from it."""

import pytest

import near_interface
from near_interface import _front, _methods
from near_interface._methods import METHODS


@pytest.mark.parametrize("record", METHODS.values(), ids=list(METHODS))
def test_each_record_is_whole(record):
    # every setting has a range, every default lies in it as the checks give
    # it back, and the method computes the default placement among known ones
    assert set(record.ranges) == set(record.defaults)
    assert record.values({}) == record.defaults
    assert "across" in record.placements
    assert set(record.placements) <= set(_front.PLACEMENTS)
    assert record.min_task_cost > 0 and record.task_unit


def test_the_public_names_read_the_table():
    assert list(METHODS)[0] == "fast"  # six_pairs' default comes first
    assert _methods.METHOD_SETTINGS == {name: tuple(m.defaults) for name, m in METHODS.items()}
    assert _methods.MIN_TASK_COST == {name: m.min_task_cost for name, m in METHODS.items()}
    for name, defaults in (("fast", near_interface.FAST_DEFAULTS),
                           ("columns", near_interface.COLUMN_DEFAULTS),
                           ("batch", near_interface.BATCH_DEFAULTS)):
        assert METHODS[name].defaults is defaults is _methods.METHOD_DEFAULTS[name]
        assert METHODS[name].ranges is _methods.METHOD_RANGES[name]
    assert near_interface.six_pairs is _methods.six_pairs
