"""Values, literals and names refused at the DSL call that wrote them.

A literal DuckDB cannot compare with a property, a fact value its column cannot
hold, a column name the result cannot show and bounds DuckDB's range refuses
all used to pass the call and fail later inside DuckDB, sometimes on every
later statement. Each is refused where it is written, naming the call, and the
model keeps answering; what DuckDB accepts keeps working and answers as
hand-written SQL does.
"""

from __future__ import annotations

import datetime

import pytest

import korvo_duckdb as kd
from korvo_duckdb import Boolean, Date, Float, Integer, Number, String


@pytest.fixture
def staff(model):
    """Employees with one property of each value family."""
    e = model.Concept("Employee", identify_by={"id": Integer})
    e.name = model.Property(f"{e} has {String:name}")
    e.salary = model.Property(f"{e} has {Integer:salary}")
    e.rate = model.Property(f"{e} has {Float:rate}")
    e.pay = model.Property(f"{e} has {Number.size(10, 2):pay}")
    e.active = model.Property(f"{e} has {Boolean:active}")
    e.hired = model.Property(f"{e} has {Date:hired}")
    model.define(
        e.new(id=1, name="ann", salary=10, rate=1.5, pay=2.25, active=True),
        e.new(id=2, name="bob", salary=20, rate=0.5, pay=9.5, active=False),
        e.new(id=3, name="cy", salary=30, rate=2.5, pay=1.0, active=True),
    )
    model.define(e.lookup(id=1).hired(datetime.date(2020, 1, 2)))
    return model, e


def ids(frame) -> list:
    return sorted(int(v) for v in frame.iloc[:, 0])


def sql_ids(model, where: str) -> list:
    return sorted(
        r[0] for r in model.con.execute(f"SELECT id FROM employee WHERE {where}").fetchall()
    )


def assert_model_answers(model, e) -> None:
    """A refused call left nothing queued: the model answers as SQL does."""
    got = model.select(e.id, e.salary).to_df()
    want = model.con.execute("SELECT id, salary FROM employee").fetchall()
    assert sorted(map(tuple, got.astype(int).values.tolist())) == sorted(want)


# ----------------------------------------------------------------------
# Comparisons with plain literals
# ----------------------------------------------------------------------

REFUSED_COMPARISONS = [
    # (property, build, error, fragments of the message)
    ("salary", lambda p: p == "abc", ValueError, ["==:", "Employee.salary", "not a number"]),
    ("salary", lambda p: p > "", ValueError, [">:", "not a number"]),
    ("salary", lambda p: p == [1, 2], TypeError, ["==:", "a list", ".isin("]),
    ("salary", lambda p: p != {"a": 1}, TypeError, ["!=:", "a dict"]),
    ("salary", lambda p: p < datetime.date(2020, 1, 1), TypeError, ["<:", "a date"]),
    ("rate", lambda p: p >= "0x10", ValueError, [">=:", "Employee.rate", "not a number"]),
    ("rate", lambda p: p > True, TypeError, [">:", "no order"]),
    ("pay", lambda p: p == "infinity", ValueError, ["==:", "Number.size(10,2)"]),
    ("pay", lambda p: p == 2**130, ValueError, ["==:", "too large"]),
    ("name", lambda p: p == 5, TypeError, ["==:", "Employee.name", "a number, not a text"]),
    ("name", lambda p: p > 5, TypeError, [">:", "'5'"]),
    ("name", lambda p: p <= True, TypeError, ["<=:", "a Boolean"]),
    ("active", lambda p: p == "maybe", ValueError, ["==:", "not a Boolean"]),
    ("active", lambda p: p > 1.5, TypeError, [">:", "no order"]),
    ("hired", lambda p: p == 20200102, TypeError, ["==:", "Employee.hired", "not a date"]),
    ("hired", lambda p: p > "yesterday", ValueError, [">:", "not a date"]),
    ("name", lambda p: p == "a\ud800b", ValueError, ["==:", "lone surrogate"]),
]


