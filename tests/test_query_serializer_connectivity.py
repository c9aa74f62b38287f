"""The refusal of concepts that nothing relates, and its exemptions."""

from __future__ import annotations

from types import SimpleNamespace

import pytest
from compiler_fixtures import build_world_with_refs
from dsl_stand_ins import member
from test_ast_roundtrip import READER_FAULTS, compile_outcome
from test_query_serializer_graph import make_graph

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.ast_serializer_query import serialize_query
from korvo_duckdb.compiler.connectivity import expression_variables
from korvo_duckdb.expression import Expression, FunctionCallExpression, RelationshipCall
from korvo_duckdb.path import PathNodeConceptReference, PathTraversal
from korvo_duckdb.query import Query
from korvo_duckdb.reasoners.graph.graph_proxies import GraphAlgorithmRelationship
from korvo_duckdb.types import Integer

TAIL = (
    " are all referenced in this query, but nothing relates them -- compiling this as-is would "
    "silently produce a Cartesian product (a comma-joined FROM with no connecting predicate). "
    "Add a where(...) condition relating them, e.g. {example}."
)
# The refusal's example is the link the model declares between two of the concepts
# (the one the query most likely forgot), else a placeholder.
PLACEHOLDER = "where(ConceptA.some_fk == ConceptB)"
# Concepts the query lists apart: the one link the world declares between them.
DECLARED_LINKS = {
    "a grouped count is correlated": "where(Order.customer(Customer))",
    "a non-concept keyword relates nothing": "where(Person.employer(Company))",
    "a cast without its walk": "where(Order.customer(Customer))",
    "values read at two solutions": "where(Order.customer(Customer))",
}


class ProblemVariableValuesExpression(Expression):
    """A decision variable's values at one solution index, as the prescriptive layer reads them."""

    def __init__(self, var, sol_index, value_ref):
        super().__init__(var, "drev_values", value_ref)
        self.sol_index = sol_index


def q(w, *projections, filters=()):
    query = Query(w.model, list(filters))
    query.projections = list(projections)
    return query


def count(arg, per=()):
    node = AggregateExpression("count", arg)
    node._per.extend(per)
    return node


def total(arg, per=(), where=()):
    node = AggregateExpression("sum", arg)
    node._per.extend(per)
    node._filters.extend(where)
    return node


def _walk(w, alias="w"):
    """A walk from p to q over knows, one to three steps; its stub concept is Customer."""
    step = SimpleNamespace(min_hops=1, max_hops=3, relation=w.knows)
    walk = PathTraversal.__new__(PathTraversal)
    walk.__dict__.update(
        concept=w.Customer, alias=alias, pattern=SimpleNamespace(args=[w.p, step, w.q])
    )
    return walk


def _cast(w, walk, alias="w_node"):
    cast = PathNodeConceptReference.__new__(PathNodeConceptReference)
    cast.__dict__.update(concept=w.Order, alias=alias, traversal=walk)
    return cast


def _navigated(w):
    """e, a company reached through a relationship, bridging p and q."""
    e = w.Company.ref("e")
    e.relationship_path = 0
    return q(w, filters=[w.p.age == e.name, w.q.age == e.name])


def _algorithm(w, **kwargs):
    return GraphAlgorithmRelationship(make_graph(w), "degree", 2, **kwargs)


def _aux_bridge(w):
    hub = w.Company.ref("hub")  # met only as a keyword argument: not a FROM entry
    return q(
        w,
        filters=[
            _algorithm(w, of=hub)(w.p, Integer.ref("d1")),
            _algorithm(w, of=hub)(w.q, Integer.ref("d2")),
        ],
    )


def _decision(w, base):
    variable = w.Order.ref("dv")
    variable.base_concept = base
    return q(w, variable, w.Person)


