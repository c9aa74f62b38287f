"""Variables a question does not select, linked through keys, answer as joins.

A variable the answer does not read is only required to exist; where each such
variable is picked by its key from a value the question already has, the
engine joins it instead of testing a correlated EXISTS over a product. These
questions are answered against hand-written SQL over the same rows, and their
SQL holds no EXISTS and no CROSS JOIN.

The rows are chosen to catch a join that multiplies or drops rows: part 1 has
two offers and three sales, part 3 has offers and no sale, sale 6 has no part,
sale 7 no seller; order 12 is placed on an early date, line 25 has no order.
"""

from __future__ import annotations

import pandas as pd
import pytest

import korvo_duckdb as kd
from korvo_duckdb import Float, Integer

PARTS = [(1, 10), (2, 20), (3, 30)]
SELLERS = [1, 2]
OFFERS = [(1, 1, 5.0), (1, 2, 7.0), (2, 1, 11.0), (3, 1, 13.0), (3, 2, 17.0)]
# key, part, seller, qty
SALES = [
    (1, 1, 1, 2),
    (2, 1, 2, 3),
    (3, 1, 1, 50),
    (4, 2, 2, 4),
    (5, 2, 1, 60),
    (6, None, 1, 8),
    (7, 1, None, 9),
]
CUSTOMERS = [(1, 7), (2, 8), (3, 7)]
ORDERS = [(10, 1, 2001), (11, 2, 2005), (12, 3, 1990), (13, 1, 2010)]
LINES = [(20, 10, 1), (21, 10, 2), (22, 11, 4), (23, 12, 8), (24, 13, 16), (25, None, 32)]


def _given(**fields) -> dict:
    """The fields that have a value: a missing one is left unset, not set to null."""
    return {name: value for name, value in fields.items() if value is not None}


@pytest.fixture
def star(model):
    m = model
    Part = m.Concept("Part", identify_by={"key": Integer})
    Part.size = m.Property(f"{Part} has {Integer:size}")
    Seller = m.Concept("Seller", identify_by={"key": Integer})
    Offer = m.Concept("Offer", identify_by={"part": Part, "seller": Seller})
    Offer.cost = m.Property(f"{Offer} costs {Float:cost}")
    Sale = m.Concept("Sale", identify_by={"key": Integer})
    Sale.part = m.Property(f"{Sale} of {Part:part}")
    Sale.seller = m.Property(f"{Sale} by {Seller:seller}")
    Sale.qty = m.Property(f"{Sale} has {Integer:qty}")
    Customer = m.Concept("Customer", identify_by={"key": Integer})
    Customer.nation = m.Property(f"{Customer} in {Integer:nation}")
    Order = m.Concept("Order", table_name="orders", identify_by={"key": Integer})
    Order.customer = m.Property(f"{Order} placed by {Customer:customer}")
    Order.orderdate = m.Property(f"{Order} placed on {Integer:orderdate}")
    Line = m.Concept("Line", identify_by={"key": Integer})
    Line.order = m.Property(f"{Line} of {Order:order}")
    Line.qty = m.Property(f"{Line} has {Integer:qty}")

    # One define a concept: each loads its rows in one statement.
    m.define(*(Part.new(key=key, size=size) for key, size in PARTS))
    m.define(*(Seller.new(key=key) for key in SELLERS))
    m.define(*(Offer.new(part=part, seller=seller, cost=cost) for part, seller, cost in OFFERS))
    m.define(
        *(
            Sale.new(**_given(key=key, qty=qty, part=part, seller=seller))
            for key, part, seller, qty in SALES
        )
    )
    m.define(*(Customer.new(key=key, nation=nation) for key, nation in CUSTOMERS))
    m.define(
        *(
            Order.new(key=key, customer=customer, orderdate=orderdate)
            for key, customer, orderdate in ORDERS
        )
    )
    m.define(*(Line.new(**_given(key=key, qty=qty, order=order)) for key, order, qty in LINES))

    con = m.con
    for name, columns, rows in (
        ("h_part", "key BIGINT, size BIGINT", PARTS),
        ("h_offer", "part BIGINT, seller BIGINT, cost DOUBLE", OFFERS),
        ("h_sale", "key BIGINT, part BIGINT, seller BIGINT, qty BIGINT", SALES),
        ("h_customer", "key BIGINT, nation BIGINT", CUSTOMERS),
        ("h_order", "key BIGINT, customer BIGINT, orderdate BIGINT", ORDERS),
        ("h_line", "key BIGINT, ord BIGINT, qty BIGINT", LINES),
    ):
        con.execute(f"CREATE TABLE {name} ({columns})")
        marks = ", ".join("?" for _ in columns.split(","))
        con.executemany(f"INSERT INTO {name} VALUES ({marks})", rows)
    return m, Part, Seller, Offer, Sale, Customer, Order, Line


def _sale_pair(m, Part, Seller, Offer, Sale, Customer, Order, Line):
    return m.where(Sale.part(Part), Offer.part(Part)).select(kd.sum(Offer.cost * Sale.qty))


