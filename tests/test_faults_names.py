"""Names the engine cannot carry are refused where they are declared, the engine's
reader refuses text its writer never makes, and integer sums come back exact."""

from __future__ import annotations

import duckdb
import pandas as pd
import pytest

import korvo_duckdb as kd
from korvo_duckdb import ForeignKey, JoinTable, concept_union
from korvo_duckdb.query_postprocess import fetch_frame
from korvo_duckdb.types import Integer, String


def _tables(model) -> set[str]:
    return {
        row[0] for row in model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall()
    }


# ----------------------------------------------------------------------
# Concept names
# ----------------------------------------------------------------------


@pytest.mark.parametrize("name", ["a,b", "a.b", "f(x)", "line item", "line-item", "Ünit", "a\x00b"])
def test_concept_name_outside_letters_digits_underscore_is_refused(model, name):
    with pytest.raises(ValueError, match=r"Concept\(.*may hold only ASCII letters, digits and '_'"):
        model.Concept(name)
    assert name not in model._concepts
    assert name.lower() not in _tables(model)
    # The model is not poisoned: a well-named concept still works end to end.
    thing = model.Concept("Thing", identify_by={"code": String})
    model.define(thing.new(code="x"))
    assert model.select(thing.code).to_df()["code"].tolist() == ["x"]


def test_concept_with_a_plain_name_carries_relationships(model):
    # The name a comma used to break: the bridge and mapping names spelled from it.
    order = model.Concept("Order_2", identify_by={"no": Integer})
    item = model.Concept("Item9", identify_by={"sku": String})
    order.items = model.Relationship(f"{order} has {item}")
    model.define(order.new(no=1), order.new(no=2), item.new(sku="a"), item.new(sku="b"))
    o, i = order.ref(), item.ref()
    model.where(o.no == 1, i.sku.isin(["a", "b"])).define(order.items(o, i))
    got = model.select(order.no, order.items.sku).to_df()
    got = sorted(zip(got.iloc[:, 0], got.iloc[:, 1], strict=True))
    assert got == [(1, "a"), (1, "b")]


def test_union_name_follows_the_concept_rule_before_any_view_is_made(model):
    person = model.Concept("Person", identify_by={"pid": String})
    firm = model.Concept("Firm", identify_by={"fid": String})
    for name in ("owner.kind", "a,b", "f(x)"):
        with pytest.raises(
            ValueError,
            match=r"concept_union\(\.\.\.\) name must be made of ASCII letters, digits and '_' only",
        ):
            concept_union(person, firm, name=name)
        assert name not in model._concepts
    views = model.con.execute("SELECT view_name FROM duckdb_views() WHERE NOT internal").fetchall()
    assert views == []
    assert concept_union(person, firm, name="Owner_1")._concept_name == "Owner_1"


# ----------------------------------------------------------------------
# NUL in mapped and member names
# ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda: JoinTable("bridge\x00x", "s", "t"), "JoinTable table_name"),
        (lambda: JoinTable("bridge", "s\x00", "t"), "JoinTable source_key"),
        (lambda: JoinTable("bridge", "s", "t", index_keys=["d\x00"]), "JoinTable index key"),
        (lambda: ForeignKey("b\x00_id"), "ForeignKey column_name"),
    ],
)
def test_mapping_name_with_nul_is_refused_at_construction(make, message):
    with pytest.raises(ValueError, match=rf"{message} .* holds a NUL byte"):
        make()


@pytest.mark.parametrize("kind", ["Property", "Relationship"])
def test_short_name_with_nul_is_refused_and_the_model_keeps_working(model, kind):
    a = model.Concept("A", identify_by={"k": Integer})
    b = model.Concept("B", identify_by={"k": Integer})
    declare = getattr(model, kind)
    with pytest.raises(ValueError, match=rf"{kind}\(.*short_name=\.\.\.\): the short name"):
        declare(f"{a} likes {b}", short_name="li\x00kes")
    assert "li" not in a.properties and "li\x00kes" not in a.properties
    # A bridge declared next, with a good name, holds its links.
    a.likes = model.Relationship(f"{a} likes {b}", mapped_to=JoinTable("likes", "src", "dst"))
    model.define(a.new(k=1), b.new(k=7))
    x, y = a.ref(), b.ref()
    model.where(x.k == 1, y.k == 7).define(a.likes(x, y))
    frame = model.select(a.k, a.likes.k).to_df()
    assert [tuple(r) for r in frame.itertuples(index=False)] == [(1, 7)]
    hand = model.con.execute('SELECT count(*) FROM "likes"').fetchone()[0]
    assert hand == 1