@pytest.mark.parametrize(("prop", "build", "error", "fragments"), REFUSED_COMPARISONS)
def test_a_literal_duckdb_cannot_compare_is_refused_where_written(
    staff, prop, build, error, fragments
):
    model, e = staff
    with pytest.raises(error) as caught:
        build(getattr(e, prop))
    for fragment in fragments:
        assert fragment in str(caught.value)
    assert_model_answers(model, e)


def test_reflected_and_declared_member_comparisons_are_judged_alike(staff):
    model, e = staff
    with pytest.raises(ValueError, match=r"^>: Employee.salary"):
        "abc" < e.salary  # noqa: B015 - Python turns this into e.salary > "abc"
    with pytest.raises(TypeError, match="Employee.name"):
        e.ref().name == 5  # noqa: B015
    with pytest.raises(TypeError, match="Employee.name"):
        e.properties["name"] == 5  # noqa: B015


def test_requirement_and_rule_with_a_misfit_literal_leave_the_model_working(staff):
    model, e = staff
    with pytest.raises(ValueError, match="Employee.salary"):
        model.require(e.salary > "abc")
    with pytest.raises(TypeError, match="Employee.name"):
        model.where(e.name > 5).define(e.salary(1))
    assert_model_answers(model, e)


# Literals DuckDB reads in the column's type: they keep working and answer as
# the same comparison written in SQL.
ACCEPTED_COMPARISONS = [
    ("salary", "=", "20", "salary = '20'"),
    ("salary", ">", " 10 ", "salary > ' 10 '"),
    ("salary", ">", "1e1", "salary > '1e1'"),
    ("salary", "<", "0x14", "salary < 20"),
    ("salary", ">", 2**70, "salary > 1180591620717411303424"),
    ("salary", "<", 2**70, "salary < 1180591620717411303424"),
    ("salary", "=", True, "salary = 1"),
    ("rate", ">", "1", "rate > 1"),
    ("rate", "<", "infinity", "rate < 'infinity'::DOUBLE"),
    ("pay", ">=", "2.25", "pay >= 2.25"),
    ("pay", "<", 10**20, "pay < 10"),
    ("name", ">", "b", "name > 'b'"),
    ("name", "=", "10", "name = '10'"),
    ("active", "=", "t", "active"),
    ("active", "=", 0, "NOT active"),
    ("hired", "=", "2020-01-02", "hired = DATE '2020-01-02'"),
    ("hired", ">", datetime.date(2019, 12, 31), "hired > DATE '2019-12-31'"),
    ("hired", "<", "infinity", "hired < 'infinity'::DATE"),
]

_OPERATORS = {
    "=": lambda a, b: a == b,
    ">": lambda a, b: a > b,
    "<": lambda a, b: a < b,
    ">=": lambda a, b: a >= b,
}


@pytest.mark.parametrize(("prop", "op", "literal", "where"), ACCEPTED_COMPARISONS)
def test_literals_duckdb_reads_keep_working(staff, prop, op, literal, where):
    model, e = staff
    condition = _OPERATORS[op](getattr(e, prop), literal)
    assert ids(model.where(condition).select(e.id).to_df()) == sql_ids(model, where)


