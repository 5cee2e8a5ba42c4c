"""The README stays true: its Python blocks run, its usage lines are what
--help prints, and its demo sample is what the demo prints (timings aside)."""

import contextlib
import io
import re
import textwrap

import pytest

from near_interface import _cli
from near_interface._cli import demo as _demo

from support import ROOT

README = (ROOT / "README.md").read_text()
PYTHON_BLOCKS = re.findall(r"^```python\n(.*?)^```", README, re.S | re.M)
# The demo's timing tables: the seconds and pairs/s at the end of a method's or a block's row.
TIMINGS = re.compile(r"^( (?:columns|batch|fast|across|reversed|above|below) .*?)\s+[\d.]+\s+\d+$",
                     re.M)
PLOT = re.compile(r"^plot: .*$", re.M)
DEMO_SAMPLE = "`bash scripts/main.sh` prints:\n\n```\n"


def test_the_readme_has_what_these_tests_read():
    assert len(PYTHON_BLOCKS) >= 2
    assert "    usage: near-interface fill" in README
    assert DEMO_SAMPLE in README


@pytest.mark.parametrize("block", PYTHON_BLOCKS,
                         ids=[f"block {i}" for i in range(len(PYTHON_BLOCKS))])
def test_python_block_runs(block, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    exec(compile(block, "README.md", "exec"), {"__name__": "readme"})


def help_usage(*argv):
    """The usage paragraph of ``near-interface ARGV --help``."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out), pytest.raises(SystemExit):
        _cli.main([*argv, "--help"])
    return out.getvalue().split("\n\n")[0]


def test_usage_lines_are_the_help(monkeypatch):
    monkeypatch.setenv("COLUMNS", "100")  # argparse wraps to the terminal's width
    start = README.index("    usage: near-interface fill")
    block = textwrap.dedent(README[start:README.index("\n\n", start)])
    assert block == "\n".join(help_usage(command) for command in ("fill", "demo"))


def test_demo_sample_is_a_real_run(tmp_path):
    start = README.index(DEMO_SAMPLE) + len(DEMO_SAMPLE)
    sample = README[start:README.index("\n```", start)]
    lines = []
    _demo.run(tmp_path / "demo.png", out=lines.append)
    printed = "\n".join(lines)

    def steady(text):
        return PLOT.sub("plot: PATH", TIMINGS.sub(r"\1", text))

    assert steady(printed) == steady(sample), (
        "the README's demo sample is out of date; replace it by the output of "
        "`bash scripts/main.sh`:\n" + printed)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["demo.png", "demo_blocks.png"]
