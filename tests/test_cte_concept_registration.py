"""Compiler-made concepts backed by a query's CTE are registered one by one."""

from __future__ import annotations

import warnings
from types import SimpleNamespace

import pytest
from engine_catalog import engine_catalog

from korvo_duckdb.compiler import catalog_sync
from korvo_duckdb.compiler.catalog_sync import (
    catalog_is_current,
    register_cte_concept,
    sync_catalog_to_cpp,
)


def cte(name="Branch"):
    return SimpleNamespace(_concept_name=name, table_name=f"{name.lower()}_cte")


def column(name):
    return SimpleNamespace(column_name=name)


@pytest.fixture
def clean(model):
    sync_catalog_to_cpp(model)
    return model


def test_registers_the_concept_and_its_columns_leaving_the_model_in_sync(clean):
    epoch = catalog_sync._SYNC_EPOCH.value
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        register_cte_concept(clean, cte(), {"id": column("col_0"), "score": column("col_1")})
    catalog = engine_catalog(clean.con)
    assert ("Branch", "branch_cte", "id", "", True) in catalog["concepts"]
    assert {("Branch", "id", "col_0"), ("Branch", "score", "col_1")} <= catalog["properties"]
    assert catalog_sync._SYNC_EPOCH.value == epoch
    assert clean._schema_dirty is False and catalog_is_current(clean)


def test_without_properties_only_the_concept_and_its_mark(clean):
    register_cte_concept(clean, cte(), {})
    catalog = engine_catalog(clean.con)
    assert ("Branch", "branch_cte", "id", "", True) in catalog["concepts"]
    assert not any(entry[0] == "Branch" for entry in catalog["properties"])


def test_a_refusal_keeps_what_registered_and_puts_the_model_out_of_sync(clean):
    properties = {"first": column("c0"), "broken": column(None), "last": column("c2")}
    with pytest.warns(RuntimeWarning, match=r"^drev: could not register 'Branch'"):
        register_cte_concept(clean, cte(), properties)
    catalog = engine_catalog(clean.con)
    assert ("Branch", "first", "c0") in catalog["properties"]
    assert ("Branch", "last", "c2") not in catalog["properties"]
    # Even a caller restoring the dirty flag cannot hide the missing concept.
    assert clean._schema_dirty is True
    clean._schema_dirty = False
    assert not catalog_is_current(clean)


def test_a_model_without_a_connection_warns_and_returns(clean):
    with pytest.warns(RuntimeWarning, match="^drev: "):
        register_cte_concept(SimpleNamespace(con=None), cte(), {})
