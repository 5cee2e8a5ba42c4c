"""The documentation stays true: it builds without a warning, its Python
blocks run, and the release files name the installed version."""

import re
import runpy
import subprocess
import sys
import types

import pytest

from near_interface import __version__

from support import ROOT

DOCS = ROOT / "docs"
PAGES = sorted(DOCS.glob("*.md"))
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


def test_sphinx_builds_the_docs_without_warnings(tmp_path):
    r = subprocess.run([sys.executable, "-m", "sphinx", "-W", "--keep-going", "-q", "-b", "html",
                        DOCS, tmp_path / "html"], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    # every page is reachable from the index, the API page holds the docstrings
    built = {p.stem for p in (tmp_path / "html").glob("*.html")}
    assert {p.stem for p in PAGES} <= built
    api = (tmp_path / "html" / "api.html").read_text()
    assert "near_interface.six_pairs" in api and "Alipio" in api


@pytest.mark.parametrize("page", [p for p in PAGES if BLOCK.search(p.read_text())],
                         ids=lambda p: p.name)
def test_python_blocks_run(page, tmp_path, monkeypatch):
    """A page's blocks run in order in one namespace, as a reader would paste them."""
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "docs"}
    for block in BLOCK.findall(page.read_text()):
        exec(compile(block, str(page), "exec"), namespace)


def test_release_files_name_the_version():
    citation = (ROOT / "CITATION.cff").read_text()
    assert re.search(r"^cff-version: 1\.2\.0$", citation, re.M)
    assert re.search(rf'^version: "{re.escape(__version__)}"$', citation, re.M)
    assert f"## [{__version__}]" in (ROOT / "CHANGELOG.md").read_text()
    assert (ROOT / "LICENSE").read_text().startswith("BSD 3-Clause License")


def _doc_tables():
    """The benchmarks' doc_tables module (the scripts' folder is no package)."""
    return types.SimpleNamespace(**runpy.run_path(str(ROOT / "benchmarks" / "doc_tables.py")))


def test_every_table_a_script_writes_is_marked_whole_and_named_by_it():
    doc_tables = _doc_tables()
    for page in PAGES:
        text = page.read_text()
        names = doc_tables.table_names(text)
        # each block as written again by its script: the page unchanged
        blocks = {name: text.split(doc_tables.BEGIN.format(name) + "\n", 1)[1]
                  .split(doc_tables.END, 1)[0].rstrip("\n").split("\n") for name in names}
        assert doc_tables.replace_tables(text, blocks) == text, page.name
        for name in names:
            script, _ = name.split("/", 1)
            assert f'"{name}"' in (ROOT / "benchmarks" / f"{script}.py").read_text(), name


def test_a_table_the_page_does_not_mark_is_an_error():
    doc_tables = _doc_tables()
    with pytest.raises(ValueError, match="no table 'a/b' on the page"):
        doc_tables.replace_tables("text\n", {"a/b": ["| x |"]})
    with pytest.raises(ValueError, match="table 'a/b' has no"):
        doc_tables.replace_tables("<!-- table: a/b -->\n| x |\n", {"a/b": ["| y |"]})
