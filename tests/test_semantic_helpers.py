"""The free functions of the modelling language: model inference, set operations, negation."""

import threading

import pandas as pd
import pytest

from korvo_duckdb import model_requirements
from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.expression import Expression, FunctionCallExpression, NegatedExpression
from korvo_duckdb.model import Model
from korvo_duckdb.query import Query, set_active_model
from korvo_duckdb.semantic_helpers import (
    New,
    _infer_model,
    alias,
    concat,
    data,
    define,
    distinct,
    except_,
    find_primitive_references,
    intersect,
    not_,
    not_sql,
    require,
    select,
    union,
    where,
)
from korvo_duckdb.types import Integer, String
from korvo_duckdb.union_query import UnionQuery

TWO_MODELS = "this call references concepts from more than one Model"


@pytest.fixture
def two(model, monkeypatch):
    """Models A and B, B built last (so active), each with a concept."""
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    other = Model("b")
    a_thing = model.Concept("Thing", identify_by={"id": Integer})
    b_thing = other.Concept("Thing", identify_by={"id": Integer})
    yield model, other, a_thing, b_thing
    other.con._con.close()


def run_in_thread(function):
    outcome = {}

    def body():
        try:
            outcome["value"] = function()
        except Exception as error:  # noqa: BLE001 - handed back to the test
            outcome["error"] = error

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    return outcome


# -- model inference ---------------------------------------------------------------


def test_a_call_runs_on_the_model_its_concepts_belong_to(two):
    a, b, a_thing, b_thing = two
    assert where(a_thing.id > 1).model is a
    assert select(a_thing.ref("t").id, 5).model is a
    assert where().model is b and select(1, "x").model is b
    assert where(FunctionCallExpression("abs", [[a_thing.id]])).model is a
    assert _infer_model(Query(a), [a_thing], pd.DataFrame()) is None
    for call in (where, select, define):
        with pytest.raises(ValueError, match=TWO_MODELS):
            call(a_thing.id == b_thing.id)


def test_a_concept_reference_reached_many_times_counts_once(two):
    a, _b, a_thing, _ = two
    t = a_thing.ref("t")
    assert _infer_model(t.id == a_thing.id, t.id + t.id, a_thing) is a


def test_without_an_active_model_only_calls_naming_a_concept_work(two):
    _a, _b, a_thing, _ = two
    assert "value" in run_in_thread(lambda: where(a_thing.id > 0))
    outcome = run_in_thread(lambda: where(1))
    assert str(outcome["error"]) == "No active Model defined. Initialize a Model first."
    set_active_model(None)
    with pytest.raises(ValueError, match="No active Model"):
        select()


def test_define_and_new_forward_to_the_model_of_the_created_concept(two):
    a, _b, a_thing, _ = two
    a_thing.name = a.Property(f"{a_thing} has {String:name}")
    creation = New(a_thing, id=1, name="x")
    assert (creation._concept, creation._properties) == (a_thing, {"id": 1, "name": "x"})
    assert define(creation) is a
    assert a.con.execute("SELECT id, name FROM thing").fetchall() == [(1, "x")]


def test_data_uses_the_active_model_and_builds_frames_from_rows(two):
    _a, b, _, _ = two
    frame = pd.DataFrame({"x": [1]})
    wrapper = data(frame, columns=["ignored"])
    assert wrapper._model is b and wrapper.df is frame
    pairs = data([(1, "p"), (2, "q")], columns=["id", "code"])
    assert list(pairs.df.columns) == ["id", "code"]
    assert b.con.execute(f'SELECT * FROM "{pairs._wrapper_name}"').fetchall() == [
        (1, "p"), (2, "q")
    ]  # fmt: skip


# -- requirements, negation and ranking ------------------------------------------------


@pytest.fixture
def registered(monkeypatch):
    monkeypatch.setattr(
        model_requirements,
        "build_violation_sql",
        lambda model, cond, existing=None: ("SELECT 1 WHERE false", cond),
    )


