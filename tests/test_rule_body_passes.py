"""The passes that normalise a rule's cloned body and heads before registration."""

from __future__ import annotations

import pytest
from compiler_fixtures import build_world_with_refs

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.ast_clone import clone_expression
from korvo_duckdb.compiler.datalog_catalog_sync import (
    clean_query_concept_references,
    clear_traversed_targets_only,
    hoist_consequence_lookups,
    unify_rule_primitives,
)
from korvo_duckdb.concept_helpers import EntityCreation
from korvo_duckdb.expression import (
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PropertyReference,
    PropertyReferenceCall,
)
from korvo_duckdb.property import PropertyDefinition
from korvo_duckdb.query import Query
from korvo_duckdb.std.aggregates import (
    CumsumExpression,
    RankExpression,
    SortKey,
    WindowAggExpression,
)
from korvo_duckdb.types import Integer


@pytest.fixture
def w():
    world = build_world_with_refs()
    world.x, world.y = Integer.ref("x"), Integer.ref("y")
    return world


def body(w, *filters):
    built = Query(w.model)
    built.filters = list(filters)
    return built


def traversed(w, name="t"):
    """A reference produced by a traversal from p, with a cache of its own."""
    ref = w.Company.ref(name)
    ref.relationship_path = w.p.employer
    ref._traversed_targets = {"employer": ref}
    return ref


# -- traversal bookkeeping ---------------------------------------------------------------


def test_cleaning_a_head_drops_the_traversal_of_its_target_not_its_subject(w):
    target = traversed(w)
    subject = w.p
    subject._traversed_targets = {"x": 1}
    head = PropertyReferenceCall(PropertyReference(subject, "employer", None), target)
    clean_query_concept_references(head)
    assert target.relationship_path is None and target._traversed_targets == {}
    assert subject._traversed_targets == {"x": 1}


def test_clearing_a_body_empties_caches_and_keeps_traversals(w):
    ref = traversed(w)
    clear_traversed_targets_only(
        body(w, Expression(PropertyReference(ref, "name", None), "=", "a"))
    )
    assert ref._traversed_targets == {} and ref.relationship_path is not None


def test_where_the_walk_goes(w):
    in_list, in_tuple = traversed(w, "a"), traversed(w, "b")
    in_entity, in_value = traversed(w, "c"), traversed(w, "d")
    in_negation, in_projection = traversed(w, "e"), traversed(w, "f")
    call = FunctionCallExpression("f", [[in_list], (in_tuple,)])
    definition = PropertyDefinition(PropertyReference(w.p, "age", None), in_value)
    entity = EntityCreation(w.Person, {"employer": in_entity})
    query = body(w, NegatedExpression(Expression(in_negation, "=", 1)))
    query.projections = [in_projection]
    for node in (call, definition, entity, query, None, 5):
        clean_query_concept_references(node)
    assert in_list.relationship_path is None
    untouched = (in_tuple, in_entity, in_value, in_negation, in_projection)
    assert all(ref.relationship_path is not None for ref in untouched)
    plain = w.Person.ref("plain")
    clean_query_concept_references(plain)
    assert plain.relationship_path is None and "_traversed_targets" not in vars(plain)


def test_a_clones_cache_is_the_rules_cache(w):
    ref = traversed(w)
    clone = clone_expression(ref)
    clear_traversed_targets_only(
        body(w, Expression(PropertyReference(clone, "name", None), "=", 1))
    )
    assert ref._traversed_targets == {} and clone.relationship_path is not None


# -- primitive variables ------------------------------------------------------------------


def test_no_binding_returns_the_same_list_and_body(w):
    heads = [Expression(w.p.age, ">", w.x)]
    query = body(w, Expression(w.x, ">", w.p.age), Expression(w.x, "=", w.y))
    filters = query.filters
    assert unify_rule_primitives(query, heads) is heads and query.filters is filters


@pytest.mark.parametrize(
    ("filters", "expected", "head"),
    [
        (lambda w: [Expression(w.p.age, "=", w.x)], ["(p.age = p.age)"], "p.age"),
        (lambda w: [Expression(w.x, "==", w.p.age)], ["(p.age == p.age)"], "p.age"),
        (lambda w: [PropertyReferenceCall(w.p.age, w.x)], ["p.age(p.age)"], "p.age"),
        (lambda w: [Expression(w.x, "=", 5)], ["(5 = 5)"], "5"),
        (
            lambda w: [Expression(w.x, "==", w.p.age), Expression(w.x, "==", w.q.age)],
            ["(q.age == p.age)", "(q.age == q.age)"],
            "q.age",
        ),
        (
            lambda w: [NegatedExpression(Expression(w.p.age, "=", w.x))],
            ["NOT ((p.age = p.age))"],
            "p.age",
        ),
    ],
    ids=["equality", "double-equals", "property-call", "literal", "last-wins", "under-negation"],
)
def test_bindings_stay_in_the_body_with_their_variable_replaced(w, filters, expected, head):
    query = body(w, *filters(w))
    heads = unify_rule_primitives(query, [w.x])
    assert [repr(f) for f in query.filters] == expected
    assert repr(heads[0]) == head


