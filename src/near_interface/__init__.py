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
import signal as _signal
import sys as _sys
import threading as _threading
from importlib.metadata import version as _version


def _started_as_command() -> bool:
    """Whether this import is the start of the command-line tool (``python -m
    near_interface`` sets argv[0] to "-m" while it imports the package)."""
    return _sys.argv[:1] == ["-m"] or _os.path.basename(_sys.argv[0]) == "near-interface"


def _interrupted() -> None:
    print("near-interface: interrupted", file=_sys.stderr)
    raise SystemExit(130) from None


# OpenMP's threads sleep when they wait (unless the caller says otherwise):
# a fill runs many parallel regions with short serial steps between them, and
# threads that spin at the barriers take the cores from those still working
# as soon as the machine has other work (a fill on all 15 cores of a busy
# machine ran 1.6 to 3.7 times slower than on 8, against at most 1.03 times
# with sleeping threads). The OpenMP runtime reads it when the compiled
# modules first load it.
_os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

# Ctrl-C while the tool starts (a rebuild of an editable install included)
# ends it with its own line and status, not the imports' traceback. The
# signal is held until the imports are done: a KeyboardInterrupt raised inside
# an extension's import (NumPy's) comes out as an ImportError of its own.
_held: list[int] = []
# (signals are served on the main thread alone)
_as_command = _started_as_command() and _threading.current_thread() is _threading.main_thread()
if _as_command:
    _before = _signal.signal(_signal.SIGINT, lambda signum, frame: _held.append(signum))
try:
    try:
        from near_interface import _fast, _near_interface_accel  # noqa: F401 (built?)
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
    )
    from near_interface._methods import six_pairs
    from near_interface._cluster.distributed import six_pairs_distributed
    from near_interface._work import fork_on_one_thread as _fork_on_one_thread
    from near_interface import media
    from near_interface.media import alipio_visacro, interface_wavenumbers, wavenumber
finally:
    if _as_command:
        _signal.signal(_signal.SIGINT, _before)
        if _held:
            _interrupted()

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
