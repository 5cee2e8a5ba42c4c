"""Sommerfeld-type spectral integrals across a planar interface between two media.

The compiled module `near_interface._near_interface_accel` evaluates them; the
front below adds measured defaults, cached Gauss rules and the grouping of
arbitrary pairs into the module's calls; `six_pairs_distributed` hands such a
fill to a dask.distributed cluster (dask is imported only when it is used).
"""

from near_interface import _near_interface_accel
from near_interface._front import (
    BATCH_DEFAULTS,
    COLUMN_DEFAULTS,
    gauss_rule,
    six_batch,
    six_columns,
    six_pairs,
)
from near_interface._distributed import six_pairs_distributed

__all__ = [
    "BATCH_DEFAULTS",
    "COLUMN_DEFAULTS",
    "_near_interface_accel",
    "gauss_rule",
    "six_batch",
    "six_columns",
    "six_pairs",
    "six_pairs_distributed",
]
