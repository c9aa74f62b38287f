"""The compile pipeline against the real engine: cache hits without engine statements,
separate text and execution entries, failures cached never, post-processing-only columns."""

from __future__ import annotations

import pytest

import korvo_duckdb.compiler as compiler
import korvo_duckdb.compiler.main as main
from korvo_duckdb import Integer, String
from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler import compile_query
from korvo_duckdb.compiler.utils import AliasWrapper, get_projection_columns
from korvo_duckdb.expression import AliasedExpression, FunctionCallExpression
from korvo_duckdb.semantic_helpers import union
from korvo_duckdb.std.aggregates import RankExpression, SortKey


@pytest.fixture
def world(model):
    P = model.Concept("Person", identify_by={"id": Integer})
    P.name = model.Property(f"{P} has {String:name}")
    P.age = model.Property(f"{P} has {Integer:age}")
    model.define(P.new(id=1, name="Ada", age=36), P.new(id=2, name="Bo", age=20))
    return model, P


@pytest.fixture
def statements(world, monkeypatch):
    """Every statement text run on the model's connection from now on."""
    model, _ = world
    seen: list = []
    real = model.con.execute

    def record(sql, *args, **kwargs):
        seen.append(sql)
        return real(sql, *args, **kwargs)

    monkeypatch.setattr(model.con, "execute", record)
    return seen


def test_package_surface():
    assert compiler.compile_query is main.compile_query
    assert compiler.AliasWrapper is AliasWrapper
    assert compiler.get_projection_columns is get_projection_columns


def test_a_second_compile_is_a_hit_without_engine_statements(world, statements):
    model, P = world
    sql = compile_query(model.where(P.age > 30).select(P.name))
    assert model.con.execute(sql).fetchall() == [("Ada",)]
    statements.clear()
    again = model.where(P.age > 30).select(P.name)
    again_sql = compile_query(again)
    assert again_sql == sql and statements == []
    assert again.__dict__.get("is_contradiction") in (None, False)


def test_text_and_execution_compiles_have_their_own_entries(world):
    model, P = world
    query = model.where(P.age > 30).select(P.name)
    compile_query(query)
    compile_query(query, for_sql_text=True)
    keys = list(model._plan_cache)
    assert len(keys) == 2 and keys[1] == ("for_sql_text", keys[0])


def test_a_dirty_schema_empties_the_whole_cache(world):
    model, P = world
    compile_query(model.where(P.age > 30).select(P.name))
    compile_query(model.where(P.age > 10).select(P.name))
    assert len(model._plan_cache) == 2
    model._schema_dirty = True
    compile_query(model.where(P.age > 30).select(P.name))
    assert len(model._plan_cache) == 1


class _NoRow:
    def fetchall(self):
        return []


@pytest.mark.parametrize("answer", [None, ""])
def test_an_empty_compile_fails_and_caches_nothing(world, monkeypatch, answer):
    model, P = world
    real = model.con.execute

    def execute(sql, *args, **kwargs):
        if sql.startswith("SELECT drev_compile_ast"):
            return _NoRow() if answer is None else real("SELECT ''")
        return real(sql, *args, **kwargs)

    monkeypatch.setattr(model.con, "execute", execute)
    with pytest.raises(ValueError, match="^C\\+\\+ AST compilation failed$"):
        compile_query(model.where(P.age > 30).select(P.name))
    assert len(model._plan_cache) == 0


def test_a_compile_resting_on_an_asserted_key_is_cached_and_marked(world, monkeypatch):
    """Marked, a stored plan has the keys judged again before it runs (see the
    transaction fault tests for keys that writes broke)."""
    model, P = world
    query = model.where(P.age > 30).select(P.name)
    real = main.compile_ast

    def resting(con, text, epoch_keyed=False, handed_out=False):
        return real(con, text, epoch_keyed, handed_out)._replace(rests_on_asserted_key=True)

    monkeypatch.setattr(main, "compile_ast", resting)
    assert "person" in compile_query(query)
    (entry,) = model._plan_cache.values()
    assert entry[main.ASSERTED_MARKER] is True and "person" in entry["compiled_sql"]


