"""Sphinx configuration of the documentation (built by `sphinx-build docs OUT`)."""

import importlib.metadata

project = "near_interface"
author = "the near_interface developers"
copyright = "2026-2027, the near_interface developers"
release = importlib.metadata.version("near_interface")
version = release

extensions = ["myst_parser", "sphinx.ext.autodoc", "sphinx.ext.napoleon"]
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build"]
myst_heading_anchors = 3

# numpydoc-style docstrings, read by napoleon
napoleon_google_docstring = False
napoleon_numpy_docstring = True
autodoc_member_order = "bysource"
autodoc_typehints = "none"

html_theme = "alabaster"
html_title = f"near_interface {release}"