def _two_links(m, Part, Seller, Offer, Sale, Customer, Order, Line):
    return m.where(
        Sale.part(Part), Sale.seller(Seller), Offer.part(Part), Offer.seller(Seller)
    ).select(Sale.key, Offer.cost)


def _link_and_equal_column(m, Part, Seller, Offer, Sale, Customer, Order, Line):
    return m.where(Sale.part(Part), Offer.part(Part), Sale.seller == Offer.seller).select(
        kd.sum(Offer.cost * Sale.qty)
    )


def _negation(m, Part, Seller, Offer, Sale, Customer, Order, Line):
    S1, S2 = Sale.ref(), Sale.ref()
    return m.where(
        S1.part(Part), kd.not_(S2.part(Part), S2.seller != S1.seller, S2.qty > 45)
    ).select(kd.count(S1))


def _path_twice(m, Part, Seller, Offer, Sale, Customer, Order, Line):
    L, C = Line.ref(), Customer.ref()
    return m.where(L.order.customer(C), L.order.orderdate >= 2000).select(C.nation, kd.sum(L.qty))


def _filter_on_link(m, Part, Seller, Offer, Sale, Customer, Order, Line):
    return m.where(Sale.part(Part), Part.size > 15).select(Sale.key, Sale.qty)


def _count_per_selected(m, Part, Seller, Offer, Sale, Customer, Order, Line):
    return m.where(Offer.part(Part), Sale.part(Part)).select(Offer.cost, kd.count(Sale).per(Offer))


CASES = {
    "sale and offer of one part": (
        _sale_pair,
        "SELECT sum(o.cost * s.qty) FROM h_sale s JOIN h_offer o ON o.part = s.part",
    ),
    "two linking variables": (
        _two_links,
        "SELECT s.key, o.cost FROM h_sale s JOIN h_offer o ON o.part = s.part AND o.seller = s.seller",
    ),
    "linked part, equal sellers": (
        _link_and_equal_column,
        "SELECT sum(o.cost * s.qty) FROM h_sale s JOIN h_offer o ON o.part = s.part AND o.seller = s.seller",
    ),
    "negation naming a second variable": (
        _negation,
        "SELECT count(*) FROM h_sale s1 WHERE s1.part IS NOT NULL AND NOT EXISTS (SELECT 1 FROM h_sale s2 "
        "WHERE s2.part = s1.part AND s2.seller <> s1.seller AND s2.qty > 45)",
    ),
    "path step used twice": (
        _path_twice,
        "SELECT c.nation, sum(l.qty) FROM h_line l JOIN h_order o ON o.key = l.ord "
        "JOIN h_customer c ON c.key = o.customer WHERE o.orderdate >= 2000 GROUP BY c.nation",
    ),
    "condition on the linking variable": (
        _filter_on_link,
        "SELECT s.key, s.qty FROM h_sale s JOIN h_part p ON p.key = s.part WHERE p.size > 15",
    ),
    "count per selected variable": (
        _count_per_selected,
        "SELECT o.cost, count(*) FROM h_offer o JOIN h_sale s ON s.part = o.part GROUP BY o.part, o.seller, o.cost",
    ),
}


def _rows(rows) -> list:
    def plain(value):
        if value is None or (isinstance(value, float) and pd.isna(value)):
            return None
        return float(value)

    return sorted((tuple(plain(v) for v in row) for row in rows), key=str)


@pytest.mark.parametrize("name", CASES)
def test_unselected_links_answer_as_hand_sql_without_exists(star, name):
    build, hand = CASES[name]
    m, *concepts = star
    query = build(m, *concepts)
    got = _rows(query.to_df().itertuples(index=False))
    assert got == _rows(m.con.execute(hand).fetchall())
    sql = query.to_sql()
    assert (
        "EXISTS" not in sql.replace("NOT EXISTS", "") or name == "negation naming a second variable"
    )
    assert "CROSS JOIN" not in sql
    # the SQL text gives the same rows as the library
    assert _rows(m.con.execute(sql).fetchall()) == got


def test_path_step_used_twice_reads_the_intermediate_table_once(star):
    m, *concepts = star
    sql = _path_twice(m, *concepts).to_sql()
    assert sql.count('"orders"') == 1


def test_links_not_picked_by_a_key_stay_existential(star):
    """Two parts of the same size are not picked by one key: each sale counts once however many match."""
    m, Part, Seller, Offer, Sale, *_ = star
    P1, P2 = Part.ref(), Part.ref()
    query = m.where(Sale.part(P1), Offer.part(P2), P1.size == P2.size).select(kd.sum(Sale.qty))
    hand = (
        "SELECT sum(qty) FROM h_sale WHERE key IN (SELECT s.key FROM h_sale s JOIN h_part p1 ON p1.key = s.part "
        "JOIN h_part p2 ON p2.size = p1.size JOIN h_offer o ON o.part = p2.key)"
    )
    assert _rows(query.to_df().itertuples(index=False)) == _rows(m.con.execute(hand).fetchall())


