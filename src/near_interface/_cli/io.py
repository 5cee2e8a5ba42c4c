"""Reading pairs and writing result rows for the command-line tool.

Pairs come as an (n, 3) ``.npy`` array of (rho, z, zp) or a ``.csv`` file whose
header names the columns ``rho``, ``z`` and ``zp`` (any order, other columns
ignored; UTF-8, with or without the byte-order mark and CRLF line ends that
spreadsheets write; comma-separated, every row with exactly the header's
fields). A ``.csv`` is read as a stream: its pairs take 24 bytes each, their
line numbers 8, whatever the file's size. Results go to ``.npy`` as an (n, 6)
complex128 array or to ``.csv`` with a real and an imaginary column per
component; the error estimates and the pairs themselves can go beside them
(`AtomicOutput.commit`). Messages count
pairs from 1, as lines are counted, and name the line of a pair read from a
``.csv``.

A result file is either complete or absent: `AtomicOutput` opens a temporary
file beside the target before any work starts (so an unwritable path fails
early) and renames it over the target only once everything is written. A
``.npy`` result is written in place, through a memory map of the temporary
file (`AtomicOutput.rows`), so that a fill larger than memory writes its
rows out as it goes. A target that is a symbolic link is written through:
the link stays and its target gets the result. A write-protected target is
refused.
"""

from __future__ import annotations

import array
import csv
import os
import pathlib
import tempfile
from typing import NamedTuple

import numpy as np

from near_interface._front import describe_pair

PAIR_COLUMNS = ("rho", "z", "zp")
FORMATS = (".npy", ".csv")
# Separators that a header of one field may have been written with instead.
OTHER_DELIMITERS = {";": "semicolons", "\t": "tabs", " ": "spaces", "|": "bars"}
# A line in a message shows at most this many characters of its text.
SHOWN_TEXT = 60


class InputError(ValueError):
    """Bad input or output file; the message is one line for the user."""


class Pairs(NamedTuple):
    """Pairs read from a file: float64 arrays of shape (n,) (the file's length
    unit), and the line each came from (a .csv's; None for a .npy)."""

    rho: np.ndarray
    z: np.ndarray
    zp: np.ndarray
    lines: np.ndarray | None

    def where(self, i: int) -> str:
        """Pair i (from 0) as the messages name it: "pair 3", or "pair 3, line 5"."""
        return f"pair {i + 1}" + (f", line {self.lines[i]}" if self.lines is not None else "")


def _format(path: pathlib.Path, what: str) -> str:
    suffix = path.suffix.lower()
    if suffix not in FORMATS:
        raise InputError(f"{what} {path}: unknown format {suffix or '(none)'!r}, "
                         "use .npy or .csv")
    return suffix


def read_pairs(path) -> Pairs:
    """Read the pairs of a .npy or .csv file; raises InputError with one line."""
    path = pathlib.Path(path)
    suffix = _format(path, "input")
    try:
        data, lines = (_read_npy(path), None) if suffix == ".npy" else _read_csv(path)
    except OSError as e:
        raise InputError(f"cannot read {path}: {e.strerror or e}") from None
    pairs = Pairs(*(np.ascontiguousarray(column) for column in data.T), lines)
    finite = np.all(np.isfinite(data), axis=1)
    if not finite.all():
        i = int(np.argmin(finite))
        raise InputError(f"{path}: {pairs.where(i)} is not finite: {describe_pair(*data[i])}")
    return pairs


def _read_npy(path):
    try:
        data = np.load(path, allow_pickle=False)
    except (ValueError, EOFError):
        # np.load says "pickled (object) data" for anything that is not an
        # array of plain numbers, text files included.
        raise InputError(f"{path}: not a .npy array of numbers") from None
    if not isinstance(data, np.ndarray):
        raise InputError(f"{path}: not a single .npy array")
    if data.ndim != 2 or data.shape[1] != 3:
        raise InputError(f"{path}: need an n x 3 array of (rho, z, zp), got shape {data.shape}")
    if data.dtype.kind not in "iuf":
        raise InputError(f"{path}: need real numbers, got dtype {data.dtype}")
    return data.astype(float)


