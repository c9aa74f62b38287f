"""Requirement declaration and checks that need no query compilation: identities, stored SQL, helpers."""

import warnings

import pytest

from korvo_duckdb import model_requirements
from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.expression import (
    AliasedExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
)
from korvo_duckdb.loader_helpers import quote_identifier
from korvo_duckdb.model_helpers import RequirementWrapper
from korvo_duckdb.model_requirements import (
    build_identity_constraint_gql,
    has_aggregate,
    rewrite_implies,
)
from korvo_duckdb.query import Query
from korvo_duckdb.std.constraints import unique
from korvo_duckdb.types import Integer, String


@pytest.fixture
def person(model):
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.email = model.Property(f"{Person} has {String:email}")
    return Person


def _unkeyed_table(model, name, columns):
    # A table made before the concept is declared keeps its lack of a primary
    # key, so duplicate identities can be stored and found.
    model.con.execute(f"CREATE TABLE {quote_identifier(name)} ({columns})").fetchall()


def test_identity_query_text(model):
    Base = model.Concept("Base", table_name='ba"se', identify_by={"k": Integer, "j": String})
    Base._identity_includes_type = True
    plain = model.Concept("Plain")
    assert build_identity_constraint_gql(model, plain) == (
        'SELECT "id" FROM "plain" c1 GROUP BY "id" HAVING COUNT(*) > 1'
    )
    Base.get_identity_includes_type = lambda: True
    model.Concept("ChildA", extends=[Base])
    child_b = model.Concept("ChildB", extends=[plain, Base])
    model.Concept("Grandchild", extends=[child_b])
    assert build_identity_constraint_gql(model, Base) == (
        'SELECT "k", "j" FROM "ba""se" c1 WHERE NOT (c1:ChildA) AND NOT (c2:ChildA) '
        'AND NOT (c1:ChildB) AND NOT (c2:ChildB) GROUP BY "k", "j" HAVING COUNT(*) > 1'
    )
    Base.get_identity_includes_type = lambda: False
    assert " WHERE " not in build_identity_constraint_gql(model, Base)


def test_duplicate_identities_are_refused_before_requirements(model):
    _unkeyed_table(model, 'my "table"', "id INTEGER")
    Thing = model.Concept("Thing", table_name='my "table"', identify_by={"id": Integer})
    Thing.mail = model.Property(f"{Thing} has {String:mail}")
    unique(Thing.mail)
    table = '"my ""table"""'
    insert = f"INSERT INTO {table} (id, mail) VALUES "
    model.con.execute(insert + "(1, 'a'), (2, 'a')").fetchall()
    with pytest.raises(ValueError, match="^Requirement 'unique_.*_1' violated: "):
        model.check_requirements()
    model.con.execute(insert + "(1, 'b')").fetchall()
    with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Thing'$"):
        model.check_requirements()
    # Fixing the data through the connection clears both.
    model.con.execute(f"DELETE FROM {table} WHERE mail = 'b'").fetchall()
    model.con.execute(f"UPDATE {table} SET mail = 'c' WHERE id = 2").fetchall()
    model.check_requirements()


def test_unsynced_concepts_and_bypass_skip_the_checks(model):
    _unkeyed_table(model, "loose", "id INTEGER")
    model.con.execute("INSERT INTO loose VALUES (1), (1)").fetchall()
    Loose = model.Concept("Loose", identify_by={"id": Integer}, sync=False)
    model.check_requirements()
    Loose._synced = True
    model._bypass_requirements = True
    model.check_requirements()
    model._bypass_requirements = False
    with pytest.raises(ValueError, match="Loose"):
        model.check_requirements()


def test_checking_leaves_the_catalog_in_sync(model, person):
    unique(person.email)
    model._schema_dirty = False
    model.check_requirements()
    assert model._schema_dirty is False
    assert list(model.constraints) == [model.requirements[0][0]]


def test_a_failing_check_statement_passes_its_error_and_keeps_the_text(model, person):
    name = unique(person.email)
    # The table made again without the column the check reads (a dropped table
    # is made again by the question, whole, before any check reads it).
    model.con.execute("DROP TABLE person").fetchall()
    model.con.execute("CREATE TABLE person (id BIGINT)").fetchall()
    with pytest.raises(Exception, match="email"):
        model.check_requirements()
    assert name in model.constraints


def test_require_records_its_requirement_even_when_the_engine_refuses_it(model, monkeypatch):
    monkeypatch.setattr(
        model_requirements,
        "build_violation_sql",
        lambda model, condition, existing=None: ("not sql at all", Query(model, [])),
    )
    # Stand-in SQL: only the bookkeeping is under test, not the binding.
    monkeypatch.setattr(model_requirements, "_bind_violation_sql", lambda model, sql: None)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        # The engine refuses an empty name; an empty name is still a name here.
        wrapper = model.require("", "condition")
    assert isinstance(wrapper, RequirementWrapper)
    assert wrapper.req_tuple is model.requirements[0] and wrapper.req_tuple[0] == ""
    assert model.constraints[""] == "not sql at all"
    assert [str(w.message).split(":")[0] for w in caught] == ["drev"]
    assert model._constraint_registration_failures[0]["name"] == ""