# ----------------------------------------------------------------------
# Fact values a column cannot hold
# ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("fact", "fragments"),
    [
        (lambda e: e.lookup(id=1).salary(2**70), ["Employee.salary(...)", "64-bit"]),
        (lambda e: e.lookup(id=1).salary(-(2**63) - 1), ["Employee.salary(...)", "64-bit"]),
        (lambda e: e.lookup(id=1).salary(1e30), ["64-bit"]),
        (lambda e: e.new(id=9, salary=2**64), ["Employee.new(salary=...)", "64-bit"]),
        (lambda e: e.lookup(id=1).name("x\udc80"), ["Employee.name(...)", "lone surrogate"]),
        (lambda e: e.new(id=9, name="x\ud800"), ["Employee.new(name=...)", "lone surrogate"]),
        (lambda e: e.lookup(id=1).pay(10**9), ["Employee.pay(...)", "digits before the point"]),
        (lambda e: e.new(id=9, pay=2**70), ["Employee.new(pay=...)", "digits before the point"]),
        (lambda e: e.lookup(id=2**70).salary(1), ["Employee.lookup(id=...)", "64-bit"]),
    ],
)
def test_a_fact_its_column_cannot_hold_is_refused_at_define(staff, fact, fragments):
    model, e = staff
    with pytest.raises(ValueError) as caught:
        model.define(fact(e))
    for fragment in fragments:
        assert fragment in str(caught.value)
    # Nothing was queued: every later statement answers, the row unchanged.
    assert_model_answers(model, e)
    assert model.con.execute("SELECT count(*) FROM employee").fetchone() == (3,)


def test_a_conditional_define_with_an_unholdable_value_is_refused(staff):
    model, e = staff
    with pytest.raises(ValueError, match="64-bit"):
        model.where(e.salary > 15).define(e.salary(2**63))
    assert_model_answers(model, e)


def test_the_64_bit_extremes_are_stored_exactly(staff):
    model, e = staff
    model.define(e.lookup(id=1).salary(2**63 - 1), e.lookup(id=2).salary(-(2**63)))
    got = model.where(e.id <= 2).select(e.id, e.salary.alias("s")).to_df()
    want = model.con.execute("SELECT id, salary FROM employee WHERE id <= 2").fetchall()
    assert sorted((int(i), int(s)) for i, s in got.values.tolist()) == sorted(want)
    assert sorted(want) == [(1, 2**63 - 1), (2, -(2**63))]


@pytest.mark.parametrize(
    ("first", "again"),
    [(Integer, Float), (Float, Integer), (String, Integer), (Integer, Boolean)],
    ids=lambda t: t.name,
)
def test_a_property_declared_again_with_another_type_is_refused(model, first, again):
    e = model.Concept("Employee", identify_by={"id": Integer})
    e.salary = model.Property(f"{e} has {first:salary}")
    kept = e.salary.prop_obj
    with pytest.raises(ValueError, match=r"declares Employee\.salary again .* holds"):
        e.salary = model.Property(f"{e} has {again:salary}")
    assert e.properties["salary"] is kept
    # The same type again is the same declaration.
    e.salary = model.Property(f"{e} has {first:salary}")


def test_values_are_judged_by_the_column_that_holds_them(engine):
    """An adopted BIGINT column under a Float property would store 2.75 as 3."""
    from korvo_duckdb.model import Model

    engine.execute("CREATE TABLE employee (id BIGINT PRIMARY KEY, salary BIGINT)")
    engine.execute("INSERT INTO employee VALUES (1, 10)")
    model = Model("adopted", connection=engine)
    e = model.Concept("Employee", identify_by={"id": Integer})
    e.salary = model.Property(f"{e} has {Float:salary}")
    with pytest.raises(ValueError, match=r"2\.75 is not a whole number.*holds BIGINT"):
        model.define(e.new(id=2, salary=2.75))
    with pytest.raises(ValueError, match="whole number"):
        model.define(e.lookup(id=1).salary(0.5))
    model.define(e.new(id=3, salary=4.0))
    assert model.con.execute("SELECT * FROM employee ORDER BY id").fetchall() == [(1, 10), (3, 4)]


# ----------------------------------------------------------------------
# Column names, top(k), range bounds and decimal sizes
# ----------------------------------------------------------------------


