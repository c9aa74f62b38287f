"""Path walks as built and written to the engine's AST text (no walk runs here)."""

from __future__ import annotations

from types import SimpleNamespace

import pytest

from korvo_duckdb.compiler.ast_serializer import serialize_node
from korvo_duckdb.compiler.ast_serializer_query import serialize_query
from korvo_duckdb.compiler.main import plan_key
from korvo_duckdb.compiler.traversal_canon import canonicalize_traversal_vars
from korvo_duckdb.expression import Expression, PropertyReference
from korvo_duckdb.path import (
    _PATH_STUB_PROPS,
    _RPQ_STUB_PROPS,
    PathNodeConceptReference,
    PathTraversal,
    _traversal_stub,
)
from korvo_duckdb.rpq import Label, RepeatPattern
from korvo_duckdb.types import Integer

REF_MESSAGE = (
    "PathTraversal.ref() does not exist because a walk is not bound that way here. "
    "all_paths() already RETURNS the traversal variable, and the endpoints are bound by "
    "passing references into model.path() rather than by p.nodes(0, x):\n"
    "    u, b = Item.lookup(), Item.lookup()\n"
    "    p = model.path(u, Item.connected_to.repeat(1, MAX_HOPS), b).all_paths()\n"
    "    model.select(u.id, b.id, p.path_id, p.length)\n"
    "For two INDEPENDENT traversals over the same pattern, call all_paths() twice -- each "
    "call gets its own variable name, so they never alias. Note that a projection over a "
    "path yields one row per NODE, so counting walks means counting DISTINCT p.path_id."
)


@pytest.fixture
def w(model):
    item = model.Concept("Item", identify_by={"id": Integer})
    item.weight = model.Property(f"{item} has {Integer:weight}")
    sku = model.Concept("SKU", identify_by={"code": Integer})
    links = model.Relationship(f"{item} connected to {item}")
    item.connected_to = links
    u, b = item.ref("u"), item.ref("b")
    return SimpleNamespace(model=model, Item=item, SKU=sku, links=links, u=u, b=b)


def walk(w, low=1, high=4):
    return w.model.path(w.u, w.links.repeat(low, high), w.b).all_paths()


# -- traversal variables and stubs -----------------------------------------------------


def test_the_first_walk_claims_q0_and_a_table_less_stub(w):
    model = w.model
    p = walk(w)
    assert p._var_name == "path_var_q0" and model._traversal_var_gen == {"path_var": 1}
    stub = model._concepts["path_var_q0_tbl"]
    assert p.concept is stub and p.alias == "path_var_q0_tbl" and p.alias.ref_obj is p
    assert list(stub.properties) == ["path_id", "step", "length", "fidx", "field_1"]
    assert stub._traversal_stub_props == _PATH_STUB_PROPS
    assert dict(stub.identify_by) == {"path_id": str}
    assert stub.get_identity_scheme() == {"path_id": str}
    tables = model.con.execute(
        "SELECT table_name FROM duckdb_tables() WHERE table_name ILIKE '%var_q%'"
    ).fetchall()
    assert tables == []
    assert repr(p) == "path_var_q0_tbl.path_id" and p.is_optional is False


def test_names_count_per_prefix_and_restart_after_a_compile(w):
    model = w.model
    first, second = walk(w), walk(w)
    result = model.rpq(1, w.links).paths()
    assert [first._var_name, second._var_name, result._var_name] == [
        "path_var_q0",
        "path_var_q1",
        "rpq_var_q0",
    ]
    assert model._traversal_var_gen == {"path_var": 2, "rpq_var": 1}
    concepts = dict(model._concepts)
    canonicalize_traversal_vars(model.select(first.path_id, second.path_id, result.src))
    assert model._traversal_var_gen == {}
    again = walk(w)
    assert again._var_name == "path_var_q0" and again.concept is concepts["path_var_q0_tbl"]
    assert dict(model._concepts) == concepts


def test_names_held_by_other_concepts_are_skipped(w):
    model = w.model
    model.Concept("path_var_q0_tbl")
    p = walk(w)
    assert p._var_name == "path_var_q1" and model._traversal_var_gen == {"path_var": 2}
    result = model.rpq(1, w.links).paths()
    rpq_stub = result.concept
    assert [(n, prop.column_name) for n, prop in rpq_stub.properties.items()] == list(
        _RPQ_STUB_PROPS
    )
    assert _traversal_stub(model, "rpq_var_q0", _PATH_STUB_PROPS) is None
    assert _traversal_stub(model, "rpq_var_q0", _RPQ_STUB_PROPS) is rpq_stub


# -- patterns and traversals -------------------------------------------------------------