def _shown(cells):
    text = ",".join(cells)
    return repr(text if len(text) <= SHOWN_TEXT else text[:SHOWN_TEXT] + "...")


def _read_csv(path):
    """The (n, 3) pairs, and the line each came from, read line by line."""
    with open(path, newline="", encoding="utf-8-sig") as f:
        reader = csv.reader(f)
        try:
            return _csv_rows(path, reader)
        except csv.Error as e:
            raise InputError(f"{path}, line {reader.line_num}: {e}") from None
        except UnicodeDecodeError:
            raise InputError(f"{path}, line {_first_undecodable(path)}: not UTF-8 text") \
                from None


def _csv_rows(path, reader):
    header = next(reader, None)
    if header is None:
        raise InputError(f"{path}: empty file, need a header naming rho, z, zp")
    names = [h.strip().lower() for h in header]
    missing = [c for c in PAIR_COLUMNS if c not in names]
    if missing and len(names) == 1:
        for delimiter, called in OTHER_DELIMITERS.items():
            if all(c in names[0].split(delimiter) for c in PAIR_COLUMNS):
                raise InputError(f"{path}: the header is separated by {called}, need commas")
    if missing:
        raise InputError(f"{path}: the header must name the columns rho, z, zp "
                         f"(missing {', '.join(missing)})")
    cols = [names.index(c) for c in PAIR_COLUMNS]
    # values: the pairs so far, three numbers each; lines: the line of each
    values, lines = array.array("d"), array.array("q")
    for line in reader:
        if not line or all(not cell.strip() for cell in line):
            continue
        if len(line) != len(names):
            raise InputError(f"{path}, line {reader.line_num}: need {len(names)} fields as "
                             f"the header names, got {len(line)}: {_shown(line)}")
        try:
            values.extend([float(line[c]) for c in cols])
        except ValueError:
            raise InputError(f"{path}, line {reader.line_num}: need three numbers "
                             f"rho, z, zp, got {_shown(line)}") from None
        lines.append(reader.line_num)
    return (np.frombuffer(values, dtype=float).reshape(-1, 3),
            np.frombuffer(lines, dtype=np.int64))


def _first_undecodable(path):
    """The number of the first line of `path` that is not UTF-8 (from 1)."""
    with open(path, "rb") as f:
        for number, line in enumerate(f, 1):
            try:
                line.decode("utf-8")
            except UnicodeDecodeError:
                return number
    return number


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