@pytest.mark.parametrize(("name", "fragment"), [("__x", "reserved"), ("", "empty")])
def test_alias_a_result_could_not_show_is_refused(staff, name, fragment):
    model, e = staff
    with pytest.raises(ValueError, match=fragment) as caught:
        e.salary.alias(name)
    assert str(caught.value).startswith("alias(")
    with pytest.raises(ValueError, match=fragment):
        kd.sum(e.salary).alias(name)


@pytest.mark.parametrize("name", ["__x", ""])
def test_a_variable_or_helper_alias_a_result_could_not_show_is_refused(staff, name):
    model, e = staff
    with pytest.raises(ValueError, match=r"^alias\("):
        kd.alias(e.salary, name)
    with pytest.raises(ValueError, match=r"^alias\("):
        e.ref("who").alias(name)


def test_top_as_a_column_is_refused_and_as_a_filter_keeps_the_top_rows(staff):
    model, e = staff
    for projection in (kd.top(1, e.salary), kd.top(1, e.salary).alias("t")):
        query = model.select(e.name, projection)
        for run in (query.to_df, query.to_sql):
            with pytest.raises(ValueError, match=r"^select\(\.\.\.\) received a top"):
                run()
    frame = model.where(kd.top(1, kd.desc(e.salary))).select(e.name).to_df()
    want = model.con.execute("SELECT name FROM employee ORDER BY salary DESC LIMIT 1").fetchall()
    assert frame.iloc[:, 0].tolist() == [want[0][0]]


def test_an_alias_with_single_underscore_reaches_the_result(staff):
    model, e = staff
    frame = model.select(e.id, e.salary.alias("_pay")).to_df()
    assert list(frame.columns) == ["id", "_pay"]


def test_top_with_k_beyond_64_bits_keeps_every_row(staff):
    model, e = staff
    got = model.where(kd.top(10**30, e.salary)).select(e.id, e.salary).to_df()
    want = model.con.execute("SELECT id, salary FROM employee ORDER BY salary DESC").fetchall()
    assert [tuple(map(int, row)) for row in got.values.tolist()] == want
    per = model.where(kd.top(2**64, e.salary).per(e.active)).select(e.id).to_df()
    assert ids(per) == [1, 2, 3]


@pytest.mark.parametrize(
    ("bounds", "fragment"),
    [
        ((10**30,), "64-bit"),
        ((0, 2**63), "64-bit"),
        ((0, 1e30), "64-bit"),
        ((0, 10, 0), "step is 0"),
    ],
)
def test_range_bounds_duckdb_refuses_are_refused_by_range(model, bounds, fragment):
    with pytest.raises(ValueError, match=fragment) as caught:
        model.range(*bounds)
    assert str(caught.value).startswith("Model.range(")


def test_range_counting_down_matches_python(model):
    wrapper = model.range(10, 0, -3)
    assert wrapper.df.iloc[:, 0].tolist() == list(range(10, 0, -3))


@pytest.mark.parametrize(
    ("precision", "scale", "fragment"),
    [(999, 2, "precision"), (0, 0, "precision"), (2, 5, "scale"), (39, 2, "precision")],
)
def test_a_decimal_size_without_a_column_type_is_refused(model, precision, scale, fragment):
    with pytest.raises(ValueError, match=fragment):
        Number.size(precision, scale)
    with pytest.raises(TypeError, match="whole numbers"):
        Number.size(10.5, 2)
    e = model.Concept("Item", identify_by={"id": Integer})
    with pytest.raises(ValueError, match=fragment):
        e.price = model.Property(f"{e} has {{Primitive:Number.size({precision},{scale}):price}}")


def test_the_widest_decimal_holds_what_an_integer_cannot(model):
    e = model.Concept("Item", identify_by={"id": Integer})
    e.big = model.Property(f"{e} has {Number.size(38, 0):big}")
    model.define(e.new(id=1, big=2**70))
    got = model.select(e.big).to_df().iloc[0, 0]
    assert int(got) == model.con.execute("SELECT big FROM item").fetchone()[0] == 2**70
