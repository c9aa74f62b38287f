"""The identities a query binds, the gate that skips evaluating a clean model for a query,
and the per-component rewriting and semiring step run before each evaluation."""

from __future__ import annotations

import datetime
from types import SimpleNamespace

import pytest

from korvo_duckdb.compiler import datalog_compiler
from korvo_duckdb.compiler.datalog_compiler import (
    TROPICAL,
    VITERBI,
    _detect_bound_constants,
    _query_can_affect_rules,
    apply_datalog_preprocessing_and_rewrites,
    evaluate_datalog_rules,
)
from korvo_duckdb.expression import Expression
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, Integer, String


@pytest.fixture
def people(model):
    P = model.Concept("Person", identify_by={"id": Integer})
    E = model.Concept("Employee", extends=[P])
    C = model.Concept("City", identify_by={"id": Integer})
    P.age = model.Property(f"{P} is {Integer:age} years old")
    C.name = model.Property(f"{C} is called {String:name}")
    P.lives = model.Relationship(f"{P} lives in {C:city}")
    P.local = model.Relationship(f"{P} is local to {C:city}")
    return SimpleNamespace(model=model, P=P, E=E, C=C)


def _cases(people):
    P, C = people.P, people.C
    p, q, c = P.ref(), P.ref(), C.ref()
    return {
        "id": ([p.id == 5], {"Person": {5}}),
        "concept id": ([P.id == 5], {"Person": {5}}),
        "literal on the left": ([Expression(7, "=", p.id)], {"Person": {7}}),
        # Built directly: the operator refuses a word against an Integer property.
        "text and Boolean": (
            [Expression(p.id, "=", "a"), q.id == True],  # noqa: E712
            {"Person": {"a", True}},
        ),
        "two ids": ([p.id == q.id], {}),
        "other property": ([p.age == 5], {}),
        "not equal, greater": ([p.id != 5, p.id > 5], {}),
        "negated": ([~(p.id == 5)], {}),
        "disjunction": ([(p.id == 1) | (q.id == 2)], {}),
        "nested conjunction": (
            [(p.id == 1) & ((q.id == 2) & (p.age > 3)), c.id == 9.5],
            {"Person": {1, 2}, "City": {9.5}},
        ),
        "none, parameter, date": (
            [
                p.id == None,  # noqa: E711
                p.id == Parameter("k"),
                Expression(p.id, "=", datetime.date(2024, 1, 1)),
            ],
            {},
        ),
    }


CASE_NAMES = [
    "id",
    "concept id",
    "literal on the left",
    "text and Boolean",
    "two ids",
    "other property",
    "not equal, greater",
    "negated",
    "disjunction",
    "nested conjunction",
    "none, parameter, date",
]


@pytest.mark.parametrize("case", CASE_NAMES)
def test_bound_constants_of_filters(people, case):
    filters, expected = _cases(people)[case]
    found = _detect_bound_constants(SimpleNamespace(filters=filters))
    assert found == expected
    assert list(found) == list(expected)  # first found, first listed


def test_no_query_or_no_filters_binds_nothing(people):
    assert _detect_bound_constants(None) == {}
    assert _detect_bound_constants(object()) == {}
    query = people.model.where(people.P.id == 3)
    assert _detect_bound_constants(query) == {"Person": {3}}


def test_whether_a_query_can_affect_rules(people):
    model, P, E, C = people.model, people.P, people.E, people.C

    def can(*filters):
        return _query_can_affect_rules(model, SimpleNamespace(filters=list(filters)))

    assert can(P.id == 1) is False  # no rules yet
    p, c = P.ref(), C.ref()
    model.where(P.lives(p, c), c.name == "Oslo").define(P.local(p, c))
    assert can(P.id == 1) is True
    assert can(C.id == 1) is True  # the city is read by the body only
    assert can(E.id == 1) is False  # a subtype's name does not match its supertype's
    assert can(P.age == 1) is False


# --------------------------------------------------------------------------
# Rewriting and semirings per component
# --------------------------------------------------------------------------


class Weighted:
    """Node values folded over weighted edges, one seed rule and one recursive rule."""

    def __init__(self, model, fold=None) -> None:
        self.model = model
        N = self.N = model.Concept("Node", identify_by={"id": Integer})
        E = self.E = model.Concept("Edge", identify_by={"id": Integer})
        E.src = model.Property(f"{E} starts at {N:src}")
        E.dst = model.Property(f"{E} ends at {N:dst}")
        E.w = model.Property(f"{E} weighs {Float:w}")
        N.val = model.Property(f"{N} holds {Float:val}")
        model.define(*(N.new(id=i) for i in range(1, 4)))
        model.define(
            E.new(id=1, src=N.lookup(id=1), dst=N.lookup(id=2), w=0.5),
            E.new(id=2, src=N.lookup(id=2), dst=N.lookup(id=3), w=0.25),
        )
        a, b, e = N.ref(), N.ref(), E.ref()
        model.where(a.id == 1).define(a.val(0.0))
        fold = fold or (lambda a, e: agg.min(a.val + e.w))
        model.where(e.src == a, e.dst == b).define(b.val(fold(a, e)))

    @property
    def val(self):
        return self.N.properties["val"]


@pytest.fixture
def spies(monkeypatch):
    seen = SimpleNamespace(magic=[], checks=[], cleanups=[])

    def apply(model, props, rules, bound):
        seen.magic.append(({p.name for p in props}, list(rules), bound))
        return [], [], []

    monkeypatch.setattr(datalog_compiler, "apply_magic_sets", apply)
    monkeypatch.setattr(
        datalog_compiler,
        "verify_monotonicity",
        lambda model, rule, semiring: seen.checks.append((rule, semiring)),
    )
    monkeypatch.setattr(
        datalog_compiler, "cleanup_magic_sets", lambda model, *lists: seen.cleanups.append(lists)
    )
    return seen