# Persons and jobs linked through skills kept in bridge tables: person 1 and
# job 10 share two skills, so a product filtered by a join would count them twice.
KNOWS = [(1, 0), (1, 1), (2, 1), (3, 3)]
NEEDS = [(10, 0), (10, 1), (11, 1), (11, 2)]


@pytest.fixture
def skills(model):
    m = model
    Skill = m.Concept("Skill", identify_by={"key": Integer})
    Person = m.Concept("Person", identify_by={"key": Integer})
    Person.rate = m.Property(f"{Person} earns {Float:rate}")
    Person.knows = m.Relationship(f"{Person} knows {Skill}")
    Job = m.Concept("Job", identify_by={"key": Integer})
    Job.pay = m.Property(f"{Job} pays {Float:pay}")
    Job.needs = m.Relationship(f"{Job} needs {Skill}")
    m.define(*(Skill.new(key=key) for key in range(4)))
    m.define(*(Person.new(key=key, rate=rate) for key, rate in [(1, 1.0), (2, 2.0), (3, 4.0)]))
    m.define(*(Job.new(key=key, pay=pay) for key, pay in [(10, 10.0), (11, 100.0)]))
    m.define(*(Person.new(key=person, knows=Skill.new(key=skill)) for person, skill in KNOWS))
    m.define(*(Job.new(key=job, needs=Skill.new(key=skill)) for job, skill in NEEDS))
    con = m.con
    con.execute("CREATE TABLE h_knows (person BIGINT, skill BIGINT)")
    con.execute("CREATE TABLE h_needs (job BIGINT, skill BIGINT)")
    con.executemany("INSERT INTO h_knows VALUES (?, ?)", KNOWS)
    con.executemany("INSERT INTO h_needs VALUES (?, ?)", NEEDS)
    return m, Skill, Person, Job


# the (person, job) pairs that share a skill, each once
PAIRS = "SELECT DISTINCT k.person, n.job FROM h_knows k JOIN h_needs n ON n.skill = k.skill"

LINKED_CASES = {
    "sum over linked pairs": (
        lambda m, Skill, Person, Job: m.where(Person.knows(Skill), Job.needs(Skill)).select(
            kd.sum(Job.pay * Person.rate)
        ),
        f"SELECT sum(j.pay * p.rate) FROM ({PAIRS}) l JOIN person p ON p.key = l.person "
        "JOIN job j ON j.key = l.job",
    ),
    "count per job with a condition on the link": (
        lambda m, Skill, Person, Job: m.where(
            Person.knows(Skill), Job.needs(Skill), Skill.key > 0
        ).select(Job.key, kd.count(Person).per(Job)),
        "SELECT n.job, count(DISTINCT k.person) FROM h_knows k JOIN h_needs n ON n.skill = k.skill "
        "WHERE k.skill > 0 GROUP BY n.job",
    ),
}


@pytest.mark.parametrize("name", LINKED_CASES)
def test_links_through_bridges_join_distinct_pairs(skills, name):
    build, hand = LINKED_CASES[name]
    m, *concepts = skills
    query = build(m, *concepts)
    got = _rows(query.to_df().itertuples(index=False))
    assert got == _rows(m.con.execute(hand).fetchall())
    sql = query.to_sql()
    assert "EXISTS" not in sql and "CROSS JOIN" not in sql
    assert _rows(m.con.execute(sql).fetchall()) == got


def test_nested_exists_of_an_unnested_variable_become_siblings_in_where(star):
    """The part picked by each sale's key joins the FROM, and the EXISTS and
    NOT EXISTS written inside its existential test the joined row beside it.

    Sale 7 has no seller, so no other seller's sale compares unequal to it;
    part 2's sale 4 meets a large sale of another seller; sale 6 has no part.
    """
    m, Part, Seller, Offer, Sale, *_ = star
    S1, S2, S3 = Sale.ref(), Sale.ref(), Sale.ref()
    query = m.where(
        S1.part(Part),
        Part.size < 25,
        kd.exists(S2).where(S2.part(Part), S2.seller != S1.seller),
        kd.not_exists(S3).where(S3.part(Part), S3.seller != S1.seller, S3.qty > 55),
    ).select(S1.seller, kd.sum(S1.qty))
    hand = (
        "SELECT s1.seller, sum(s1.qty) FROM h_sale s1 JOIN h_part p ON p.key = s1.part WHERE p.size < 25 "
        "AND EXISTS (SELECT 1 FROM h_sale s2 WHERE s2.part = p.key AND s2.seller <> s1.seller) "
        "AND NOT EXISTS (SELECT 1 FROM h_sale s3 WHERE s3.part = p.key AND s3.seller <> s1.seller "
        "AND s3.qty > 55) GROUP BY s1.seller"
    )
    expected = _rows(m.con.execute(hand).fetchall())
    assert expected == [(1.0, 112.0), (2.0, 3.0)]  # sales 1, 3 and 5; sale 2
    assert _rows(query.to_df().itertuples(index=False)) == expected
    sql = query.to_sql()
    assert 'JOIN "part"' in sql  # joined, not quantified around the nested tests
    assert _rows(m.con.execute(sql).fetchall()) == expected
