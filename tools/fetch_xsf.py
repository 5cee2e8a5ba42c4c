"""Fetch SciPy's header-only special-function library (xsf) for the build.

xsf is not published on its own; it ships inside SciPy's source distribution
under ``subprojects/xsf``: ``include/``, its BSD licence ``LICENSE`` and
``LICENSES_bundled.txt``, the licences of the code it bundles (Cephes, Boost, ...). This
script finds one pinned sdist on the package indexes pip is configured to use,
checks its sha256, extracts only the xsf headers and the licences into a cache
outside the repository and prints the include directory. It never runs SciPy's
own build.

pip's configuration is pip's own answer to ``pip config list`` (its files,
``PIP_CONFIG_FILE`` and the ``PIP_*`` variables), so pip must be importable by
the interpreter that runs this script: it is a build requirement. Options given
on pip's command line (``pip install --index-url ...``) do not reach a build
backend; put them in the environment (``PIP_INDEX_URL``) instead.

Usage: python tools/fetch_xsf.py [--cache DIR]
"""

import argparse
import ast
import base64
import hashlib
import html.parser
import os
import pathlib
import shutil
import ssl
import subprocess
import sys
import tarfile
import tempfile
import urllib.parse
import urllib.request

SCIPY_VERSION = "1.18.1"
SCIPY_SHA256 = "52c4b7422442aba924d03ad4019852b08a92e64ea187b933135687bfe2747307"
SDIST = f"scipy-{SCIPY_VERSION}.tar.gz"
XSF_PREFIX = f"scipy-{SCIPY_VERSION}/subprojects/xsf/"
XSF_LICENCES = ("LICENSE", "LICENSES_bundled.txt")
PYPI_SIMPLE = "https://pypi.org/simple/"
# The sections of pip's configuration that a `pip install` reads, weakest first.
PIP_SECTIONS = ("global", "install", ":env:")
OFFLINE_HINT = (
    "to build without the network, pass the xsf include directory (the one holding "
    "xsf/bessel.h, e.g. scipy-{v}/subprojects/xsf/include) as -DXSF_INCLUDE_DIR=DIR "
    "to CMake, or -Ccmake.define.XSF_INCLUDE_DIR=DIR to pip"
).format(v=SCIPY_VERSION)


class FetchError(RuntimeError):
    pass


