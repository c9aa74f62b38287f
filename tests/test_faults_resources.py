"""Resources a program can exhaust through the library: memory held for the texts of
queries it once ran, and the interpreter's stack on deeply nested expressions."""

from __future__ import annotations

import gc
import re
import sys
import threading
import tracemalloc
from concurrent.futures import ThreadPoolExecutor

import pandas as pd
import pytest

import korvo_duckdb as kd
from korvo_duckdb import Integer, Model, String


def rows(frame) -> list:
    return sorted(tuple(r) for r in frame.itertuples(index=False))


def test_large_literals_are_answered_and_not_kept_once_the_model_is_gone(monkeypatch):
    # Texts that need escaping, so the escaped form is about three times the size.
    def literal(i: int) -> str:
        return f"{i} " + "a b, " * 40_000

    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    tracemalloc.start()
    try:
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        model = Model()
        P = model.Concept("Doc", identify_by={"id": Integer})
        P.body = model.Property(f"{P} has {String:body}")
        model.define(P.new(id=1, body=literal(7)), P.new(id=2, body="short"))
        answers = {}
        for i in range(40):
            d = P.ref()
            answers[i] = rows(model.where(d.body == literal(i)).select(d.id).to_df())
        expected = model.con.execute("SELECT id FROM doc WHERE body = ?", [literal(7)]).fetchall()
        model.con._con.close()
        del model, P, d
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert expected == [(1,)]
    assert answers == {i: expected if i == 7 else [] for i in range(40)}
    # Forty distinct ~200 kB literals: nothing of them may stay behind.
    assert grown < 4_000_000, f"{grown:,} bytes still held after the model is gone"


# -- deeply nested expressions ---------------------------------------------------------

A_VALUES = [3, 600, 995, 1200, 2600]


@pytest.fixture
def numbers(model):
    P = model.Concept("Num", identify_by={"id": Integer})
    P.a = model.Property(f"{P} has {Integer:a}")
    model.define(*(P.new(id=i, a=a) for i, a in enumerate(A_VALUES, start=1)))
    return model, P, pd.DataFrame({"id": range(1, len(A_VALUES) + 1), "a": A_VALUES})


def chain(kind: str, p, depth: int):
    """A query nesting `depth` operators of one kind, and its answer over a frame."""
    if kind == "and":
        expr = p.a != 0
        for i in range(1, depth):
            expr = expr & (p.a != i)
        return (p.id,), lambda f: f[f.a >= depth][["id"]], expr
    if kind == "or":
        expr = p.a == 0
        for i in range(1, depth):
            expr = expr | (p.a == i)
        return (p.id,), lambda f: f[f.a < depth][["id"]], expr
    if kind == "not":
        expr = p.a > 700
        for _ in range(depth):
            expr = kd.not_(expr)
        keep = (lambda f: f.a > 700) if depth % 2 == 0 else (lambda f: f.a <= 700)
        return (p.id,), lambda f: f[keep(f)][["id"]], expr
    expr = p.a
    for _ in range(depth):
        expr = expr + 1
    return (p.id, expr.alias("s")), lambda f: f.assign(s=f.a + depth)[["id", "s"]], None


KINDS = ["and", "or", "not", "plus"]


@pytest.mark.parametrize("depth", [501, 990])
@pytest.mark.parametrize("kind", KINDS)
def test_deep_chains_are_answered_up_to_the_engines_limit(numbers, kind, depth):
    model, P, frame = numbers
    limit = sys.getrecursionlimit()
    p = P.ref()
    projections, answer, condition = chain(kind, p, depth)
    query = model.where(p if condition is None else condition).select(*projections)
    expected = sorted(tuple(r) for r in answer(frame).itertuples(index=False))
    assert rows(query.to_df()) == expected
    assert sorted(model.con.execute(query.to_sql()).fetchall()) == expected
    # The room a deep compile took is given back.
    assert sys.getrecursionlimit() == limit


@pytest.mark.parametrize("kind", ["and", "not"])
def test_a_rule_with_a_deep_body_is_declared_and_evaluated(numbers, kind):
    model, P, frame = numbers
    P.hit = model.Property(f"{P} is hit {Integer:hit}")
    _, answer, condition = chain(kind, P, 600)
    model.where(condition).define(P.hit(1))
    expected = sorted(tuple(r) for r in answer(frame).itertuples(index=False))
    assert expected
    assert rows(model.where(P.hit == 1).select(P.id).to_df()) == expected


def test_connective_chains_bind_flat_beyond_a_thousand(numbers):
    model, P, frame = numbers
    p = P.ref()
    _, answer, condition = chain("and", p, 1500)
    expected = sorted(tuple(r) for r in answer(frame).itertuples(index=False))
    assert expected
    assert rows(model.where(condition).select(p.id).to_df()) == expected


@pytest.mark.parametrize(
    ("kind", "depth", "call", "limit"),
    [
        ("not", 1500, "where(...)", "1000"),
        ("plus", 1500, "select(...)", "1000"),
        ("and", 2500, "where(...)", "2000"),
        ("or", 2500, "where(...)", "2000"),
    ],
)
def test_chains_beyond_the_engines_limit_are_refused_by_name(numbers, kind, depth, call, limit):
    model, P, _ = numbers
    recursion_limit = sys.getrecursionlimit()
    p = P.ref()
    projections, _, condition = chain(kind, p, depth)
    query = model.where(p if condition is None else condition).select(*projections)
    for run in (query.to_df, query.to_sql):
        with pytest.raises(ValueError, match=rf"{re.escape(call)} is nested \d+ levels.*{limit}"):
            run()
    assert sys.getrecursionlimit() == recursion_limit
    # Nothing is left behind: the model answers its next question.
    q = P.ref()
    assert rows(model.where(q.a > 1000).select(q.id).to_df()) == [(4,), (5,)]


def test_deep_compiles_in_threads_at_once_give_the_limit_back(monkeypatch):
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    limit = sys.getrecursionlimit()
    start = threading.Barrier(4)

    def answer(depth: int) -> list:
        model = Model()
        try:
            P = model.Concept("Num", identify_by={"id": Integer})
            P.a = model.Property(f"{P} has {Integer:a}")
            model.define(P.new(id=1, a=5), P.new(id=2, a=-5))
            p = P.ref()
            projections, _, _ = chain("plus", p, depth)
            query = model.where(p).select(*projections)
            start.wait()
            return rows(query.to_df())
        finally:
            model.con._con.close()

    depths = [600, 700, 800, 990]
    with ThreadPoolExecutor(max_workers=4) as pool:
        answers = list(pool.map(answer, depths))
    assert answers == [[(1, 5 + d), (2, -5 + d)] for d in depths]
    assert sys.getrecursionlimit() == limit