def test_patterns_record_filters_and_make_independent_walks(w):
    pattern = w.model.path(w.u, w.links.repeat(1, 4), w.b)
    a, b, c = w.u.weight > 1, w.b.weight > 2, w.u.weight < 9
    assert pattern.where(a) is pattern and pattern.where(b, c) is pattern
    assert pattern._where_filters == [a, b, c]
    first, second = pattern.all_paths(), pattern.all_paths()
    assert first.pattern is second.pattern is pattern and first.model is w.model
    assert (first._var_name, second._var_name) == ("path_var_q0", "path_var_q1")


def test_ref_explains_how_walks_are_bound(w):
    for owner in (PathTraversal, walk(w)):
        with pytest.raises(AttributeError) as refused:
            owner.ref()
        assert str(refused.value) == REF_MESSAGE


def test_columns_of_a_walk(w):
    p = walk(w)
    stub = p.concept
    assert p.length is p.__dict__["length"] and p.length.prop_obj is stub.properties["length"]
    for name in ("path_id", "step", "fidx", "field_1"):
        ref = getattr(p, name)
        assert isinstance(ref, PropertyReference) and ref.concept_ref is p
        assert ref.prop_obj is stub.properties[name]


def test_a_repeat_keeps_its_relation_and_bounds(w):
    pattern = w.links.repeat(2, 2)
    assert isinstance(pattern, RepeatPattern) and pattern.relation is w.links
    assert type(pattern.pattern) is Label and pattern.pattern.relationship is w.links
    assert (pattern.min_hops, pattern.max_hops) == (2, 2)
    assert repr(pattern) == f"{w.links}.repeat(2, 2)"


def test_the_two_argument_forms_are_accepted(w):
    alone = w.model.path(w.links.repeat(1, 2)).all_paths()
    assert "[16,connected_to,1,[5,,2][5,,Item][5,,Item][5,,item][5,,item]]" in serialize_node(alone)
    through_reference = w.model.path(w.Item, w.u.connected_to.repeat(0, 3), w.b).all_paths()
    assert "[16,connected_to,0,[5,,3][5,,Item][5,,Item][5,,item][5,,b]]" in serialize_node(
        through_reference
    )
    unbounded = w.model.path(w.u, RepeatPattern(w.links, 2, None), w.b).all_paths()
    assert "[16,connected_to,2,[5,,][5,,Item]" in serialize_node(unbounded)


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (lambda w: (), "model.path takes 1 or 3 arguments, got 0"),
        (lambda w: (w.u, w.links.repeat(1)), "model.path takes 1 or 3 arguments, got 2"),
        (lambda w: (w.u, w.links.repeat(1), w.b, w.u), "model.path takes 1 or 3 arguments, got 4"),
        (lambda w: (w.links,), "model.path: its argument must be a hop-bounded relationship"),
        (lambda w: (w.u, 3, w.b), "model.path: its middle argument must be a hop-bounded"),
        (lambda w: (w.u, w.links.repeat(1), 5), "model.path: the end must be a concept"),
        (lambda w: ("u", w.links.repeat(1), w.b), "model.path: the start must be a concept"),
        (lambda w: (RepeatPattern("x", 1, 2),), "model.path walks one relationship"),
        (lambda w: (w.links.repeat(3, 1),), "model.path: hop bounds (3, 1) are not a range"),
        (lambda w: (RepeatPattern(w.links, -1, 2),), "model.path: hop bounds (-1, 2) are not"),
        (lambda w: (RepeatPattern(w.links, 1.5, 2),), "model.path: hop bounds (1.5, 2) are not"),
    ],
)
def test_other_arguments_are_refused_by_all_paths(w, arguments, message):
    pattern = w.model.path(*arguments(w))
    with pytest.raises(ValueError) as refused:
        pattern.all_paths()
    assert str(refused.value).startswith(message)
    assert "model.path" in str(refused.value)


def test_renaming_a_walk(w):
    model = w.model
    p = walk(w)
    cast = w.Item(p.nodes)
    step = p.nodes["index"]
    before = dict(p.__dict__)
    p._rebind_traversal_var("path_var_q0")
    model.Concept("path_var_q4_tbl")
    p._rebind_traversal_var("path_var_q4")
    assert p.__dict__ == before
    p._rebind_traversal_var("path_var_q1")
    assert p._var_name == "path_var_q1" and p.concept is model._concepts["path_var_q1_tbl"]
    assert p.alias == "path_var_q1_tbl" and p.alias.ref_obj is p
    assert p.length is not before["length"] and p.length.prop_obj is p.concept.properties["length"]
    assert cast.alias == "path_var_q1_node" and cast.alias.ref_obj is cast
    assert repr(cast) == "path_var_q1_node"
    assert repr(step) == "path_var_q1_tbl.step"
    assert serialize_node(step) == "[1,step,path_var_q1_tbl]"


# -- node and relationship-field accessors ----------------------------------------------