@pytest.mark.filterwarnings("ignore:drev")
def test_generated_names_count_per_model_and_where_extends_the_violation_query(
    model, person, monkeypatch
):
    def build(model, condition, existing=None):
        filters = len(existing.filters) if existing is not None else 0
        return f"-- {filters} filters", Query(model, [])

    monkeypatch.setattr(model_requirements, "build_violation_sql", build)
    monkeypatch.setattr(model_requirements, "_bind_violation_sql", lambda model, sql: None)
    first = model.require(person.email == "x")
    model.require("named", person.email == "y")
    third = model.require(person.email == "z", "")  # an empty name, refused by the engine
    assert [r[0] for r in model.requirements][1:] == ["named", ""]
    assert first.req_tuple[0].endswith("_1")
    fourth = third.require(person.email == "w")
    assert fourth.req_tuple[0].endswith("_2") and len(model.requirements) == 4
    f1, f2 = person.email == "a", person.email == "b"
    assert first.where(f1).where(f2) is first
    query = first.req_tuple[2]
    assert query.filters == [f1, f2] and query._prescriptive_filters == [f1, f2]
    assert model.constraints[first.req_tuple[0]] == "-- 2 filters"


# ----------------------------------------------------------------------
# Condition helpers
# ----------------------------------------------------------------------


def test_implications_become_disjunctions_keeping_wrapper_settings(model, person):
    a, b, c = person.email == "a", person.email == "b", person.email == "c"
    rewritten = rewrite_implies(Expression(a, "implies", Expression(b, "implies", c)))
    assert rewritten.op == "|" and isinstance(rewritten.left, NegatedExpression)
    assert rewritten.right.op == "|" and rewritten.right.left.expr is not None
    strict = rewrite_implies(NegatedExpression(Expression(a, "implies", b), strict_sql=True))
    assert strict.strict_sql is True and strict.expr.op == "|"
    aliased = rewrite_implies(AliasedExpression(Expression(a, "implies", b), "ok"))
    assert aliased.alias_name == "ok" and aliased.expr.op == "|"
    plain = Expression(a, "&", b)
    assert rewrite_implies(plain) is not plain and rewrite_implies(None) is None
    inside_call = FunctionCallExpression("f", [Expression(a, "implies", b)])
    assert rewrite_implies(inside_call) is inside_call
    query = Query(model, [Expression(a, "implies", b)])
    before = query.filters
    assert rewrite_implies(query) is query and query.filters is not before
    assert query.filters[0].op == "|"


@pytest.mark.parametrize(
    ("build", "expected"),
    [
        (lambda p: AggregateExpression("count", p), True),
        (lambda p: AggregateExpression("sum", p.id) > 3, True),
        (lambda p: NegatedExpression(AggregateExpression("sum", p.id) > 3), True),
        (lambda p: PresenceExpression(AggregateExpression("sum", p.id) > 3), True),
        (lambda p: Expression(p.id, "count", None), True),
        (lambda p: FunctionCallExpression("abs", [AggregateExpression("sum", p.id)]), False),
        (lambda p: p.id > 3, False),
        (lambda p: 5, False),
        (lambda p: None, False),
    ],
)
def test_aggregate_detection(person, build, expected):
    assert has_aggregate(build(person)) is expected


@pytest.fixture
def compiled(monkeypatch):
    """Queries compile to a description of their filters and projections."""
    log: list = []

    def to_sql(query):
        log.append(query)
        return f"Q{len(log)}"

    monkeypatch.setattr(Query, "to_sql", to_sql)
    return log


def test_aggregate_conditions_compile_per_group_with_their_joins(model, compiled):
    X = model.Concept("X", identify_by={"id": Integer})
    Y = model.Concept("Y", identify_by={"id": Integer})
    Z = model.Concept("Z", identify_by={"id": Integer})
    X.amount = model.Property(f"{X} has {Integer:amount}")
    X.y = model.Property(f"{X} has {Integer:y}")
    condition = AggregateExpression("sum", X.amount).per(Y) <= 100
    sql, returned = model_requirements.build_violation_sql(model, condition)
    assert sql == "SELECT 1 FROM (Q1) sub WHERE sub.violation" and returned.filters == []
    inner = compiled[0]
    assert {id(f) for f in inner.filters} == {id(X), id(Y)}
    (violation,) = inner.projections
    assert violation.alias_name == "violation" and violation.expr.expr.op == "<="
    # At check time the kept query's filters must join every bare concept.
    with pytest.raises(ValueError) as refused:
        model_requirements.build_violation_sql(model, condition, Query(model, []))
    assert str(refused.value).startswith("Requirement condition references multiple concepts (")
    assert {"X", "Y"} <= set(str(refused.value).split("(")[1].split(")")[0].split(", "))
    join = X.y == Y.id
    model_requirements.build_violation_sql(model, condition, Query(model, [join]))
    assert compiled[-1].filters[-1] is join
    three = AggregateExpression("sum", X.amount).per(Y) <= AggregateExpression("count", Z)
    with pytest.raises(ValueError, match="X|Y|Z"):
        model_requirements.build_violation_sql(model, three, Query(model, [join]))
    model_requirements.build_violation_sql(model, three, Query(model, [join, X.y == Z.id]))


def test_query_conditions_with_aggregate_filters_select_their_disjunction(model, compiled):
    X = model.Concept("X", identify_by={"id": Integer})
    X.amount = model.Property(f"{X} has {Integer:amount}")
    scope, first = X.amount > 0, AggregateExpression("sum", X.amount) > 5
    second = AggregateExpression("count", X) > 2
    condition = Query(model, [scope, first, second])
    sql, returned = model_requirements.build_violation_sql(model, condition)
    assert returned is condition and sql == "SELECT 1 FROM (Q1) sub WHERE sub.violation"
    inner = compiled[0]
    # The filters come back rebuilt by the implication rewrite, in their order.
    assert inner.filters[0] is X and inner.filters[1].op == ">" and len(inner.filters) == 2
    disjunction = inner.projections[0].expr
    assert disjunction.op == "|" and disjunction.left.left.func == first.left.func
    assert disjunction.right.left.func == second.left.func
