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

import os as _os
import sys as _sys
from importlib.metadata import version as _version


def _started_as_command() -> bool:
    """Whether this import is the start of the command-line tool (``python -m
    near_interface`` sets argv[0] to "-m" while it imports the package)."""
    return _sys.argv[:1] == ["-m"] or _os.path.basename(_sys.argv[0]) == "near-interface"


try:
    try:
        from near_interface import _fast, _near_interface_accel
    except ImportError as e:
        raise ImportError(
            f"near_interface is not built ({e}): install it (bash scripts/setup.sh, or pip "
            "install .) and import it from outside its source folder") from None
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
    from near_interface._work import fork_on_one_thread as _fork_on_one_thread
    from near_interface import media
    from near_interface.media import alipio_visacro, interface_wavenumbers, wavenumber
except KeyboardInterrupt:
    # Ctrl-C while the tool starts (a rebuild of an editable install
    # included): the tool's own line and status, not the imports' traceback.
    if not _started_as_command():
        raise
    print("near-interface: interrupted", file=_sys.stderr)
    raise SystemExit(130) from None

_fork_on_one_thread()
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
