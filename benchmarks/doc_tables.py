"""Tables of the documentation that the scripts measuring them write.

A page marks each such table with a line ``<!-- table: NAME -->`` before it
and ``<!-- end table -->`` after it, a blank line apart (where a table ends
for every markdown reader); NAME is ``script/table``, so the page says which
script keeps it. `write_tables` replaces what lies between the
marks with the script's table, so that a figure on a page is what the script
printed on its last run.
"""

import pathlib
import re

BEGIN = "<!-- table: {} -->"
END = "<!-- end table -->"
MARK = re.compile(r"^<!-- table: (.+) -->$", re.MULTILINE)


def markdown(header, rows):
    """A markdown table: header and rows are sequences of cells (strings)."""
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    return lines + ["| " + " | ".join(row) + " |" for row in rows]


def replace_tables(text, tables):
    """text with the block of every name in `tables` (name: lines) replaced;
    ValueError if a name has no block, or a block no end."""
    for name, lines in tables.items():
        begin = BEGIN.format(name)
        start = text.find(begin + "\n")
        if start < 0:
            raise ValueError(f"no table {name!r} on the page")
        start += len(begin) + 1
        end = text.find(END, start)
        if end < 0:
            raise ValueError(f"table {name!r} has no {END!r}")
        text = text[:start] + "\n".join(lines) + "\n\n" + text[end:]
    return text


def write_tables(path, tables):
    """`replace_tables` on the page at path, written back."""
    path = pathlib.Path(path)
    path.write_text(replace_tables(path.read_text(), tables))


def table_names(text):
    """The names of the tables a page marks, in order."""
    return MARK.findall(text)