def test_require_names_each_condition_on_its_own_model(two, registered):
    a, b, a_thing, b_thing = two
    one = require(a_thing.id > 0, "positive")
    assert one.req_tuple[0] == "positive" and a.requirements[-1][0] == "positive"
    handles = require(a_thing.id > 0, b_thing.id > 0, a_thing.id < 9, name="audit")
    assert [h.req_tuple[0] for h in handles] == ["audit_1", "audit_2", "audit_3"]
    assert [r[0] for r in a.requirements] == ["positive", "audit_1", "audit_3"]
    assert [r[0] for r in b.requirements] == ["audit_2"]
    assert require(a_thing.id > 1, "kept", name=None).req_tuple[0] == "kept"


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((), {}, "require() needs at least one condition"),
        (("only_a_name",), {}, "require() needs at least one condition"),
        ((1, "x"), {"name": "x"}, "require() got a name both positionally and as a keyword"),
    ],
)
def test_require_refuses_calls_without_a_condition_or_with_two_names(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        require(*args, **kwargs)
    assert str(caught.value) == message


def test_not_and_not_sql_negate_the_conjunction_of_their_arguments(two):
    _a, _b, thing, _ = two
    a, b, c = thing.id == 1, thing.id > 2, thing.id < 9
    single = not_(a)
    assert (single.expr, single.strict_sql) is not None and single.expr is a
    assert not single.strict_sql and not_sql(a).strict_sql
    joined = not_(a, b, c).expr
    assert (joined.op, joined.right) == ("&", c) and (joined.left.left, joined.left.right) == (a, b)
    for call, name in ((not_, "not_"), (not_sql, "not_sql")):
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == f"{name} requires at least one expression"
    assert isinstance(not_(a), NegatedExpression)


# -- primitive references and set operations -------------------------------------------


def test_primitive_references_are_found_once_each_in_walk_order(two):
    _a, _b, thing, _ = two
    x, y, x_again = Integer.ref("x"), String.ref("y"), String.ref("x")
    assert find_primitive_references(None) == [] and find_primitive_references(5) == []
    assert find_primitive_references(x) == [x]
    found = find_primitive_references((x > 5) & (y == x_again))
    assert found == [x, y] and found[0] is x
    aggregate = AggregateExpression("sum", y)
    aggregate._filters.append(x > 1)
    assert find_primitive_references(aggregate) == [y, x]
    assert find_primitive_references(x.isin([y])) == [x]
    assert find_primitive_references(thing.id > 1) == []


def test_set_operations_take_the_first_model_and_wrap_bare_conditions(two):
    a, b, a_thing, _ = two
    first, second = Query(a), Query(a)
    assert union(first).queries == [first]
    nested = union(union(first, second), first)
    assert isinstance(nested.queries[0], UnionQuery) and nested.model is a
    assert (concat(first, second).set_op, except_(second, first).set_op) == ("UNION ALL", "EXCEPT")
    assert intersect(first, second).queries == [first, second]
    x = Integer.ref("x")
    condition = x > 1
    wrapped = union(condition, first)
    assert wrapped.model is a  # a bare condition carries no model; the query after it does
    (only,) = wrapped.queries[0].filters
    assert only is condition and wrapped.queries[0].projections[0] is x
    assert union(x > 1).model is b
    bare_concept = union(a_thing, first).queries[0]
    assert bare_concept.model is a and bare_concept.projections == []


@pytest.mark.parametrize(
    ("operation", "word"), [(union, "union"), (concat, "union all"), (except_, "except")]
)
def test_bare_aggregates_and_property_references_are_refused(two, operation, word):
    _a, _b, thing, _ = two
    total = AggregateExpression("sum", thing.id)
    with pytest.raises(TypeError) as caught:
        operation(total - AggregateExpression("sum", thing.id), Query(thing.model))
    assert str(caught.value).startswith(f"{word}(...) received ")
    assert f"not {word}(sum(a), sum(b), sum(c))." in str(caught.value)
    with pytest.raises(TypeError, match=r"a bare property reference like A\.id"):
        operation(thing.id)
    assert isinstance(operation(Expression(total, ">", Integer.ref("n"))), UnionQuery)


def test_alias_and_distinct():
    with pytest.raises(ValueError) as caught:
        alias(None, "x")
    assert str(caught.value) == (
        "alias(expr, 'x') received expr=None -- did you forget to build the expression before "
        "aliasing it?"
    )
    x = Integer.ref("x")
    assert alias(x, None).alias_name is None and alias(x, "n").expr is x
    assert distinct().exprs == () and distinct(x, 1).exprs == (x, 1)


# -- answers through queries -------------------------------------------------------


@pytest.fixture
def ages(model):
    """Persons 1 Ada 200, 2 Bo 100, 3 with neither name nor age; the frame they came from."""
    P = model.Concept("Person", identify_by={"id": Integer})
    P.name = model.Property(f"{P} has {String:name}")
    P.age = model.Property(f"{P} has {Integer:age}")
    frame = pd.DataFrame({"id": [1, 2, 3], "name": ["Ada", "Bo", None], "age": [200, 100, None]})
    source = model.data(frame)
    define(P.new(id=source.id, name=source.name, age=source.age))
    return P, frame


def ids(query) -> list:
    return sorted(query.to_df().iloc[:, 0].tolist())


def test_negations_answer_as_their_readings_say(model, ages):
    P, frame = ages
    # The everyday negation counts a missing name as "not Ada"; SQL's NOT does not.
    assert ids(where(not_(P.name == "Ada")).select(P.id)) == [2, 3]
    assert ids(where(not_sql(P.name == "Ada")).select(P.id)) == [2]
    assert ids(where(not_(P.age > 150)).select(P.id)) == frame[frame.age <= 150].id.tolist()
    assert ids(where(not_sql(P.age > 150)).select(P.id)) == [2]


@pytest.mark.parametrize(
    ("operation", "expected"),
    [
        (union, ["Ada", "Bo"]),
        (concat, ["Ada", "Bo", "Bo"]),
        (intersect, ["Bo"]),
        (except_, ["Ada"]),
    ],
)
def test_set_operations_answer_over_the_rows_of_their_queries(model, ages, operation, expected):
    P, frame = ages
    older = where(P.age > 50).select(P.name)
    younger = where(P.age < 150).select(P.name)
    assert sorted(operation(older, younger).to_df()["name"].tolist()) == expected
    left = set(frame[frame.age > 50].name)
    right = set(frame[frame.age < 150].name)
    if operation is intersect:
        assert expected == sorted(left & right)
    elif operation is except_:
        assert expected == sorted(left - right)


def test_rankings_answer_as_pandas_ranks_with_ties_sharing_the_lowest(model):
    from korvo_duckdb.semantic_helpers import rank_asc, rank_desc
    from korvo_duckdb.std.aggregates import SortKey, desc

    P = model.Concept("Person", identify_by={"id": Integer})
    P.age = model.Property(f"{P} has {Integer:age}")
    frame = pd.DataFrame({"id": [1, 2, 3, 4], "age": [30, 20, 30, 10]})
    source = model.data(frame)
    define(P.new(id=source.id, age=source.age))
    for function, ascending in ((rank_asc, True), (rank_desc, False)):
        query = where(P.age > 0).select(P.id, function(P.age).alias("r"))
        expected = frame.age.rank(method="min", ascending=ascending).astype(int)
        assert sorted(map(tuple, query.to_df().values.tolist())) == sorted(
            zip(frame.id, expected, strict=True)
        )
    assert list(rank_asc().sort_keys) == []
    # A sort key given to rank_desc is wrapped once more, not taken as it is.
    wrapped = rank_desc(desc(P.age)).sort_keys[0]
    assert wrapped.direction == "DESC" and isinstance(wrapped.expr, SortKey)
