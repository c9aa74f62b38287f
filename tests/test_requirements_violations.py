"""Requirements end to end: each form's violation SQL finds the offending rows, and checks follow the data."""

import pandas as pd
import pytest
from db_helpers import rows

from korvo_duckdb import Parameter, union
from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.expression import Expression
from korvo_duckdb.std import numbers, regex
from korvo_duckdb.std.geometry import st_area
from korvo_duckdb.types import Integer, String


@pytest.fixture
def shop(model):
    """Customers 1..3 and orders with amounts; order 12 has a negative amount."""
    Customer = model.Concept("Customer", identify_by={"id": Integer})
    Order = model.Concept("Order", identify_by={"oid": Integer})
    Customer.tier = model.Property(f"{Customer} has {String:tier}")
    Order.amount = model.Property(f"{Order} has {Integer:amount}")
    Order.cust = model.Property(f"{Order} has {Integer:cust}")
    model.define(*(Customer.new(id=i, tier=t) for i, t in ((1, "gold"), (2, "basic"), (3, None))))
    model.define(
        *(
            Order.new(oid=o, amount=a, cust=c)
            for o, a, c in ((10, 50, 1), (11, 70, 1), (12, -5, 2), (13, 20, 3))
        )
    )
    return Customer, Order


def _needs_aggregates(model, Order):
    """Skip while the engine refuses to compile aggregates."""
    probe = model.select(AggregateExpression("sum", Order.amount))
    try:
        probe.to_sql()
    except Exception as refused:  # noqa: BLE001 - the engine's refusal text decides
        if "not compiled yet" in str(refused):
            pytest.skip("the engine does not compile aggregates yet")
        raise


def _violations(model, sql):
    return model.con.execute(sql).fetchall()


def test_a_plain_requirement_finds_its_rows_and_clears_when_fixed(model, shop):
    _, Order = shop
    wrapper = model.require(Order.amount >= 0, name="non_negative")
    violation_sql = model.constraints["non_negative"]
    expected = rows(model, 'SELECT oid FROM "order" WHERE NOT (amount >= 0)')
    assert expected == [(12,)] and len(_violations(model, violation_sql)) == 1
    assert _violations(model, wrapper.req_tuple[2].to_sql()) == [(12, -5, 2)]
    with pytest.raises(ValueError, match="^Requirement 'non_negative' violated: "):
        model.select(Order.oid).to_df()
    model.con.execute('UPDATE "order" SET amount = 5 WHERE oid = 12').fetchall()
    assert _violations(model, violation_sql) == []
    assert sorted(model.select(Order.oid).to_df()["oid"]) == [10, 11, 12, 13]
    assert wrapper.req_tuple[1].op == ">="


def test_a_bare_property_requires_a_value(model, shop):
    Customer, _ = shop
    model.require(Customer.tier, name="has_tier")
    assert len(_violations(model, model.constraints["has_tier"])) == 1
    with pytest.raises(ValueError, match="has_tier"):
        model.check_requirements()


def test_an_implication_is_checked_as_a_disjunction(model, shop):
    Customer, _ = shop
    condition = Expression(Customer.tier == "gold", "implies", Customer.id == 1)
    model.require(condition, name="only_one_gold")
    model.check_requirements()
    model.con.execute("UPDATE customer SET tier = 'gold' WHERE id = 2").fetchall()
    with pytest.raises(ValueError, match="only_one_gold"):
        model.check_requirements()


def test_a_query_requirement_checks_only_the_rows_its_filters_select(model, shop):
    _, Order = shop
    query = model.where(Order.cust == 1)
    wrapper = query.require(Order.amount > 60)
    name = wrapper.req_tuple[0]
    assert name.startswith("requirement_") and query.filters == [query.filters[0]]
    violating = _violations(model, model.constraints[name])
    assert len(violating) == 1  # order 10 (50) in customer 1's orders; order 12 is not selected
    assert _violations(model, wrapper.req_tuple[2].to_sql()) == [(10, 50, 1)]
    with pytest.raises(ValueError, match=name):
        model.check_requirements()
    model.con.execute('UPDATE "order" SET amount = 61 WHERE oid = 10').fetchall()
    model.check_requirements()


