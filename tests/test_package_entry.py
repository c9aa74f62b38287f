"""What importing the package publishes, and the second module layout."""

import subprocess
import sys

import pytest

import korvo_duckdb
from korvo_duckdb import std

FIRST_69 = (
    "Parameter Model Concept concept_union Property ForeignKey JoinTable Relationship Float "
    "Integer Int Int64 Bool data New rank_asc rank_desc Decimal String Boolean Date DateTime "
    "Number Any select where define require not_ not_sql union concat intersect except_ alias "
    "distinct strings math datetime aggregates ridero regex numbers constraints list_module "
    "struct_module json_module blob_module bitstring_module map_module union_module "
    "geometry_module enum_module system_module Catalog per Graph path Semiring TROPICAL VITERBI "
    "SPANNING least greatest log10 log2 md5 sha256 fivm_bulk_load"
).split()


def test_every_published_name_is_the_object_of_its_module():
    from korvo_duckdb import concept_union as union_module_of_concepts  # noqa: F401
    from korvo_duckdb.concept import Concept
    from korvo_duckdb.semantic_helpers import New, except_, where
    from korvo_duckdb.types import Boolean, Integer

    published = korvo_duckdb.__all__
    assert len(published) == len(set(published))
    assert all(hasattr(korvo_duckdb, name) for name in published)
    public = {name for name in vars(korvo_duckdb) if not name.startswith("_")}
    submodules = {
        name for name, value in vars(korvo_duckdb).items() if type(value).__name__ == "module"
    }
    assert public - submodules - {"annotations"} <= set(published) | {"Decimal"}
    assert korvo_duckdb.Concept is Concept
    assert (korvo_duckdb.where, korvo_duckdb.New, korvo_duckdb.except_) == (where, New, except_)
    assert korvo_duckdb.Int is korvo_duckdb.Int64 is Integer
    assert korvo_duckdb.Bool is Boolean
    assert korvo_duckdb.math is std.math and korvo_duckdb.per is std.aggregates.per
    assert korvo_duckdb._aggregates_module is std.aggregates
    assert korvo_duckdb._numbers_module is std.numbers
    assert callable(korvo_duckdb.concept_union) and callable(korvo_duckdb.path)
    assert "_name" not in vars(korvo_duckdb)
    from korvo_duckdb.compiler import datalog_semiring

    assert korvo_duckdb.Semiring is datalog_semiring.Semiring
    assert korvo_duckdb.TROPICAL is datalog_semiring.TROPICAL
    assert published.index("path") + 1 == published.index("Semiring")
    assert published[:69] == FIRST_69
    assert published[69:] == [*std.aggregates.PUBLIC_NAMES, *std.numbers.PUBLIC_NAMES]
    from korvo_duckdb.fivm import fivm_bulk_load
    from korvo_duckdb.reasoners.graph import Graph

    assert korvo_duckdb.fivm_bulk_load is fivm_bulk_load and korvo_duckdb.Graph is Graph


def test_decimal_is_the_sized_number_type():
    made = korvo_duckdb.Decimal(12, scale=2)
    assert made.sql_type == "DECIMAL(12,2)"
    with pytest.raises(TypeError):
        korvo_duckdb.Decimal(12)


def test_path_uses_the_active_model(model):
    Person = model.Concept("Person", identify_by={"id": korvo_duckdb.Integer})
    Person.knows = model.Relationship(f"{Person} knows {Person:friend}")
    pattern = korvo_duckdb.path(Person.ref("a"), Person.knows, Person.ref("b"))
    assert pattern.model is model
    with pytest.raises(TypeError):
        korvo_duckdb.path(Person, step=1)


def test_the_second_layout_offers_the_same_objects():
    import korvo_duckdb.semantics.std.math as facade_math
    import korvo_duckdb.semantics.std.re as facade_re

    import korvo_duckdb.semantics as facade

    assert facade.__all__ == [*korvo_duckdb.__all__, "inspect", "reasoners", "std"]
    assert facade.reasoners.graph.Graph is korvo_duckdb.Graph
    from korvo_duckdb.reasoners.predictive.predictive import GNN
    from korvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer

    assert facade.reasoners.predictive.GNN is GNN
    assert facade.reasoners.predictive.PropertyTransformer is PropertyTransformer
    assert not hasattr(facade.reasoners, "__all__")
    star: dict = {}
    exec("from korvo_duckdb.semantics.reasoners import *", star)
    assert {"graph", "prescriptive", "predictive"} <= set(star)
    for name in korvo_duckdb.__all__:
        assert getattr(facade, name) is getattr(korvo_duckdb, name)
    assert facade.std is not std and facade.std.math is std.math
    assert facade_math is korvo_duckdb.math
    assert facade_re is sys.modules["korvo_duckdb.std.re"]
    assert facade.std.list is sys.modules["korvo_duckdb.std.list"]
    assert facade.std.__all__ == std.__all__
    # Every std submodule is reachable under this layout's path, as the same module.
    for bare in ("list", "json", "struct", "system", "union", "map", "re", "paths", "enum_module"):
        assert (
            sys.modules[f"korvo_duckdb.semantics.std.{bare}"]
            is sys.modules[f"korvo_duckdb.std.{bare}"]
        )
    assert facade.std.list_module is std.list_module and facade.std.json is std.json_module
    assert facade.inspect.schema.__name__ == "schema"


def test_the_package_alone_loads_neither_the_second_layout_nor_a_database():
    probe = (
        "import sys, korvo_duckdb; "
        "print('korvo_duckdb.semantics' in sys.modules, 'korvo_duckdb.std.re' in sys.modules); "
        "print('korvo_duckdb.reasoners.predictive' in sys.modules, "
        "'korvo_duckdb.reasoners.prescriptive' in sys.modules); "
        "ns = {}; exec('from korvo_duckdb.semantics.std import *', ns); "
        "print('list' in ns, 'list_module' in ns)"
    )
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "False", "False", "False", "False", "True"]