def _solution(w, shared: bool):
    first, second = w.Order.ref("x1"), w.Customer.ref("x2")
    index_a, index_b = Integer.ref("s"), Integer.ref("t")
    return q(
        w,
        filters=[
            ProblemVariableValuesExpression(first, index_a, Integer.ref("v1")),
            ProblemVariableValuesExpression(second, index_a if shared else index_b, 2),
        ],
    )


CASES = [
    # (case, query builder, None when it passes, else the names of the message)
    ("one concept", lambda w: q(w, w.p.name, w.p.age), None),
    ("two unrelated concepts", lambda w: q(w, w.p.name, w.o.amount), "Person, Order"),
    ("related by a foreign key", lambda w: q(w, w.o.amount, w.c, filters=[w.o.customer == w.c]), None),
    ("cross_join", lambda w: q(w, w.p.name, w.o.amount).cross_join(), None),
    ("a literal False filter", lambda w: q(w, w.p.name, w.o.amount, filters=[False]), None),
    ("a 0 filter is no False", lambda w: q(w, w.p.name, w.o.amount, filters=[0]), "Person, Order"),
    ("a false-valued expression is no False", lambda w: q(w, w.p.name, w.o.amount, filters=[Expression(1, "==", 2)]), "Person, Order"),
    ("presence-only filter", lambda w: q(w, w.p.name, filters=[w.o]), None),
    ("presence filter referenced again", lambda w: q(w, w.p.name, filters=[w.o, w.o.amount > 1]), "Order, Person"),
    ("presence filter also projected", lambda w: q(w, w.p.name, w.o.amount, filters=[w.o]), "Order, Person"),
    ("presence filter projected itself", lambda w: q(w, w.p.name, w.o, filters=[w.o]), "Order, Person"),
    ("only an ungrouped aggregate reads the other", lambda w: q(w, w.p.name, count(w.o)), None),
    ("two ungrouped counts", lambda w: q(w, count(w.p), count(w.o)), None),
    ("a grouped count is correlated", lambda w: q(w, w.p.name, count(w.o, [w.c])), "Person, Order, Customer"),
    # An aggregate's argument relates nothing: what it multiplies must be related elsewhere.
    ("a product inside a grouped aggregate", lambda w: q(w, w.c, total(w.o.amount * w.p.age, [w.c]), filters=[w.o.customer == w.c]), "Order, Customer, Person"),
    ("a product inside an aggregate in a filter", lambda w: q(w, w.c, filters=[w.o.customer == w.c, total(w.o.amount * w.p.age, [w.c]) > 1]), "Order, Customer, Person"),
    ("a product inside an ungrouped total", lambda w: q(w, total(w.o.amount * w.p.age)), "Order, Person"),
    ("a product its own where relates", lambda w: q(w, w.c, total(w.o.amount * w.p.age, [w.c], [w.p.age == w.o.amount]), filters=[w.o.customer == w.c]), None),
    # A projection is a value over the rows the filters relate, aggregate or not.
    ("a product of two concepts' values projected", lambda w: q(w, w.o.amount * w.p.age), "Order, Person"),
    ("a projected product the where relates", lambda w: q(w, w.o.amount * w.p.age, filters=[w.p.age == w.o.amount]), None),
    ("a product the query's where relates", lambda w: q(w, total(w.o.amount * w.p.age), filters=[w.p.age == w.o.amount]), None),
    # two variables of one concept: named as such, not as one concept name
    ("two aliases of one concept", lambda w: q(w, w.p.name, w.q.name), "drev: two variables made by Person.ref() are both referenced"),
    ("a concept beside its own variable", lambda w: q(w, w.Person.name, w.p.age), "drev: Person used directly and a variable made by Person.ref() are both"),
    ("three concepts, two related", lambda w: q(w, w.o.amount, w.c, w.p.name, filters=[w.o.customer == w.c]), "Order, Customer, Person"),
    ("a navigated reference bridges others", _navigated, None),
    ("a keyword-argument concept in the list", lambda w: q(w, w.Company, filters=[_algorithm(w, of=w.Company)(w.p, 1)]), None),
    ("a keyword-argument concept as a bridge", _aux_bridge, None),
    ("a non-concept keyword relates nothing", lambda w: q(w, w.Company.name, filters=[_algorithm(w, of=0.5)(w.p, 1)]), "Person, Company"),
    ("a path walk's ends are exempt", lambda w: q(w, w.q.name, _walk(w)), None),
    ("a cast without its walk", lambda w: q(w, _walk(w), _cast(w, None).amount), "Customer, Order, Person"),
    ("a decision variable and its base concept", lambda w: _decision(w, w.Person), None),
    ("a decision variable over an unlisted concept", lambda w: _decision(w, w.Company), "Order, Person"),
    ("values read at one solution", lambda w: _solution(w, shared=True), None),
    ("values read at two solutions", lambda w: _solution(w, shared=False), "Order, Customer"),
]  # fmt: skip