def test_accessor_texts_and_columns(w):
    p = walk(w)
    cases = [
        (p.nodes["index"], "path_var_q0_tbl.step", "step"),
        (p.nodes(2), "path_var_q0_tbl.node_id", "node_id"),
        (p.relationship_fields["index"], "path_var_q0_tbl.step", "step"),
        (p.relationship_fields["field_index"], "path_var_q0_tbl.fidx", "fidx"),
        (p.relationship_fields["field"], "path_var_q0_tbl.field_1", "field_1"),
    ]
    for accessor, text, column in cases:
        assert accessor.traversal is p
        assert repr(accessor) == text
        assert serialize_node(accessor) == f"[1,{column},path_var_q0_tbl]"
    first, sixth = p.nodes(0), p.nodes(5)
    assert serialize_node(first) == serialize_node(sixth) and (first.idx, sixth.idx) == (0, 5)
    again = p.nodes["index"]
    assert again is not cases[0][0] and repr(again) == repr(cases[0][0])
    assert isinstance(again == 0, Expression)


def test_accessor_refusals(w):
    p = walk(w)
    for container, key in ((p.nodes, 0), (p.relationship_fields, "label"), (p.nodes, "field")):
        with pytest.raises(KeyError) as refused:
            container[key]
        assert refused.value.args == (key,)
    with pytest.raises(TypeError):
        p.nodes(0, w.u)
    with pytest.raises(TypeError):
        p.nodes()
    with pytest.raises(TypeError, match="Python's `and`/`or`/`not`"):
        p.nodes[p.length]


def test_casting_a_walks_nodes(w):
    p = walk(w)
    item, sku = w.Item(p.nodes), w.SKU(p.nodes)
    assert isinstance(item, PathNodeConceptReference) and item is not sku
    assert item.alias == sku.alias == "path_var_q0_node" and repr(item) == "path_var_q0_node"
    assert w.Item(p.nodes) is item and item.concept is w.Item and item.traversal is p
    assert p._node_concept_refs == {"Item": item, "SKU": sku}
    assert item.weight.concept_ref is item


# -- what a walk adds to the query that holds it ------------------------------------------


def test_pattern_filters_join_every_query_that_holds_the_walk(w):
    model = w.model
    pattern = model.path(w.u, w.links.repeat(1, 3), w.b).where(w.u.weight > 5)
    p = pattern.all_paths()
    query = model.select(p.path_id, w.b.id)
    text = serialize_query(query)
    assert "[11,,,[2,%3E,,[1,weight,u][5,,5]]]" in text
    # The filter's variable takes its place first, as any filter's does.
    assert "[13,,,[0,u,Item][0,path_var_q0_tbl,path_var_q0_tbl[16,connected_to" in text
    assert query.filters == [] and pattern._where_filters[0] is not None
    # A second walk of the pattern adds its filters once; a nested query gets them itself.
    twice = serialize_query(model.select(p.path_id, pattern.all_paths().path_id))
    assert twice.count("[2,%3E,,[1,weight,u][5,,5]]") == 1
    # Filters added later reach the next compile, under a new plan key.
    key = plan_key(query)
    pattern.where(w.b.weight < 9)
    assert "[2,%3C,,[1,weight,b][5,,9]]" in serialize_query(query)
    assert plan_key(query) != key


def test_a_node_position_keeps_only_that_positions_rows(w):
    model = w.model
    p = walk(w)
    step_is = "[2,%3D,,[1,step,path_var_q0_tbl][5,,{}]]"
    text = serialize_query(model.select(p.path_id, p.nodes(2)))
    assert "[11,,,[2,%3D,,[1,step,path_var_q0_tbl][5,,2]]]" in text
    assert text.count(step_is.format(2)) == 1
    same = serialize_query(model.where(p.nodes(2) > 0).select(p.nodes(2)))
    assert same.count(step_is.format(2)) == 1
    every = serialize_query(model.select(p.path_id, p.nodes(None)))
    assert "[11,,,]" in every
    with pytest.raises(ValueError, match=r"p\.nodes\(0\) and at p\.nodes\(3\)"):
        serialize_query(model.select(p.nodes(0), p.nodes(3)))
    # Another walk's position is its own.
    other = walk(w)
    both = serialize_query(model.select(p.nodes(0), other.nodes(3)))
    assert step_is.format(0) in both
    assert "[2,%3D,,[1,step,path_var_q1_tbl][5,,3]]" in both


def test_walks_are_related_through_their_ends(w):
    model = w.model
    first, second = walk(w), walk(w)
    text = serialize_query(model.select(first.path_id, second.path_id))
    assert "[0,path_var_q0_tbl," in text and "[0,path_var_q1_tbl," in text
    x, y = w.Item.ref("x"), w.Item.ref("y")
    apart = model.path(x, w.links.repeat(1, 2), y).all_paths()
    with pytest.raises(ValueError, match="nothing relates them"):
        serialize_query(model.select(first.path_id, apart.path_id))
    result = model.rpq(1, w.links, end=w.b).paths()
    assert "[0,b,Item]" in serialize_query(model.select(first.path_id, result.src))