class AtomicOutput:
    """A temporary file beside `path`, renamed over it by `commit` or `commit_with`.

    Creating it checks that the path is writable (and, with `rows_format`, that
    it names a format of rows). Use as a context manager: leaving the block
    without a commit removes the temporary file.
    """

    def __init__(self, path, rows_format=True):
        self.path = pathlib.Path(path)
        self.suffix = _format(self.path, "output") if rows_format else self.path.suffix
        if self.path.is_dir():
            raise InputError(f"cannot write {self.path}: it is a directory")
        # the file the result replaces: a link's target, so that the link stays
        self.target = pathlib.Path(os.path.realpath(self.path))
        # by its mode bits as well, which hold for every user (root included)
        if self.target.exists() and not (os.access(self.target, os.W_OK)
                                         and self.target.stat().st_mode & 0o222):
            raise InputError(f"cannot write {self.path}: it is write-protected")
        try:
            fd, tmp = tempfile.mkstemp(prefix=f".{self.target.name}.", suffix=".part",
                                       dir=self.target.parent)
        except OSError as e:
            raise InputError(f"cannot write {self.path}: {e.strerror or e}") from None
        os.close(fd)
        self.tmp = pathlib.Path(tmp)
        self._mapped = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.tmp.unlink(missing_ok=True)
        return False

    def rows(self, n: int) -> np.ndarray | None:
        """For a .npy target, the (n, 6) complex128 rows of the temporary file,
        memory-mapped for writing (pass them to `commit` once filled, without
        errors or pairs); None for a .csv target."""
        if self.suffix != ".npy":
            return None
        try:
            self._mapped = np.lib.format.open_memmap(self.tmp, mode="w+", dtype=complex,
                                                     shape=(n, 6))
            # The file's blocks are reserved before any row is written: a
            # page of a sparse map that meets a full disk kills the process
            # (SIGBUS) instead of raising.
            with open(self.tmp, "r+b") as f:
                os.posix_fallocate(f.fileno(), 0, os.fstat(f.fileno()).st_size)
        except OSError as e:
            self._mapped = None
            raise InputError(f"cannot write {self.path}: {e.strerror or e}") from None
        return self._mapped

    def commit(self, rows: np.ndarray, errors: np.ndarray | None = None,
               pairs: Pairs | None = None) -> None:
        """Write the (n, 6) complex rows in the target's format, then rename;
        rows that are the memory map of `rows` are already written.

        With `errors` ((n, 6) float) or `pairs` (echoed before the rows), a
        .csv gets the columns ``rho,z,zp`` (pairs), ``re0,im0,...,re5,im5``
        and ``err0,...,err5`` (errors), in that order; a .npy holds a
        structured array of the fields ``rho``, ``z``, ``zp`` (float64),
        ``rows`` (complex128, 6) and ``errors`` (float64, 6), those given.
        Without either, a .npy holds the plain (n, 6) complex128 rows.
        """
        if rows is self._mapped and errors is None and pairs is None:
            self._mapped = None
            try:
                rows.flush()
            except OSError as e:
                raise InputError(f"cannot write {self.path}: {e.strerror or e}") from None
            self.commit_with(None)
            return
        rows = np.asarray(rows, dtype=complex)
        n_comp = rows.shape[1]
        # (name, values of shape (n, m) or (n,), the .csv's column names)
        parts = [(name, np.asarray(values), [name]) for name, values in
                 zip(PAIR_COLUMNS, pairs[:3] if pairs is not None else ())]
        parts.append(("rows", rows, [f"{c}{q}" for q in range(n_comp) for c in ("re", "im")]))
        if errors is not None:
            parts.append(("errors", np.asarray(errors, dtype=float),
                          [f"err{q}" for q in range(n_comp)]))

        def write(f):
            # through `write` alone, so that a full disk says so (np.save
            # hands a real file to tofile, whose error counts bytes only)
            if self.suffix == ".npy" and len(parts) == 1:
                np.save(_Writes(f), rows)
            elif self.suffix == ".npy":
                table = np.empty(len(rows), dtype=[(name, values.dtype, values.shape[1:])
                                                   for name, values, _ in parts])
                for name, values, _ in parts:
                    table[name] = values
                np.save(_Writes(f), table)
            else:
                # complex columns as their (re, im) pairs of floats; a part of
                # one column made (n, 1) first, so that no rows are (0, width)
                columns = [np.ascontiguousarray(values if values.ndim == 2 else values[:, None])
                           .view(float) for _, values, _ in parts]
                header = ",".join(title for _, _, titles in parts for title in titles)
                np.savetxt(f, np.hstack(columns), fmt="%.17g", delimiter=",", header=header,
                           comments="")

        self.commit_with(write)

    def commit_with(self, write) -> None:
        """Call ``write(f)`` on the temporary file opened for binary writing
        (None: the file is written already), then rename."""
        try:
            if write is not None:
                with open(self.tmp, "wb") as f:
                    write(f)
            # mkstemp makes the file private; give it the mode a plain open would.
            os.chmod(self.tmp, 0o666 & ~_umask())
            os.replace(self.tmp, self.target)
        except OSError as e:
            raise InputError(f"cannot write {self.path}: {e.strerror or e}") from None


class _Writes:
    """A binary file seen through its `write` alone."""

    def __init__(self, f):
        self.write = f.write