def test_each_component_with_rules_is_rewritten_and_recursion_gets_its_semiring(model, spies):
    graph = Weighted(model)
    graph.val.semiring = VITERBI
    N = graph.N
    a, b = N.ref(), N.ref()
    N.best = model.Property(f"{N} scores {Float:best}")
    model.where(a.val > 1.0).define(a.best(a.val))  # not recursive: rewritten, no semiring
    query = model.where(N.id == 3)
    spies.magic.clear()
    spies.checks.clear()
    assert apply_datalog_preprocessing_and_rewrites(model, query) == ([], [], [])
    seed, fold, best = model.datalog_rules
    # Base components (src, dst, w, id) have no rules and are not visited.
    assert spies.magic == [
        ({"val"}, [seed, fold], {"Node": {3}}),
        ({"best"}, [best], {"Node": {3}}),
    ]
    assert graph.val.semiring is TROPICAL
    assert N.properties["best"].__dict__.get("semiring") is None
    assert spies.checks == [(seed, TROPICAL), (fold, TROPICAL)]
    del a, b


@pytest.mark.parametrize(
    ("fold", "kept"),
    [
        pytest.param(lambda a, e: agg.min(a.val * e.w), VITERBI, id="pair-with-no-semiring"),
        pytest.param(lambda a, e: a.val + e.w, VITERBI, id="no-aggregate"),
    ],
)
def test_recursion_without_a_known_fold_keeps_its_semiring(model, spies, fold, kept):
    graph = Weighted(model, fold)
    graph.val.semiring = kept
    assert apply_datalog_preprocessing_and_rewrites(model) == ([], [], [])
    assert graph.val.semiring is kept and spies.checks == []


def test_conflicting_folds_raise_and_what_was_made_is_released(model, spies, monkeypatch):
    graph = Weighted(model)
    N, E = graph.N, graph.E
    a, b, e = N.ref(), N.ref(), E.ref()
    model.where(e.src == a, e.dst == b).define(b.val(agg.max(a.val * e.w)))
    made = (["magic_node_val_temp"], ["Magic_Node_val"], [("rule", "filter")])
    monkeypatch.setattr(datalog_compiler, "apply_magic_sets", lambda *args: made)
    with pytest.raises(
        ValueError,
        match=r"conflicting aggregate/propagation operations detected for recursive property "
        r"'val': \{\(",
    ):
        apply_datalog_preprocessing_and_rewrites(model)
    assert spies.cleanups == [tuple(list(x) for x in made)]


def test_no_rules_no_rewriting(model, spies):
    assert apply_datalog_preprocessing_and_rewrites(model) == ([], [], [])
    assert _query_can_affect_rules(model, model.where()) is False
    assert spies.magic == []


# --------------------------------------------------------------------------
# The driver's gate
# --------------------------------------------------------------------------


def test_a_query_passes_its_constants_and_a_clean_model_is_not_evaluated_again(model, spies):
    graph = Weighted(model)
    N = graph.N
    frame = model.where(N.id == 3).select(N.val.alias("v")).to_df()
    assert frame["v"].tolist() == [0.75]
    evaluated = len(spies.cleanups)
    # Everything was evaluated whole: no query's constants can add to it.
    frame = model.where(N.id == 2).select(N.val.alias("v")).to_df()
    evaluate_datalog_rules(model, model.where(N.id == 2))
    assert frame["v"].tolist() == [0.5] and len(spies.cleanups) == evaluated


def test_after_a_goal_directed_evaluation_a_query_binding_a_rule_concept_evaluates(
    model, spies, monkeypatch
):
    graph = Weighted(model)
    N = graph.N
    model.flush_and_evaluate()  # loads the edges and evaluates every rule whole
    made = (["magic_node_val_temp"], [], [])
    monkeypatch.setattr(datalog_compiler, "apply_magic_sets", lambda *args: made)
    model.datalog_dirty = True
    spies.cleanups.clear()
    evaluate_datalog_rules(model, model.where(N.id == 3))
    assert model.datalog_dirty is False and spies.cleanups == [made]

    def evaluations_after(query) -> int:
        before = len(spies.cleanups)
        evaluate_datalog_rules(model, query)
        return len(spies.cleanups) - before

    # the stored rows answer N.id == 3 alone: that query reads them, any other
    # (one binding nothing included) evaluates again
    assert evaluations_after(model.where(N.id == 3)) == 0
    assert evaluations_after(model.where(N.val > 0.0)) == 1  # binds nothing
    evaluate_datalog_rules(model, model.where(N.id == 3))
    assert evaluations_after(None) == 1
    evaluate_datalog_rules(model, model.where(N.id == 3))
    assert evaluations_after(model.where(N.id == 2)) == 1
    evaluate_datalog_rules(model, model.where(N.id == 3))  # rows for another node
    # A query answered through the library hands its constants to the rewriting.
    seen = []
    monkeypatch.setattr(
        datalog_compiler, "apply_magic_sets", lambda m, p, r, bound: seen.append(bound) or made
    )
    frame = model.where(N.id == 2).select(N.val.alias("v")).to_df()
    assert frame["v"].tolist() == [0.5] and seen == [{"Node": {2}}]
    # The same query again reads the rows its own constants were evaluated for.
    frame = model.where(N.id == 2).select(N.val.alias("v")).to_df()
    assert frame["v"].tolist() == [0.5] and seen == [{"Node": {2}}]

    def broken(model, query):
        raise RuntimeError("cannot tell")

    monkeypatch.setattr(datalog_compiler, "_query_can_affect_rules", broken)
    assert evaluations_after(model.where(N.val > 0.0)) == 1