def pip_config():
    """pip's effective settings for an install, as a dict of option name to string."""
    try:
        out = subprocess.run([sys.executable, "-m", "pip", "config", "list"],
                             capture_output=True, text=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as exc:
        raise FetchError(f"cannot run pip to read its configuration: {exc}") from None
    if out.returncode != 0:
        last = (out.stderr.strip().splitlines() or ["no output"])[-1]
        raise FetchError(f"cannot read pip's configuration ({sys.executable} -m pip "
                         f"config list: {last})")
    found = []
    for line in out.stdout.splitlines():
        key, sep, value = line.partition("=")  # section.option='value', the value a repr
        section, _, name = key.rpartition(".")
        if sep and section in PIP_SECTIONS:
            found.append((PIP_SECTIONS.index(section), name, ast.literal_eval(value)))
    # a stronger section overrides a weaker one, as in pip
    return {name: value for _, name, value in sorted(found)}


def _is_true(value):
    return value.strip().lower() in ("1", "true", "yes", "on")


def sources(config):
    """The places pip would look for a file, in pip's order: the index, the extra
    indexes (each a project page ``<url>/scipy/``), then the find-links."""
    indexes = [] if _is_true(config.get("no-index", "")) else \
        [config.get("index-url", PYPI_SIMPLE), *config.get("extra-index-url", "").split()]
    pages = [url.rstrip("/") + "/scipy/" for url in indexes]
    return pages + config.get("find-links", "").split()


def _open(url, context, timeout):
    """urlopen with credentials written into the URL (user:password@host) sent as
    basic authentication, as pip does."""
    parts = urllib.parse.urlsplit(url)
    headers = {}
    if parts.username is not None:
        token = f"{urllib.parse.unquote(parts.username)}:" \
                f"{urllib.parse.unquote(parts.password or '')}"
        headers["Authorization"] = "Basic " + base64.b64encode(token.encode()).decode()
        netloc = parts.hostname + (f":{parts.port}" if parts.port else "")
        url = urllib.parse.urlunsplit(parts._replace(netloc=netloc))
    request = urllib.request.Request(url, headers=headers)
    return urllib.request.urlopen(request, timeout=timeout, context=context)


class _Links(html.parser.HTMLParser):
    """The href of every anchor of a simple-index or find-links page."""

    def __init__(self):
        super().__init__()
        self.hrefs = []

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self.hrefs.extend(v for k, v in attrs if k == "href" and v)


def _filename(url):
    return urllib.parse.unquote(urllib.parse.urlsplit(url).path.rsplit("/", 1)[-1])


def locate(source, context):
    """Where `source` (an index's project page, a find-links directory, page or
    archive) offers the pinned sdist: a URL or a local path; None when it lists
    none."""
    if "://" not in source:
        path = pathlib.Path(source)
        candidate = path / SDIST if path.is_dir() else path
        return candidate if candidate.name == SDIST and candidate.is_file() else None
    if _filename(source) == SDIST:
        return source
    page = source
    if page.startswith("file:"):
        local = pathlib.Path(urllib.request.url2pathname(urllib.parse.urlsplit(page).path))
        if local.is_dir():  # a directory index serves its index.html, as pip reads it
            page = (local / "index.html").as_uri()
    with _open(page, context, timeout=120) as resp:
        links = _Links()
        links.feed(resp.read().decode("utf-8", "replace"))
    for href in links.hrefs:
        if _filename(href) == SDIST:
            return urllib.parse.urljoin(page, href)
    return None


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as fh:
        for block in iter(lambda: fh.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _copy_verified(where, cache, context):
    """Copy the sdist at `where` (URL or path) into the cache if its hash is the pinned one."""
    with tempfile.NamedTemporaryFile(dir=cache, delete=False, suffix=".part") as tmp:
        try:
            if isinstance(where, pathlib.Path):
                with open(where, "rb") as src:
                    shutil.copyfileobj(src, tmp)
            else:
                with _open(where, context, timeout=600) as resp:
                    shutil.copyfileobj(resp, tmp)
            tmp.close()
            if sha256_of(tmp.name) != SCIPY_SHA256:
                raise FetchError(f"{where} does not have the pinned sha256 {SCIPY_SHA256}")
            os.replace(tmp.name, cache / SDIST)
        finally:
            if os.path.exists(tmp.name):
                os.unlink(tmp.name)


def download(cache):
    """The pinned sdist in the cache, from the first of pip's sources that has it."""
    archive = cache / SDIST
    if archive.exists() and sha256_of(archive) == SCIPY_SHA256:
        return archive
    config = pip_config()
    cert = config.get("cert")  # pip's CA bundle: a file, or a directory of certificates
    context = ssl.create_default_context(
        cafile=cert if cert and os.path.isfile(cert) else None,
        capath=cert if cert and os.path.isdir(cert) else None)
    tried = []
    for source in sources(config):
        try:
            where = locate(source, context)
            if where is None:
                tried.append(f"{source} (no {SDIST})")
                continue
            _copy_verified(where, cache, context)
            return archive
        except (OSError, ValueError, FetchError) as exc:
            tried.append(f"{source} ({exc})")
    raise FetchError(f"no package source pip uses offers {SDIST}: tried "
                     + ("; ".join(tried) or "none (pip is configured with no index)"))


def extract(archive, dest):
    """Extract xsf's include tree and licences only, refusing links and paths that leave them."""
    staging = pathlib.Path(tempfile.mkdtemp(dir=dest.parent))
    try:
        with tarfile.open(archive, "r:gz") as tar:
            licences = {XSF_PREFIX + name for name in XSF_LICENCES}
            members = [m for m in tar.getmembers()
                       if (m.name.startswith(XSF_PREFIX + "include/") or m.name in licences)
                       and (m.isfile() or m.isdir())]
            missing = licences - {m.name for m in members}
            if missing:
                raise FetchError(f"{SDIST} holds no {', '.join(sorted(missing))}")
            tar.extractall(staging, members=members, filter="data")
        shutil.rmtree(dest, ignore_errors=True)
        os.replace(staging / XSF_PREFIX, dest)
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def fetch(cache):
    """The cached xsf folder (``include/`` and the licences), fetched when missing."""
    cache.mkdir(parents=True, exist_ok=True)
    xsf = cache / f"xsf-{SCIPY_VERSION}"
    stamp = xsf / "sha256"
    if (stamp.exists() and stamp.read_text().strip() == SCIPY_SHA256
            and all((xsf / name).exists() for name in XSF_LICENCES)):
        return xsf
    extract(download(cache), xsf)
    stamp.write_text(SCIPY_SHA256 + "\n")
    return xsf


def default_cache():
    return pathlib.Path(
        os.environ.get("XDG_CACHE_HOME") or pathlib.Path.home() / ".cache"
    ) / "near_interface"


def fetch_or_exit(cache):
    """`fetch`, or exit with one line that says what failed and how to build offline."""
    try:
        return fetch(cache.resolve())
    except (FetchError, OSError) as exc:
        sys.exit(f"fetch_xsf: cannot get the xsf headers of SciPy {SCIPY_VERSION}: {exc}; "
                 f"{OFFLINE_HINT}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cache", type=pathlib.Path, default=default_cache())
    print(fetch_or_exit(parser.parse_args().cache) / "include")


if __name__ == "__main__":
    main()
