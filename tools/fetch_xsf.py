"""Fetch SciPy's header-only special-function library (xsf) for the build.

xsf is not published on its own; it ships inside SciPy's source distribution
under ``subprojects/xsf/include``. This script downloads one pinned sdist from
the package index that pip is configured to use, checks its sha256, extracts
only the xsf headers into a cache outside the repository and prints the
include directory. It never runs SciPy's own build.

Usage: python tools/fetch_xsf.py [--cache DIR]
"""

import argparse
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tempfile
import urllib.request

SCIPY_VERSION = "1.18.1"
SCIPY_SHA256 = "52c4b7422442aba924d03ad4019852b08a92e64ea187b933135687bfe2747307"
SDIST = f"scipy-{SCIPY_VERSION}.tar.gz"
XSF_PREFIX = f"scipy-{SCIPY_VERSION}/subprojects/xsf/include/"


class FetchError(RuntimeError):
    pass


def index_url():
    """The simple index pip would use: its configuration first, then its default."""
    if os.environ.get("PIP_INDEX_URL"):
        return os.environ["PIP_INDEX_URL"]
    try:
        out = subprocess.run(
            [sys.executable, "-m", "pip", "config", "get", "global.index-url"],
            capture_output=True, text=True, timeout=60,
        )
        if out.returncode == 0 and out.stdout.strip():
            return out.stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        pass
    try:
        from pip._internal.models.index import PyPI
    except ImportError as exc:
        raise FetchError(
            "cannot tell which package index pip uses: set PIP_INDEX_URL"
        ) from exc
    return PyPI.simple_url


def sdist_url(index):
    """Look the pinned sdist up on the index's JSON simple API (PEP 691)."""
    page = index.rstrip("/") + "/scipy/"
    req = urllib.request.Request(
        page, headers={"Accept": "application/vnd.pypi.simple.v1+json"}
    )
    with urllib.request.urlopen(req, timeout=120) as resp:
        listing = json.load(resp)
    for entry in listing.get("files", []):
        if entry.get("filename") == SDIST:
            return urllib.request.urljoin(page, entry["url"])
    raise FetchError(f"{SDIST} is not listed on the package index")


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as fh:
        for block in iter(lambda: fh.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def download(cache):
    archive = cache / SDIST
    if archive.exists() and sha256_of(archive) == SCIPY_SHA256:
        return archive
    url = sdist_url(index_url())
    with tempfile.NamedTemporaryFile(dir=cache, delete=False, suffix=".part") as tmp:
        with urllib.request.urlopen(url, timeout=600) as resp:
            shutil.copyfileobj(resp, tmp)
    if sha256_of(tmp.name) != SCIPY_SHA256:
        os.unlink(tmp.name)
        raise FetchError(f"{SDIST} does not have the pinned sha256 {SCIPY_SHA256}")
    os.replace(tmp.name, archive)
    return archive


def extract_headers(archive, dest):
    """Extract the xsf include tree only, refusing links and paths that leave it."""
    staging = pathlib.Path(tempfile.mkdtemp(dir=dest.parent))
    try:
        with tarfile.open(archive, "r:gz") as tar:
            members = [
                m for m in tar.getmembers()
                if m.name.startswith(XSF_PREFIX) and (m.isfile() or m.isdir())
            ]
            if not any(m.isfile() for m in members):
                raise FetchError(f"{SDIST} holds no {XSF_PREFIX}")
            tar.extractall(staging, members=members, filter="data")
        shutil.rmtree(dest, ignore_errors=True)
        os.replace(staging / XSF_PREFIX, dest)
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def fetch(cache):
    cache.mkdir(parents=True, exist_ok=True)
    include = cache / f"xsf-{SCIPY_VERSION}" / "include"
    stamp = include.parent / "sha256"
    if stamp.exists() and stamp.read_text().strip() == SCIPY_SHA256:
        return include
    archive = download(cache)
    include.parent.mkdir(parents=True, exist_ok=True)
    extract_headers(archive, include)
    stamp.write_text(SCIPY_SHA256 + "\n")
    return include


def main():
    default_cache = pathlib.Path(
        os.environ.get("XDG_CACHE_HOME", pathlib.Path.home() / ".cache")
    ) / "near_interface"
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cache", type=pathlib.Path, default=default_cache)
    args = parser.parse_args()
    try:
        print(fetch(args.cache.resolve()))
    except (FetchError, OSError) as exc:
        sys.exit(
            f"fetch_xsf: cannot get the xsf headers from SciPy {SCIPY_VERSION}: {exc}"
        )


if __name__ == "__main__":
    main()