def _cast_case(w):
    walk = _walk(w)
    return q(w, walk, _cast(w, walk).amount, filters=[walk])


CASES.append(("where(p).select(p, SKU(p.nodes).amount)", _cast_case, None))


@pytest.mark.parametrize(
    ("build", "names", "example"),
    [(*c[1:], DECLARED_LINKS.get(c[0], PLACEHOLDER)) for c in CASES],
    ids=[c[0] for c in CASES],
)
def test_connectivity(engine, build, names, example):
    query = build(build_world_with_refs())
    filters, projections = list(query.filters), list(query.projections)
    if names is None:
        text = serialize_query(query)
        assert not any(f in compile_outcome(engine, text) for f in READER_FAULTS)
        return
    with pytest.raises(ValueError) as refused:
        serialize_query(query)
    if names.startswith("drev: "):
        assert str(refused.value).startswith(names)
        assert "Two uses of one concept are two variables" in str(refused.value)
    else:
        assert str(refused.value) == "drev: " + names + TAIL.format(example=example)
    assert all(a is b for a, b in zip(query.filters, filters, strict=True))
    assert all(a is b for a, b in zip(query.projections, projections, strict=True))


def test_answers_of_a_related_query_and_a_cross_join(model):
    from loader_world import people_with_rows

    found = people_with_rows(model)
    P, C = found.Person, found.Company
    model.con.execute("UPDATE person SET employer_id = CASE id WHEN 1 THEN 'A' WHEN 2 THEN 'B' END")

    def rows(query):
        text = serialize_query(query)
        return sorted(model.con.execute(f'SELECT * FROM "drev_query_{text}"').fetchall(), key=str)

    joined = model.where(P.employer == C).select(P.name, C.name)
    assert rows(joined) == sorted(
        model.con.execute(
            "SELECT p.name, c.name FROM person p JOIN company c ON p.employer_id = c.code"
        ).fetchall(),
        key=str,
    )
    with pytest.raises(ValueError, match="nothing relates them"):
        serialize_query(model.select(P.name, C.name))
    product = model.select(P.name, C.name).cross_join()
    assert rows(product) == sorted(
        model.con.execute("SELECT p.name, c.name FROM person p, company c").fetchall(), key=str
    )


# -- the walkers -------------------------------------------------------------------------


