"""pytest's fixtures and options for the suite; the helpers the test files
share live in the support package beside this file."""

import pytest

from support.accuracy import gauss_rule


@pytest.fixture
def gauss16():
    return gauss_rule(16)


def pytest_addoption(parser):
    parser.addoption("--skip-install-test", action="store_true",
                     help="skip the test that builds a wheel in isolation and installs it "
                     "into a fresh venv (minutes; needs the package index)")
