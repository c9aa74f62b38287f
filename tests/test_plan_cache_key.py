"""Plan-cache keys with canonical aliases, and canonical traversal variables."""

from __future__ import annotations

import pytest

from korvo_duckdb import Integer, String
from korvo_duckdb.compiler.alias_canon import _walk, canonical_plan_cache_key
from korvo_duckdb.compiler.ast_serializer_query import serialize_query
from korvo_duckdb.compiler.traversal_canon import canonicalize_traversal_vars
from korvo_duckdb.path import PathPattern, PathTraversal, RpqPathResult, _claim_traversal_var
from korvo_duckdb.union_query import UnionQuery


@pytest.fixture
def person(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    return person


def test_generated_aliases_are_numbered_in_walk_order_and_user_aliases_stay(model, person):
    a, p, b = person.ref(), person.ref("p"), person.ref()
    query = model.where(a.age > 1, p.age > 2, b.age > 3, a.age < 9).select(b.name).cross_join()
    key = canonical_plan_cache_key(query, serialize_query)
    # The walk meets the filters first (a, then p, then b), then the projections.
    assert "[1,age,__drevck0][5,,1]" in key and "[1,name,__drevck1]" in key
    assert "[1,age,p]" in key and a.alias not in key and b.alias not in key
    assert key.count("__drevck1") == 3


def test_a_text_shared_by_a_generated_and_a_user_alias_is_not_renamed(model, person):
    generated = person.ref()
    same = person.ref(str(generated.alias))
    query = model.where(generated.age > same.age).select(generated.name)
    assert canonical_plan_cache_key(query, serialize_query) == "r " + serialize_query(query)


def test_unions_without_text_alias_or_standalone_text_keep_their_alias(model, person, monkeypatch):
    p = person.ref("p")
    union = UnionQuery([model.where(p.age > 1).select(p.name)])
    union.alias = None
    query = model.select(union[0])
    assert canonical_plan_cache_key(query, serialize_query) == "c " + serialize_query(query)

    union.alias = "union_9"

    def refusing_union_alone(target):
        if target is union:
            raise ValueError("drev: refused")
        return serialize_query(target)

    key = canonical_plan_cache_key(query, refusing_union_alone)
    assert key == "c " + serialize_query(query)
    assert union.alias == "union_9"


def test_walk_ends_on_cycles_and_collects_skipped_traversals(model, person):
    p = person.ref("p")
    query = model.where(p.age > 1).select(p.name)
    query.loop = query  # a cycle through the query itself
    walk = PathTraversal(person, "w", PathPattern(model, ()))
    p.pattern = walk  # reachable only through a skipped attribute
    refs, unions, traversals = [], [], []
    _walk(query, set(), refs, unions, traversals)
    assert refs == [p] and unions == [] and traversals == [walk]


# ----------------------------------------------------------------------
# Traversal variables
# ----------------------------------------------------------------------


def _walks(model, person, *names):
    pattern = PathPattern(model, ())
    return [PathTraversal(person, name, pattern) for name in names]


def test_duplicated_traversal_names_get_the_lowest_free_name_of_their_kind(model, person):
    first, second, third = _walks(model, person, "path_var_q0", "path_var_q0", "path_var_q5")
    rpq = RpqPathResult(person, "path_var_q5", model.where())
    query = model.select(first.alias("a"), second.alias("b"), third.alias("c"), rpq.alias("d"))
    model._traversal_var_gen = {"path_var": 3}
    canonicalize_traversal_vars(query)
    names = [w._var_name for w in (first, second, third, rpq)]
    assert names == ["path_var_q0", "path_var_q1", "path_var_q5", "rpq_var_q0"]
    assert str(second.__dict__["alias"]) == "path_var_q1_tbl"
    assert second.concept is model._concepts["path_var_q1_tbl"]
    assert model._traversal_var_gen == {}
    # Canonical names are kept: a second run changes nothing.
    canonicalize_traversal_vars(query)
    assert [w._var_name for w in (first, second, third, rpq)] == names


def test_a_name_blocked_by_a_users_concept_is_skipped(model, person):
    model.Concept("path_var_q1_tbl", identify_by={"id": Integer})
    first, second = _walks(model, person, "path_var_q0", "path_var_q0")
    canonicalize_traversal_vars(model.select(first.alias("a"), second.alias("b")))
    assert second._var_name == "path_var_q2"


def test_a_query_without_traversals_leaves_the_generator(model, person):
    model._traversal_var_gen = {"path_var": 4}
    p = person.ref()
    canonicalize_traversal_vars(model.select(p.name))
    assert model._traversal_var_gen == {"path_var": 4}


def test_rebuilds_reuse_provisional_names_and_stubs(model, person):
    def build():
        name, _stub = _claim_traversal_var(model, "path_var", PathTraversal._stub_props)
        (walk,) = _walks(model, person, name)
        union = UnionQuery([model.select(walk.alias("w"))])
        return model.select(union[0])

    canonicalize_traversal_vars(build())
    concepts = set(model._concepts)
    canonicalize_traversal_vars(build())
    assert set(model._concepts) == concepts


# ----------------------------------------------------------------------
# The structural key of the running roads
# ----------------------------------------------------------------------


def test_structural_keys_agree_for_rebuilds_and_differ_for_any_change(model, person):
    from korvo_duckdb.compiler.alias_canon import plan_cache_key

    def key(query):
        return plan_cache_key(query, serialize_query)

    base = key(model.where(person.age > 30).select(person.name))
    assert isinstance(base, tuple)
    assert base == key(model.where(person.age > 30).select(person.name))
    a = person.ref()
    b = person.ref()
    one_variable = key(model.where(a.age > 1, a.age < 9).select(a.name))
    two_variables = key(model.where(a.age > 1, b.age < 9).select(a.name).cross_join())
    variants = [
        model.where(person.age > 31).select(person.name),
        model.where(person.age > 30.0).select(person.name),
        model.where(person.age > "30").select(person.name),
        model.where(person.age > True).select(person.name),
        model.where(person.age > 0.0).select(person.name),
        model.where(person.age > -0.0).select(person.name),
        model.where(person.name == "person").select(person.name),
        model.where(person.name == "Query").select(person.name),
        model.where(person.age >= 30).select(person.name),
        model.where(person.age > 30).select(person.age),
        model.where(person.age > 30).select(person.name.alias("who")),
        model.where(person.age > 30).select(person.name, person.age),
        model.where(person.age > 30, person.age < 99).select(person.name),
        model.where(person.age > 30).select(person.name).cross_join(),
    ]
    keys = [key(query) for query in variants]
    assert len(set(keys)) == len(keys) and base not in keys
    assert one_variable != two_variables


def test_a_query_changed_after_a_run_gets_its_own_answer(model, person):
    model.define(*(person.new(id=i, name=n, age=a) for i, n, a in ((1, "Ada", 36), (2, "Bo", 20))))
    query = model.where(person.age > 30).select(person.name)
    assert query.to_df()["name"].tolist() == ["Ada"]
    query.filters[0].right = 10
    assert sorted(query.to_df()["name"]) == ["Ada", "Bo"]
    person.nick = model.Property(f"{person} has {String:nick}")
    model.define(person.new(id=3, name="Cy", age=50, nick="c"))
    assert sorted(model.where(person.age > 30).select(person.name).to_df()["name"]) == ["Ada", "Cy"]
