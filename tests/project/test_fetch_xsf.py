"""tools/fetch_xsf.py: pip's configuration read as pip reads it, and the sdist
found, checked and unpacked from a local index, offline."""

import hashlib
import importlib.util
import io
import os
import subprocess
import sys
import tarfile

import pytest

from support import ROOT

_spec = importlib.util.spec_from_file_location("fetch_xsf", ROOT / "tools" / "fetch_xsf.py")
fetch_xsf = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(fetch_xsf)


def pip_sources(tmp_path, conf, **env):
    """fetch_xsf.sources as pip's own configuration gives them, from `conf` as
    PIP_CONFIG_FILE and `env` as the only PIP_* variables."""
    (tmp_path / "pip.conf").write_text(conf)
    clean = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
    clean.update(PIP_CONFIG_FILE=str(tmp_path / "pip.conf"), **env)
    script = ("import pathlib, sys; sys.path.insert(0, sys.argv[1]); import fetch_xsf; "
              "print(fetch_xsf.sources(fetch_xsf.pip_config()))")
    out = subprocess.run([sys.executable, "-c", script, str(ROOT / "tools")], env=clean,
                         capture_output=True, text=True, check=True, timeout=120)
    return out.stdout.strip()


CONF = """[global]
index-url = https://mirror.example/simple
extra-index-url = https://b.example/simple https://c.example/simple/
find-links = /from/the/file
[install]
index-url = https://install.example/simple
"""


@pytest.mark.parametrize("env, sources", [
    # [install] over [global], PIP_* over both; the indexes in order, then find-links
    ({"PIP_FIND_LINKS": "/from/env /more"},
     ["https://install.example/simple/scipy/", "https://b.example/simple/scipy/",
      "https://c.example/simple/scipy/", "/from/env", "/more"]),
    ({"PIP_INDEX_URL": "https://env.example/pypi/simple/", "PIP_EXTRA_INDEX_URL": ""},
     ["https://env.example/pypi/simple/scipy/", "/from/the/file"]),
    ({"PIP_NO_INDEX": "1"}, ["/from/the/file"]),
], ids=["find-links from the environment", "index from the environment", "no index"])
def test_sources_follow_pips_configuration(tmp_path, env, sources):
    assert pip_sources(tmp_path, CONF, **env) == repr(sources)


def test_the_default_index_is_pypi(tmp_path):
    assert pip_sources(tmp_path, "[global]\nfind-links =\nextra-index-url =\n") == \
        repr(["https://pypi.org/simple/scipy/"])


@pytest.fixture
def fake_sdist(tmp_path, monkeypatch):
    """A small stand-in for SciPy's sdist, pinned by its own hash."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, text in [("subprojects/xsf/include/xsf/bessel.h", "// J0\n"),
                           ("subprojects/xsf/LICENSE", "BSD\n"),
                           ("subprojects/xsf/LICENSES_bundled.txt", "Cephes\n"),
                           ("scipy/special/_ufuncs.pyx", "# not xsf\n")]:
            data = text.encode()
            info = tarfile.TarInfo(f"scipy-{fetch_xsf.SCIPY_VERSION}/{name}")
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    monkeypatch.setattr(fetch_xsf, "SCIPY_SHA256", hashlib.sha256(buf.getvalue()).hexdigest())
    return buf.getvalue()


def local_index(root, files):
    """A file:// simple index whose scipy page links `files` (name -> bytes)."""
    page = root / "simple" / "scipy"
    (root / "files").mkdir(parents=True)
    page.mkdir(parents=True)
    links = []
    for name, data in files.items():
        (root / "files" / name).write_bytes(data)
        links.append(f'<a href="../../files/{name}#sha256=0">{name}</a>')
    (page / "index.html").write_text("<html><body>" + "\n".join(links) + "</body></html>")
    return (root / "simple").as_uri()


def test_fetch_from_the_first_source_that_has_it(tmp_path, fake_sdist, monkeypatch):
    empty = local_index(tmp_path / "empty", {"scipy-1.0.0.tar.gz": b"old"})
    good = local_index(tmp_path / "good", {fetch_xsf.SDIST: fake_sdist})
    monkeypatch.setattr(fetch_xsf, "pip_config",
                        lambda: {"index-url": empty, "extra-index-url": good})
    xsf = fetch_xsf.fetch(tmp_path / "cache")
    found = sorted(p.relative_to(xsf).as_posix() for p in xsf.rglob("*") if p.is_file())
    assert found == ["LICENSE", "LICENSES_bundled.txt", "include/xsf/bessel.h", "sha256"]
    # the second call reads the cache alone
    monkeypatch.setattr(fetch_xsf, "pip_config", None)
    assert fetch_xsf.fetch(tmp_path / "cache") == xsf


def test_nothing_reachable_says_how_to_build_offline(tmp_path, fake_sdist, monkeypatch):
    tampered = local_index(tmp_path / "idx", {fetch_xsf.SDIST: fake_sdist + b"!"})
    links = tmp_path / "links"
    links.mkdir()
    monkeypatch.setattr(fetch_xsf, "pip_config",
                        lambda: {"index-url": tampered, "find-links": str(links)})
    with pytest.raises(SystemExit) as info:
        fetch_xsf.fetch_or_exit(tmp_path / "cache")
    message = str(info.value)
    assert message.startswith(f"fetch_xsf: cannot get the xsf headers of SciPy "
                              f"{fetch_xsf.SCIPY_VERSION}: no package source pip uses offers "
                              f"{fetch_xsf.SDIST}: tried {tampered}/scipy/ (")
    assert "does not have the pinned sha256" in message
    assert f"; {links} (no {fetch_xsf.SDIST}); " in message
    assert "-DXSF_INCLUDE_DIR=DIR" in message and "\n" not in message
    assert not (tmp_path / "cache" / fetch_xsf.SDIST).exists()