def test_several_query_requirements_are_named_from_one_name(model, shop):
    _, Order = shop
    wrappers = model.where(Order.amount > 0).require(Order.cust > 0, Order.oid > 0, name="n")
    assert [w.req_tuple[0] for w in wrappers] == ["n_0", "n_1"]
    assert model.where(Order.amount > 0).require() == []
    model.check_requirements()


def test_an_aggregate_requirement_with_where_is_checked_per_group(model, shop):
    Customer, Order = shop
    _needs_aggregates(model, Order)
    total = AggregateExpression("sum", Order.amount).per(Customer)
    wrapper = model.require(total <= 100, name="budget").where(Order.cust == Customer.id)
    expected = rows(
        model,
        'SELECT cust FROM "order" GROUP BY cust HAVING sum(amount) > 100',
    )
    assert expected == [(1,)]
    assert len(_violations(model, model.constraints["budget"])) == 1
    with pytest.raises(ValueError, match="^Requirement 'budget' violated: "):
        model.check_requirements()
    model.con.execute('UPDATE "order" SET amount = 10 WHERE oid = 11').fetchall()
    model.check_requirements()
    assert wrapper.req_tuple[2].filters[0].op == "="


def test_an_aggregate_requirement_over_unjoined_concepts_is_refused_at_check(model, shop):
    Customer, Order = shop
    _needs_aggregates(model, Order)
    model.require(AggregateExpression("count", Order).per(Customer) <= 5, name="loose")
    with pytest.raises(ValueError, match=r"references multiple concepts \("):
        model.check_requirements()


def test_checks_do_not_resynchronise_the_catalog(model, shop):
    _, Order = shop
    for limit in range(10):
        model.require(Order.amount >= -100 - limit)
    model.select(Order.oid).to_df()
    assert model._schema_dirty is False


def test_pandas_agrees_with_the_violation_rows(model, shop):
    _, Order = shop
    model.require(Order.amount < 60, name="small")
    frame = pd.DataFrame(rows(model, 'SELECT oid, amount FROM "order"'), columns=["oid", "amount"])
    assert len(_violations(model, model.constraints["small"])) == int((frame.amount >= 60).sum())


def test_a_where_on_a_plain_requirement_narrows_its_check(model, shop):
    _, Order = shop
    wrapper = model.require(Order.amount >= 0, name="scoped")
    with pytest.raises(ValueError, match="scoped"):
        model.check_requirements()
    wrapper.where(Order.cust == 1)  # order 12, the negative one, belongs to customer 2
    assert _violations(model, model.constraints["scoped"]) == []
    model.check_requirements()
    model.con.execute('UPDATE "order" SET amount = -1 WHERE oid = 10').fetchall()
    with pytest.raises(ValueError, match="scoped"):
        model.check_requirements()


def test_a_checked_requirement_is_not_compiled_again_until_something_changes(
    model, shop, monkeypatch
):
    from korvo_duckdb import model_requirements

    _, Order = shop
    model.require(Order.amount >= -10, name="plain")
    model.where(Order.cust > 0).require(Order.amount >= -10, name="scoped")
    compiles: list = []
    real = model_requirements.build_violation_sql

    def counting(*args):
        compiles.append(args[1])
        return real(*args)

    monkeypatch.setattr(model_requirements, "build_violation_sql", counting)
    for _ in range(3):
        model.check_requirements()
    assert len(compiles) == 2
    Order.note = model.Property(f"{Order} has {String:note}")  # the catalog changes
    model.check_requirements()
    assert len(compiles) == 4


def test_a_set_operation_is_a_query_requirement_of_its_own_rows(model, shop):
    from korvo_duckdb.semantic_helpers import union

    _, Order = shop
    odd = union(
        model.where(Order.amount < 0).select(Order.oid),
        model.where(Order.amount > 1000).select(Order.oid),
    )
    model.require(odd, name="no_odd_amounts")
    assert _violations(model, model.constraints["no_odd_amounts"]) == [(12,)]
    with pytest.raises(ValueError, match="no_odd_amounts"):
        model.check_requirements()