@pytest.mark.parametrize(
    "filters",
    [
        lambda w: [PropertyReferenceCall(w.p.employer, w.x)],
        lambda w: [PropertyReferenceCall(w.p.age, (w.x, w.y))],
        lambda w: [Expression(w.p.age, "=", w.q.age)],
        lambda w: [Expression(w.x, ">", w.p.age)],
    ],
    ids=["concept-to-concept", "tuple-target", "two-columns", "comparison"],
)
def test_forms_that_bind_nothing(w, filters):
    heads = [w.x]
    assert unify_rule_primitives(body(w, *filters(w)), heads) is heads


def test_each_occurrence_is_its_own_copy_carrying_the_traversal(w):
    bound = PropertyReference(w.p, "age", w.Person.properties["age"])
    bound.relationship_path = w.q.employer
    query = body(w, Expression(w.x, "=", bound))
    heads = unify_rule_primitives(query, [Expression(w.x, "+", w.x), w.x])
    first, second = heads[0].left, heads[0].right
    assert first is not second and first is not bound
    assert first.relationship_path is bound.relationship_path
    from_variable = traversed(w, "c")
    on_traversed = PropertyReference(from_variable, "name", None)
    heads = unify_rule_primitives(body(w, Expression(w.y, "=", on_traversed)), [w.y])
    assert heads[0].relationship_path is from_variable.relationship_path


def test_replacement_takes_one_step_and_opaque_values_are_shared(w):
    step = Expression(w.y, "+", 1)
    query = body(w, Expression(w.x, "=", step), Expression(w.p.age, "=", w.y))
    heads = unify_rule_primitives(query, [w.x])
    assert repr(heads[0]) == "(p.age + 1)"  # the bound node was rewritten earlier in the pass
    aggregate = AggregateExpression("count", w.p)
    heads = unify_rule_primitives(body(w, Expression(w.x, "=", aggregate)), [w.x, w.x])
    assert heads[0] is aggregate and heads[1] is aggregate


def test_heads_entity_creations_and_window_nodes(w):
    entity = EntityCreation(w.Person, {"age": w.x, "name": "a"})
    rank = RankExpression((SortKey(w.x, "DESC"), w.x)).per(w.x)
    window = WindowAggExpression("sum", w.x).per(w.x)
    running = CumsumExpression(w.x, [w.x]).per(w.x)
    sort_key = rank.sort_keys[0]
    query = body(w, Expression(w.p.age, "=", w.x))
    heads = unify_rule_primitives(query, [entity, rank, window, running])
    assert heads[0] is entity and repr(list(entity._properties.values())) == "[p.age, 'a']"
    assert type(rank.sort_keys) is list and rank.sort_keys[0] is sort_key
    assert repr(sort_key.expr) == repr(rank.sort_keys[1]) == repr(rank.grouping[0]) == "p.age"
    assert repr(window.arg) == repr(window.grouping[0]) == "p.age"
    assert repr(running.arg) == repr(running.sort_keys[0]) == repr(running.grouping[0]) == "p.age"


def test_call_arguments_become_lists(w):
    call = FunctionCallExpression("f", (w.x, [w.x, 2]))
    unify_rule_primitives(body(w, Expression(w.p.age, "=", w.x)), [call])
    assert type(call.args) is list and repr(call.args) == "[p.age, [p.age, 2]]"


# -- lookups ------------------------------------------------------------------------------


def test_a_looked_up_head_entity_gets_body_filters(w):
    person = w.Person.lookup(name="Ann", nickname="A")
    lookups = person.lookup_fields
    head = PropertyDefinition(PropertyReference(person, "age", None), 31)
    filters: list = []
    hoist_consequence_lookups(head, filters)
    assert [repr(f) for f in filters] == [
        f"({person.alias}.name = Ann)",
        f"({person.alias}.nickname = A)",
    ]
    assert (
        filters[0].left.concept_ref is person
        and filters[0].left.prop_obj is w.Person.properties["name"]
    )
    assert filters[1].left.prop_obj is None
    assert person.lookup_fields == {} and lookups == {"name": "Ann", "nickname": "A"}
    hoist_consequence_lookups(head, filters)
    assert len(filters) == 2


def test_where_lookups_are_found(w):
    target = w.Person.lookup(name="B")
    twin = type(target)(w.Person, target.alias)
    twin.lookup_fields = target.lookup_fields
    inner_value = w.Person.lookup(name="C")
    in_tuple = w.Person.lookup(name="D")
    in_entity = w.Person.lookup(name="E")
    value_holder = w.Person.lookup(name=inner_value)
    heads = [
        PropertyReferenceCall(w.p.employer, target),
        PropertyReference(twin, "age", None),
        PropertyReferenceCall(w.p.employer, (in_tuple,)),
        EntityCreation(w.Person, {"employer": in_entity}),
        value_holder,
        None,
    ]
    filters: list = []
    for head in heads:
        hoist_consequence_lookups(head, filters)
    assert [f.right for f in filters[:2]] == ["B", "B"] and filters[2].right is inner_value
    assert len(filters) == 3
    assert in_tuple.lookup_fields and in_entity.lookup_fields and inner_value.lookup_fields