# ----------------------------------------------------------------------
# The engine's reader
# ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("ast", "reason"),
    [
        # CONCEPTS without the comma before its children
        (
            "[9,,,[10,,,[1,k,p]][11,,,][12,,,][13,,[0,p,Person]][15,,,]]",
            "',' before the children of a CONCEPTS",
        ),
        # a raw NUL where the escaping writes %00
        ("[9,,,[10,,,[7,a\x00b,,[5,,1]]][11,,,][12,,,][13,,,][15,,,]]", "raw control byte 0x00"),
    ],
)
def test_reader_refuses_text_its_writer_never_makes(engine, ast, reason):
    with pytest.raises(duckdb.Error, match="malformed AST text") as refused:
        engine.execute("SELECT drev_compile_ast(?)", [ast]).fetchall()
    assert reason in str(refused.value)


def test_escaped_nul_in_an_alias_still_reads(engine):
    ast = "[9,,,[10,,,[7,a%00b,,[5,,1]]][11,,,][12,,,][13,,,][15,,,]]"
    sql = engine.execute("SELECT drev_compile_ast(?)", [ast]).fetchone()[0]
    assert engine.execute(sql).fetchall() == [(1,)]


# ----------------------------------------------------------------------
# Exact integer sums
# ----------------------------------------------------------------------

_BIG = 2**62 + 7  # two of them overflow int64; one alone fits
_SALARIES = [
    (1, "a", _BIG),
    (2, "a", _BIG),
    (3, "b", 5),
    (4, "c", None),
    (5, "d", 2**53 + 1),  # rounds as float64
    (6, "d", 2),
    (7, "e", -_BIG),
    (8, "e", 3),
]


@pytest.fixture
def payroll(model):
    emp = model.Concept("Emp", identify_by={"k": Integer})
    emp.dept = model.Property(f"{emp} has {String:dept}")
    emp.salary = model.Property(f"{emp} has {Integer:salary}")
    for k, dept, salary in _SALARIES:
        fields = {"k": k, "dept": dept} | ({} if salary is None else {"salary": salary})
        model.define(emp.new(**fields))
    return model, emp


def _by_first(frame: pd.DataFrame) -> dict:
    return {row[0]: (None if pd.isna(row[1]) else row[1]) for row in frame.itertuples(index=False)}


@pytest.mark.parametrize(
    ("depts", "dtype", "hand"),
    [
        # every group fits, none NULL: int64
        (
            ("b", "d", "e"),
            "int64",
            "SELECT dept, sum(salary) FROM emp WHERE dept IN ('b','d','e') GROUP BY dept",
        ),
        # a NULL group: Int64, as a BIGINT column with NULLs comes back
        (
            ("b", "c", "d"),
            "Int64",
            "SELECT dept, sum(salary) FROM emp WHERE dept IN ('b','c','d') GROUP BY dept",
        ),
        # a group past int64: Python ints, exact
        (
            ("a", "b", "c"),
            "object",
            "SELECT dept, sum(salary) FROM emp WHERE dept IN ('a','b','c') GROUP BY dept",
        ),
    ],
)
def test_integer_sum_is_exact_in_the_narrowest_dtype(payroll, depts, dtype, hand):
    model, emp = payroll
    query = model.where(emp.dept.isin(list(depts))).select(
        emp.dept, kd.sum(emp.salary).per(emp.dept)
    )
    expected = dict(model.con.execute(hand).fetchall())  # HUGEINT sums as Python ints
    sql = query.to_sql()
    for _ in range(2):  # the second run takes the remembered road
        frame = fetch_frame(model.con, sql)
        assert str(frame.iloc[:, 1].dtype) == dtype
        assert _by_first(frame) == expected
        assert all(type(v) is int for v in expected.values() if v is not None)


def test_exact_fetch_keeps_order_names_and_parameters(payroll):
    model, _ = payroll
    sql = (
        "SELECT dept AS d, sum(salary) AS s, sum(k) AS s FROM emp "
        "WHERE k <= $top GROUP BY dept ORDER BY dept DESC -- trailing note"
    )
    frame = fetch_frame(model.con, sql, {"top": 7})
    assert list(frame.columns) == ["d", "s", "s_1"]
    hand = model.con.execute(sql, {"top": 7}).fetchall()
    assert [
        tuple(None if pd.isna(v) else v for v in row) for row in frame.itertuples(index=False)
    ] == hand
    # No wide column: DuckDB's own conversion, untouched.
    plain = fetch_frame(model.con, "SELECT k, salary FROM emp ORDER BY k")
    assert plain.equals(model.con.execute("SELECT k, salary FROM emp ORDER BY k").df())