def test_links_visit_each_node_once_and_skip_list_literals():
    w = build_world_with_refs()
    assert expression_variables(None).traversals == ()
    walk = _walk(w)
    one, two = _cast(w, walk), _cast(w, walk, "w_node2")
    shared = one.amount
    expression = Expression(Expression(shared, "+", shared), "+", two.amount)
    assert expression_variables(expression).traversals == (walk, walk)
    listed = FunctionCallExpression("isin", [[one.amount], w.p.age])
    assert expression_variables(listed).traversals == ()
    # A path walk is found under an aggregate's argument too.
    assert expression_variables(count(one)).traversals == (walk,)

    nested = _algorithm(w, of=w.Company, n=3)
    outer = RelationshipCall(_algorithm(w), (nested(w.p, 1), w.q))
    assert expression_variables(outer).kwarg_concepts == (w.Company,)
    assert expression_variables(count(nested(w.p, 1))).kwarg_concepts == ()

    index = Integer.ref("s")
    values = ProblemVariableValuesExpression(w.o, index, 1)
    found = [
        expression_variables(e).values
        for e in (FunctionCallExpression("f", [values]), values > 1, count(values))
    ]
    assert found == [((index, w.o),), ((index, w.o),), ()]
    # A concept's fields hold its properties under their own names: never members.
    w.Customer.left = member(target_type=Integer)
    w.Customer.traversal = member(target_type=Integer)
    around_concept = expression_variables(Expression(w.Customer, "=", 1))
    assert (around_concept.traversals, around_concept.kwarg_concepts) == ((), ())
    # A node met first through a path-only member is still searched for the rest.
    under_arg = Expression(count(values), "+", values)
    assert expression_variables(under_arg).values == ((index, w.o),)
    # ...and one met first where only variables are gathered (an aggregate's
    # filters), then as an operand.
    under_filter = Expression(count(w.p).where(values > 1), "+", values)
    assert expression_variables(under_filter).values == ((index, w.o),)
    assert expression_variables(count(w.p).where(values > 1)).values == ()


def test_a_value_pairing_unrelated_concepts_is_refused_and_the_linked_one_answered(model):
    import korvo_duckdb as kd
    from korvo_duckdb.types import Float

    m = model
    Item = m.Concept("Item", identify_by={"id": Integer})
    Item.value = m.Property(f"{Item} has {Float:value}")
    Box = m.Concept("Box", identify_by={"id": Integer})
    Use = m.Concept("Use", identify_by={"id": Integer})
    Use.size = m.Property(f"{Use} has {Float:size}")
    Use.item = m.Relationship(f"{Use} of {Item}")
    Use.box = m.Relationship(f"{Use} in {Box}")
    m.define(*(Item.new(id=i, value=float(i)) for i in (1, 2)), Box.new(id=1), Box.new(id=2))
    m.define(*(Use.new(id=i, size=float(i)) for i in (1, 2, 3)))
    for use, item, box in ((1, 1, 1), (2, 2, 2), (3, 1, 2)):
        m.define(Use.item(Use.lookup(id=use), Item.lookup(id=item)))
        m.define(Use.box(Use.lookup(id=use), Box.lookup(id=box)))
    use, item, box = Use.ref(), Item.ref(), Box.ref()
    load = kd.sum(use.size * item.value).per(box)
    forgotten = [
        m.where(use.box(box)).select(box.id, load),
        m.where(use.box(box), load > 1).select(box.id),
        m.where(use.box(box)).select(box.id, load.where(item.value > 0)),
        m.select(kd.sum(use.size * item.value)),
        m.where(use.box(box)).select(box.id, use.size * item.value),
    ]
    for query in forgotten:
        with pytest.raises(
            ValueError, match=r"Use, .*Item.* nothing relates them.*where\(Use\.item\(Item\)\)"
        ):
            query.to_df()
    by_hand = model.con.execute(
        "SELECT b.id, sum(u.size * i.value) FROM use u "
        "JOIN rel_use_box_box ub ON ub.source_id = u.id JOIN box b ON b.id = ub.target_id "
        "JOIN rel_use_item_item ui ON ui.source_id = u.id JOIN item i ON i.id = ui.target_id "
        "GROUP BY b.id ORDER BY b.id"
    ).fetchall()
    assert by_hand == [(1, 1.0), (2, 7.0)]
    for linked in (
        m.where(use.box(box), use.item(item)).select(box.id, load),
        m.where(use.box(box)).select(box.id, load.where(use.item(item))),
    ):
        answer = linked.to_df().sort_values(by=linked.to_df().columns[0])
        assert [tuple(r) for r in answer.itertuples(index=False)] == by_hand
