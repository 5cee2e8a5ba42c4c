"""Sommerfeld-type spectral integrals across a planar interface between two media.

The compiled modules evaluate them: `near_interface._near_interface_accel`
(the six-point and column paths) and `near_interface._fast` (the fast per-pair
engine with error estimates, the default of `six_pairs`). The front below adds
measured defaults, cached Gauss rules, the grouping of arbitrary pairs into
the modules' calls and the fast method's fill planner; `six_pairs_distributed`
hands such a fill to a dask.distributed cluster (dask is imported only when it
is used). `near_interface.media` gives the wavenumbers from frequency,
permittivity and conductivity (`wavenumber`, `interface_wavenumbers`) and a
frequency-dependent soil (`alipio_visacro`).
"""

from importlib.metadata import version as _version

from near_interface import _near_interface_accel
from near_interface._front import (
    BATCH_DEFAULTS,
    COLUMN_DEFAULTS,
    FAST_DEFAULTS,
    FillReport,
    gauss_rule,
    six_batch,
    six_columns,
    six_fast,
    six_pairs,
)
from near_interface._distributed import six_pairs_distributed
from near_interface import media
from near_interface.media import alipio_visacro, interface_wavenumbers, wavenumber

__version__ = _version(__name__)

__all__ = [
    "BATCH_DEFAULTS",
    "COLUMN_DEFAULTS",
    "FAST_DEFAULTS",
    "FillReport",
    "__version__",
    "_near_interface_accel",
    "alipio_visacro",
    "gauss_rule",
    "interface_wavenumbers",
    "media",
    "six_batch",
    "six_columns",
    "six_fast",
    "six_pairs",
    "six_pairs_distributed",
    "wavenumber",
]