@pytest.mark.parametrize(
    ("answer", "read"),
    [
        ("00SELECT 1", ("SELECT 1", False, False, True)),
        ("10SELECT 1", ("SELECT 1", True, False, True)),
        ("01SELECT 1", ("SELECT 1", False, True, True)),
        ("0?SELECT 1", ("SELECT 1", False, True, False)),
        ("00", None),
        (None, None),
    ],
)
def test_the_probed_compile_answer_is_read_conservatively(answer, read):
    """An answer that cannot be read as "not resting on an asserted key" is read as resting
    on one, and one that is neither flag keeps its plan out of the cache."""

    class Answering:
        def execute(self, sql, params):
            return type("R", (), {"fetchall": lambda self: [(answer,)]})()

    compiled = main.compile_ast(Answering(), "[5,,1]")
    assert (tuple(compiled) if compiled else None) == read


@pytest.mark.parametrize(
    ("alias", "wraps_aggregate", "stripped"),
    [
        ("__sort_key_0", False, True),
        ("__group_key_12", False, True),
        ("__group_key_12", True, False),
        ("__sort_key_", False, False),
        ("__sort_key_1a", False, False),
        ("_sort_key_0", False, False),
        ("__SORT_KEY_0", False, False),
    ],
)
def test_postprocess_only_columns(world, alias, wraps_aggregate, stripped):
    model, P = world
    column = AggregateExpression("count", P) if wraps_aggregate else P.age
    query = model.select(P.name)
    query.projections.append(AliasedExpression(column, alias))
    query.projections.append(P.id)
    main._strip_postprocess_only_columns(query)
    assert len(query.projections) == (2 if stripped else 3)
    assert query.projections[0] is not None and query.projections[-1] is not None


def test_a_union_strips_its_members_only(world):
    model, P = world
    member = model.select(P.name, AliasedExpression(P.age, "__sort_key_0"))
    u = union(member)
    u.projections.append(AliasedExpression(P.age, "__sort_key_0"))
    main._strip_postprocess_only_columns(u)
    assert len(member.projections) == 1 and len(u.projections) == 1


def test_the_aggregate_walk_opens_one_level_of_lists(world):
    _, P = world
    rank = RankExpression([SortKey(P.age, "ASC")])
    assert not main._contains_aggregate_or_window(None)
    assert main._contains_aggregate_or_window(FunctionCallExpression("f", [[rank]]))
    assert not main._contains_aggregate_or_window(FunctionCallExpression("f", [[[rank]]]))
    assert main._contains_aggregate_or_window(P.age + AggregateExpression("sum", P.age))


def test_to_sql_leaves_out_hidden_columns_and_runs(world):
    model, P = world
    query = model.where(P.age > 1).select(P.name)
    sql = query.to_sql()
    assert "__sort_key_" not in sql
    assert (
        model.con.execute(sql).fetchall()
        == model.con.execute("SELECT name FROM person WHERE age > 1").fetchall()
    )


def test_a_failed_to_sql_leaves_the_statement_lock_free(world, monkeypatch):
    import threading

    model, P = world
    real = main.sync_catalog_to_cpp

    def failing(model):
        raise RuntimeError("sync down")

    monkeypatch.setattr(main, "sync_catalog_to_cpp", failing)
    with pytest.raises(RuntimeError, match="sync down"):
        model.where(P.age > 30).select(P.name).to_sql()
    monkeypatch.setattr(main, "sync_catalog_to_cpp", real)
    texts: list = []
    worker = threading.Thread(
        target=lambda: texts.append(model.where(P.age > 30).select(P.name).to_sql())
    )
    worker.start()
    worker.join(timeout=30)
    assert len(texts) == 1 and model.con.execute(texts[0]).fetchall() == [("Ada",)]
