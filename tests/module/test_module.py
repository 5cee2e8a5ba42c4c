"""The compiled module as the host sees it: documentation, attributes, exports."""

import ast
import pathlib
import shutil
import subprocess
import sys

import pytest
from support.children import skip_under_asan

import near_interface
from near_interface import _fast, _near_interface_accel as accel

MODULE_DOC = (
    "orvane#680 U2 and #899 item 1: the C++ twins of _near_interface.six_point and "
    "_near_interface.six_columns. Optional; _near_interface falls back to the numpy walks "
    "without it."
)


def test_runs_on_cpython_313():
    assert sys.version_info[:2] == (3, 13)
    assert accel.__name__ == "near_interface._near_interface_accel"


def test_documentation_and_feature_attributes():
    assert accel.__doc__ == MODULE_DOC
    assert accel.near_interface_680 is True
    assert accel.near_interface_columns_899 is True


def test_public_names_are_the_documented_ones():
    public = {name for name in vars(accel) if not name.startswith("_")}
    documented = {"near_interface_680", "near_interface_columns_899"}
    functions = {"near_interface_six_batch", "near_interface_six_columns"}
    assert documented <= public <= documented | functions


@pytest.mark.parametrize("module", [accel, _fast], ids=lambda m: m.__name__)
def test_the_type_stubs_name_every_public_name(module):
    # beside the package's Python files (an editable install builds the module elsewhere)
    stub = ast.parse((pathlib.Path(near_interface.__file__).parent
                      / (module.__name__.rsplit(".", 1)[-1] + ".pyi")).read_text())
    typed = {node.name for node in stub.body if isinstance(node, ast.FunctionDef)}
    typed |= {node.target.id for node in stub.body if isinstance(node, ast.AnnAssign)}
    assert typed == {name for name in vars(module) if not name.startswith("_")}


needs_nm = pytest.mark.skipif(shutil.which("nm") is None, reason="needs binutils' nm")


def dynamic_symbols(which, module=accel):
    """(type, name) of a module's dynamic symbols, `which` being an nm option."""
    out = subprocess.run(["nm", "-D", which, module.__file__],
                         capture_output=True, text=True, check=True).stdout
    return [(line.split()[-2], line.split()[-1].split("@")[0]) for line in out.splitlines()]


@needs_nm
@pytest.mark.parametrize("module", [accel, _fast], ids=lambda m: m.__name__)
def test_only_the_init_entry_is_exported(module):
    functions = [name for kind, name in dynamic_symbols("--defined-only", module)
                 if kind in "TtWi"]
    assert functions == [f"PyInit_{module.__name__.rsplit('.', 1)[1]}"]


@needs_nm
@skip_under_asan("-O1 does not vectorise the member sums")
def test_member_sums_call_the_four_wide_vector_math():
    # The compiler falls back to scalar calls without a word when it cannot
    # vectorise the member sums; the imports of libmvec's AVX2 variants show it did.
    imported = {name for _, name in dynamic_symbols("--undefined-only")}
    assert {"_ZGVdN4v_exp", "_ZGVdN4v_cos", "_ZGVdN4v_sin"} <= imported
