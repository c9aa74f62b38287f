"""The check a case-when chain runs on its arms, which the running code installs."""

import pytest

from korvo_duckdb import case_chain
from korvo_duckdb.case_chain import _CaseChain, install_arm_check
from korvo_duckdb.query_postprocess import _validate_case_chain_arms


@pytest.fixture
def restored_check(monkeypatch):
    """Whatever a test installs is undone after it."""
    monkeypatch.setattr(_CaseChain, "_check_arms", _CaseChain.__dict__["_check_arms"])


def test_loading_the_package_installs_the_grain_check():
    assert _CaseChain._check_arms is _validate_case_chain_arms


def test_every_new_chain_runs_the_installed_check_on_its_arms(restored_check):
    seen = []
    install_arm_check(seen.append)
    chain = _CaseChain([1, 2]) | 3
    assert seen == [[1, 2], [1, 2, 3]]
    assert chain.arms == [1, 2, 3]


def test_a_chain_cannot_be_built_before_a_check_is_installed(restored_check):
    install_arm_check(case_chain._refuse_unchecked)
    with pytest.raises(RuntimeError, match="before the library's running code installed"):
        _CaseChain([1, 2])
