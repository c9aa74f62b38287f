"""What the prepasses leave answers the user's question: rows of both roads (``to_df`` and
the SQL of ``to_sql``) against hand-written SQL over the same table."""

from __future__ import annotations

from collections import Counter

import pytest
from db_helpers import rows
from prepass_helpers import count, query_of

from korvo_duckdb import Integer, String
from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.expression import Expression
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.std.aggregates import RankExpression, SortKey, TopExpression
from korvo_duckdb.union_query import UnionQuery

PEOPLE = [
    (1, "ann", 30),
    (2, "bob", 30),
    (3, "cy", 40),
    (4, "di", 50),
    (5, "ed", 40),
    (6, "flo", 20),
]


@pytest.fixture
def people(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    model.con.executemany("INSERT INTO person VALUES (?, ?, ?)", PEOPLE)
    return model, person


def answer(query) -> Counter:
    """The rows of `query` on the fast road, after checking the compile road gives the same.

    The SQL text may keep a hidden "__" column the engine needs to see (an
    aggregate sort key); like the runner, the comparison leaves those out.
    """
    fast = Counter(query.to_df().itertuples(index=False, name=None))
    frame = query.model.con.execute(query.to_sql()).df()
    frame = frame[[column for column in frame.columns if not column.startswith("__")]]
    assert Counter(frame.itertuples(index=False, name=None)) == fast
    return fast


def expected(model, sql: str) -> Counter:
    return Counter(rows(model, sql))


def test_a_nested_query_on_the_outer_variable_narrows_it(people):
    model, person = people
    p = person.ref()
    inner = query_of(model, p.name, filters=[p.age > 25])
    outer = query_of(model, p.name, filters=[inner, p.age < 45])
    assert answer(outer) == expected(model, "SELECT name FROM person WHERE age > 25 AND age < 45")
    # nested twice, the innermost naming the same variable again
    twice = query_of(model, p.name, filters=[query_of(model, filters=[outer, p.name != "bob"])])
    assert answer(twice) == expected(
        model, "SELECT name FROM person WHERE age > 25 AND age < 45 AND name <> 'bob'"
    )


def test_a_variable_only_the_nested_queries_name_is_one_variable(people):
    model, person = people
    p, q = person.ref(), person.ref()
    same_age = query_of(model, filters=[Expression(p.age, "=", q.age), p.name < q.name])
    older = query_of(model, filters=[q.age > 25])
    outer = query_of(model, p.name, filters=[same_age, older])
    assert answer(outer) == expected(
        model,
        "SELECT p.name FROM person p JOIN person q ON p.age = q.age AND p.name < q.name "
        "WHERE q.age > 25",
    )


def test_a_shared_primitive_variable_joins_its_bindings(people):
    model, person = people
    p, q = person.ref(), person.ref()
    same = Integer.ref("same")
    query = query_of(
        model,
        same,
        p.name,
        q.name,
        filters=[Expression(p.age, "=", same), Expression(q.age, "=", same), p.name < q.name],
    )
    assert answer(query) == expected(
        model,
        "SELECT q.age, p.name, q.name FROM person p JOIN person q "
        "ON p.age = q.age AND p.name < q.name",
    )


def test_a_selected_variable_keeps_its_column_name_on_every_road(people):
    model, person = people
    p = person.ref()
    same = Integer.ref("same")
    query = model.where(Expression(p.age, "=", same)).select(same, p.name)
    with_parameter = model.where(Expression(p.age, "=", same), p.age > Parameter("low"))
    with_parameter = with_parameter.select(same, p.name)
    assert list(query.to_df().columns)[0] == "same"
    assert list(model.con.execute(query.to_sql()).df().columns)[0] == "same"
    assert list(with_parameter.to_df({"low": 0}).columns)[0] == "same"
    grouped = model.where(Expression(p.age, "=", same)).select(same, count(p))
    assert answer(grouped) == expected(model, "SELECT age, count(*) FROM person GROUP BY age")


def test_an_embedded_union_read_by_column_is_a_cte_concept(people):
    model, person = people
    p, q, r = person.ref(), person.ref(), person.ref()
    names = UnionQuery(
        [model.where(q.age > 45).select(q.name), model.where(r.age < 25).select(r.name)]
    )
    query = model.where(Expression(p.name, "=", names[0]), p.age < 60).select(p.name, p.age)
    assert answer(query) == expected(
        model, "SELECT name, age FROM person WHERE age > 45 OR age < 25"
    )


ORDERS = [(1, "a", 10), (2, "a", 20), (3, "b", 5), (4, "c", 7), (5, "c", 1), (6, "c", 2)]


@pytest.fixture
def orders(model):
    order = model.Concept("Order", identify_by={"id": Integer})
    order.customer = model.Property(f"{order} has {String:customer}")
    order.amount = model.Property(f"{order} has {Integer:amount}")
    model.con.executemany('INSERT INTO "order" VALUES (?, ?, ?)', ORDERS)
    return model, order.ref()


def test_a_per_key_threshold_only_filters_the_rows_of_one_total(orders):
    model, o = orders
    query = model.where(Expression(count(o).per(o.customer), ">", 1)).select(
        AggregateExpression("sum", o.amount)
    )
    assert answer(query) == expected(
        model,
        'SELECT sum(amount) FROM "order" WHERE customer IN '
        '(SELECT customer FROM "order" GROUP BY customer HAVING count(*) > 1)',
    )


def test_plain_projections_beside_an_aggregate_group_it(orders):
    model, o = orders
    query = model.select(o.customer, AggregateExpression("sum", o.amount))
    assert answer(query) == expected(
        model, 'SELECT customer, sum(amount) FROM "order" GROUP BY customer'
    )


def test_an_aggregate_only_in_a_top_sort_key_still_groups(orders):
    model, o = orders
    busiest = TopExpression(1, [SortKey(count(o).per(o.customer), "DESC")])
    assert answer(model.where(busiest).select(o.customer)) == expected(
        model, 'SELECT customer FROM "order" GROUP BY customer ORDER BY count(*) DESC LIMIT 1'
    )


def test_a_ranking_per_partition(orders):
    model, o = orders
    rank = RankExpression([SortKey(o.amount, "DESC")]).per(o.customer)
    assert answer(model.select(o.customer, o.amount, rank)) == expected(
        model,
        "SELECT customer, amount, rank() OVER (PARTITION BY customer ORDER BY amount DESC) "
        'FROM "order"',
    )