def test_a_remembered_wide_column_is_never_cast_when_a_run_makes_it_fractional(payroll):
    """One text, remembered with a wide integer column, later run with a parameter
    that makes that column a DOUBLE: its values stay as computed, never rounded."""
    model, _ = payroll
    sql = "SELECT dept, sum(k * $p) AS s FROM emp GROUP BY dept ORDER BY dept"
    whole = fetch_frame(model.con, sql, {"p": 2})
    assert str(whole["s"].dtype) == "int64"
    half = fetch_frame(model.con, sql, {"p": 0.5})
    assert list(half["s"]) == [row[1] for row in model.con.execute(sql, {"p": 0.5}).fetchall()]
    assert any(value != int(value) for value in half["s"])


def test_to_df_and_to_dict_sum_integers_exactly(payroll):
    model, emp = payroll
    total = model.select(kd.sum(emp.salary)).where(emp.dept.isin(["a", "b"]))
    hand = model.con.execute("SELECT sum(salary) FROM emp WHERE dept IN ('a','b')").fetchone()[0]
    assert total.to_df().iloc[0, 0] == hand == 2 * _BIG + 5
    assert total.to_dict() == [{"val": hand}]
    fits = model.select(kd.sum(emp.salary)).where(emp.dept == "d")
    assert str(fits.to_df().iloc[:, 0].dtype) == "int64"
    assert fits.to_dict() == [{"val": 2**53 + 3}]


@pytest.mark.parametrize(
    ("rows", "dtype"),
    [
        # beyond 64 bits: Python ints, NULL as None
        ("(1, 170141183460469231731687303715884105727), (2, 5), (3, NULL)", "object"),
        # every value fits, none NULL: int64, as a BIGINT column comes back
        ("(1, 9223372036854775807), (2, -5)", "int64"),
    ],
)
def test_a_column_wide_in_its_table_is_exact_on_a_questions_first_run(model, rows, dtype):
    """A text with no sum in it can still carry a HUGEINT column: its first run,
    which may skip binding, comes back exact all the same."""
    model.con.execute("CREATE TABLE wide (k BIGINT PRIMARY KEY, v HUGEINT)")
    model.con.execute(f"INSERT INTO wide VALUES {rows}")
    wide = model.Concept("Wide", identify_by={"k": Integer})
    wide.v = model.Property(f"{wide} has {Integer:v}")
    hand = model.con.execute("SELECT k, v FROM wide ORDER BY k").fetchall()
    for _ in range(2):  # the first run of the text, then its remembered shape
        frame = model.select(wide.k, wide.v).to_df().sort_values("k")
        assert str(frame["v"].dtype) == dtype
        assert [(k, None if pd.isna(v) else v) for k, v in frame.itertuples(index=False)] == hand
    plain = model.select(wide.k).to_df()
    assert plain.equals(model.con.execute('SELECT "wide"."k" AS "k" FROM "wide" AS "wide"').df())


_WIDEST = 170141183460469231731687303715884105727


def test_a_text_remembered_narrow_is_exact_once_its_column_is_wide(model):
    """A text first run where its column fits in BIGINT is remembered without a
    wide column; run where that column is HUGEINT (its table made again, or
    another database with a table of that name), no value is rounded."""
    sql = "SELECT k, v FROM widening ORDER BY k"
    other = kd.Model()
    try:
        for con in (model.con, other.con):
            con.execute("CREATE TABLE widening (k BIGINT, v BIGINT)")
            con.execute("INSERT INTO widening VALUES (1, 5)")
        assert fetch_frame(model.con, sql)["v"].tolist() == [5]
        other.con.execute("DROP TABLE widening")
        model.con.execute("DROP TABLE widening")
        for con in (other.con, model.con):
            con.execute("CREATE TABLE widening (k BIGINT, v HUGEINT)")
            con.execute(f"INSERT INTO widening VALUES (1, {_WIDEST}), (2, 7)")
            frame = fetch_frame(con, sql)
            assert (
                frame["v"].tolist() == [_WIDEST, 7] == [r[1] for r in con.execute(sql).fetchall()]
            )
        # and back: the column narrow again comes back as DuckDB converts it
        model.con.execute("DROP TABLE widening")
        model.con.execute("CREATE TABLE widening (k BIGINT, v BIGINT)")
        model.con.execute("INSERT INTO widening VALUES (1, 5)")
        assert fetch_frame(model.con, sql).equals(model.con.execute(sql).df())
    finally:
        other.con.close()