def test_a_violation_says_how_many_rows_break_it_and_shows_the_first(model, shop):
    _, Order = shop
    model.define(Order.new(oid=14, amount=-1, cust=1), Order.new(oid=15, amount=-9, cust=1))
    model.define(Order.new(oid=16, amount=-2, cust=1), Order.new(oid=17, amount=-3, cust=1))
    model.require(Order.amount >= 0, name="non_negative")
    expected = rows(model, 'SELECT oid, amount, cust FROM "order" WHERE amount < 0')
    with pytest.raises(ValueError) as caught:
        model.select(Order.oid).to_df()
    message = str(caught.value)
    head, _, first = message.partition(", first ")
    assert head == f"Requirement 'non_negative' violated: {len(expected)} rows break it"
    shown = [
        tuple(int(v.split("=")[1]) for v in row.strip("()").split(", "))
        for row in first.split("), (")
    ]
    assert len(shown) == 3 and set(shown) <= set(expected)


# Requirements whose check fails on one bad row, each over Parcel: (name, condition, bad row)
_FAILING_CHECKS = [
    ("positive_area", lambda P: st_area(P.shape) > 0, "'POLYGON((0 0, 1 1'"),
    ("numeric_code", lambda P: numbers.cast(P.code, "INTEGER") > 0, "'twelve'"),
    ("anchored_code", lambda P: regex.match(P.code, P.pattern), "'('"),
]


@pytest.fixture
def parcels(model):
    """Parcels with a shape, a code and a pattern; wells beside them; a kind of parcel."""
    Parcel = model.Concept("Parcel", identify_by={"id": Integer})
    Parcel.shape = model.Property(f"{Parcel} has {String:shape}")
    Parcel.code = model.Property(f"{Parcel} has {String:code}")
    Parcel.pattern = model.Property(f"{Parcel} has {String:pattern}")
    Farm = model.Concept("Farm", extends=[Parcel])
    Well = model.Concept("Well", identify_by={"id": Integer})
    Well.parcel = model.Property(f"{Well} lies in {Parcel:parcel}")
    square = "POLYGON((0 0, 4 0, 4 4, 0 4, 0 0))"
    model.define(Parcel.new(id=1, shape=square, code="12", pattern="1."), Well.new(id=7))
    return Parcel, Farm, Well


@pytest.mark.parametrize(
    ("name", "condition", "bad"), _FAILING_CHECKS, ids=[c[0] for c in _FAILING_CHECKS]
)
def test_a_check_that_fails_refuses_by_name_only_the_questions_it_guards(
    model, parcels, name, condition, bad
):
    Parcel, Farm, Well = parcels
    model.require(condition(Parcel), name=name)
    assert model.select(Parcel.id).to_df()["id"].tolist() == [1]
    column = {"positive_area": "shape", "numeric_code": "code", "anchored_code": "pattern"}[name]
    values = {"shape": "'POLYGON((0 0, 1 0, 1 1, 0 0))'", "code": "'7'", "pattern": "'7'"}
    values[column] = bad
    model.con.execute(
        f"INSERT INTO parcel (id, shape, code, pattern) VALUES "
        f"(2, {values['shape']}, {values['code']}, {values['pattern']})"
    )
    # what the requirement says nothing about answers
    assert model.select(Well.id).to_df()["id"].tolist() == [7]
    w = Well.ref()
    assert sorted(
        union(model.select(Well.id), model.where(w.id > 0).select(w.id)).to_df()["id"]
    ) == [7]
    # what reads its concept, directly, through a link, or as a kind of it, is refused by name
    guarded = [
        model.select(Parcel.id),
        model.select(Well.id, Well.parcel.code),
        model.select(Farm.id),
        union(model.select(Well.id), model.select(Parcel.id)),
    ]
    for question in guarded:
        with pytest.raises(ValueError, match=rf"^Requirement '{name}' could not be checked"):
            question.to_df()
    model.con.execute("DELETE FROM parcel WHERE id = 2")
    assert model.select(Parcel.id).to_df()["id"].tolist() == [1]


def test_a_query_with_parameters_checks_the_requirements_as_any_query(model, shop):
    Customer, Order = shop
    model.require(Order.amount >= 0, name="no_refunds")
    asked = model.where(Order.amount > Parameter("least")).select(Order.oid)
    for question in (asked, union(asked, asked)):
        with pytest.raises(ValueError, match="^Requirement 'no_refunds' violated: 1 row"):
            question.to_df({"least": 0})
    model.con.execute('UPDATE "order" SET amount = 5 WHERE oid = 12')
    assert sorted(asked.to_df({"least": 10})["oid"]) == [10, 11, 13]
