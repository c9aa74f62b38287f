"""Bodyless rules: the define entry, the pending queue and its flush, the settle loop and rule records."""

import pytest
from db_helpers import rows
from loader_world import people_with_rows

from korvo_duckdb.compiler.datalog_rule import DatalogRule
from korvo_duckdb.model_helpers import RuleBuilder
from korvo_duckdb.model_requirements import RuleResult
from korvo_duckdb.query import Query


@pytest.fixture
def world(model):
    return people_with_rows(model)


def _cross_concept_rule(model, world):
    """A pending rule that fails when applied: a value read from another concept."""
    P, C = world.Person, world.Company
    return RuleBuilder(model, (P.name(C.name),))


def _literal_rule(model, world, person_id, name):
    P = world.Person
    return RuleBuilder(model, (P.new(id=person_id, name=name),))


def test_a_rule_head_waits_and_its_where_turns_it_into_a_rule(model, world):
    P = world.Person
    model._datalog_data_dirty = False
    pending = model.define(P.new(id=9, name=P.name))
    assert isinstance(pending, RuleBuilder) and model._pending_rules == [pending]
    assert pending.where(P.age > 3) is model
    assert model._pending_rules == []
    (rule,) = model.datalog_rules
    assert rule.consequences == pending.consequences and rule.query.filters[0].op == ">"
    assert model.datalog_dirty is True and model._datalog_data_dirty is False
    # A second where on the same builder defines a second rule.
    pending.where(P.age > 5)
    assert len(model.datalog_rules) == 2


def test_where_without_conditions_writes_at_once(model, world):
    P = world.Person
    pending = model.define(P.new(id=7, name="Gil"), P.knows(P.lookup(id=7), P.lookup(id=1)))
    assert pending.where() is model
    assert model._pending_rules == [] and model.datalog_rules == []
    assert rows(model, "SELECT name FROM person WHERE id = 7") == [("Gil",)]


def test_flush_modes_over_three_rules_with_the_middle_one_failing(model, world):
    def queue():
        model._pending_rules[:] = []
        return [
            _literal_rule(model, world, 10, "a"),
            _cross_concept_rule(model, world),
            _literal_rule(model, world, 11, "b"),
        ]

    first, bad, third = queue()
    with pytest.raises(ValueError, match=r"^model\.define\(name\(\.\.\.\)\) with no"):
        model.flush_pending_rules()
    # The failing rule is dropped (it would fail every later flush); the rest
    # wait, and the next statement's settle applies them.
    assert model._pending_rules == [third]
    assert rows(model, "SELECT id FROM person WHERE id >= 10") == [(10,), (11,)]

    for mode, left in (("collect", ["bad"]), ("skip", []), ("ignore", [])):
        first, bad, third = queue()
        names = {id(first): "first", id(bad): "bad", id(third): "third"}
        results = model.flush_pending_rules(mode)
        assert [(r.rule, r.ok) for r in results] == [(first, True), (bad, False), (third, True)]
        assert isinstance(results[1].error, ValueError) and results[0].error is None
        assert [names[id(rule)] for rule in model._pending_rules] == left
    assert model.flush_pending_rules() is None and model.flush_pending_rules("skip") == []


def test_an_interrupt_drops_the_rule_it_stopped_and_keeps_the_rules_after_it(
    model, world, monkeypatch
):
    from korvo_duckdb import model_rules

    _literal_rule(model, world, 20, "x")
    second = _literal_rule(model, world, 21, "y")
    third = _literal_rule(model, world, 22, "z")
    real = model_rules._apply_one_pending_rule

    def interrupted(model, rule):
        if rule is second:
            raise KeyboardInterrupt
        real(model, rule)

    monkeypatch.setattr(model_rules, "_apply_one_pending_rule", interrupted)
    with pytest.raises(KeyboardInterrupt, match="taken off the model's pending work") as stop:
        model.flush_pending_rules("collect")
    assert "the 1 definition(s) after it are still pending" in str(stop.value)
    # Applied later, the stopped rule would do what the user stopped.
    assert model._pending_rules == [third]
    monkeypatch.setattr(model_rules, "_apply_one_pending_rule", real)
    model.flush_pending_rules()
    assert rows(model, "SELECT id FROM person WHERE id >= 20 ORDER BY id") == [(20,), (22,)]


def test_rule_labels(model, world):
    P = world.Person
    describe = __import__("korvo_duckdb.model_rules", fromlist=["_"])._describe_rule_builder
    assert describe(RuleBuilder(model, (P.age(P.age + 1),))) == "Person.age"
    fact = P.new(id=1)
    assert describe(RuleBuilder(model, (fact,))) == str(fact)
    empty = RuleBuilder(model, ())
    assert describe(empty) == repr(empty)
    result = RuleResult(empty, "Person.age", False, ValueError("bad value"))
    assert repr(result) == "RuleResult('Person.age', FAILED: ValueError: bad value)"
    assert repr(RuleResult(empty, "x", True)) == "RuleResult('x', ok)"
    with pytest.raises(AttributeError):
        result.extra = 1


def test_a_creation_reading_another_concept_becomes_a_standing_rule(model, world):
    P, C = world.Person, world.Company
    model.define(C.new(code=P.name))
    model.flush_pending_rules()
    (rule,) = model.datalog_rules
    assert rule.query.filters == [P]
    # A creation reading only looked-up entities is written once instead.
    model.define(P.new(id=30, name="Lu", knows=P.lookup(id=1)))
    model.flush_pending_rules()
    assert len(model.datalog_rules) == 1
    assert rows(model, "SELECT name FROM person WHERE id = 30") == [("Lu",)]


def test_define_facts_adds_one_rule_per_fact_and_marks_rules_only(model, world):
    P = world.Person
    model._datalog_data_dirty = False
    assert model.define_facts() is model and model.datalog_dirty is True
    model.datalog_dirty = False
    model._datalog_data_dirty = False
    first, second = P.new(id=40), P.new(id=41)
    model.define_facts(first, second)
    assert [rule.consequences for rule in model.datalog_rules] == [[first], [second]]
    assert all(rule.query.filters == [] for rule in model.datalog_rules)
    assert model._datalog_data_dirty is False


def test_rule_records_refuse_shapes_they_cannot_evaluate(model, world):
    P = world.Person
    body = Query(model, [P.age > 1])
    with pytest.raises(ValueError, match="2\\+ independent consequences"):
        DatalogRule((P.age(1), P.name("x")), body)
    creation = P.new(id=50)
    rule = DatalogRule((creation, creation.age(3)), body)
    assert rule.head_properties == {P.properties["age"]} | {P.properties.get("id")} - {None}
    union = model.union(Query(model, [P.age > 1]), Query(model, [P.age > 2]))
    with pytest.raises(NotImplementedError, match="union\\(\\)/intersect"):
        DatalogRule((P.age(1), P.name("x")), Query(model, [union]))
    assert model.datalog_rules == []


# ----------------------------------------------------------------------
# The settle loop
# ----------------------------------------------------------------------


@pytest.fixture
def recorded(monkeypatch):
    """Rule evaluation and pending-rule application replaced by recorders (no statements).

    `fail_rules` makes evaluation raise; `fail_pending` holds builders whose
    application raises.
    """
    from korvo_duckdb import model_rules
    from korvo_duckdb.compiler import datalog_compiler

    log = type("Log", (), {})()
    log.events, log.fail_rules, log.fail_pending = [], False, set()

    def evaluate(model, query=None):
        if not model.datalog_dirty:
            return
        log.events.append("evaluate")
        if log.fail_rules:
            raise RuntimeError("rule blew up")
        model.datalog_dirty = False

    def apply(model, rule):
        log.events.append("apply")
        if id(rule) in log.fail_pending:
            raise LookupError("pending rule failed")

    monkeypatch.setattr(datalog_compiler, "evaluate_datalog_rules", evaluate)
    monkeypatch.setattr(model_rules, "_apply_one_pending_rule", apply)
    return log


def test_settling_evaluates_flushes_and_evaluates_again(model, world, recorded):
    model.datalog_dirty = False
    RuleBuilder(model, ())
    assert model.flush_and_evaluate() is None
    assert recorded.events == ["apply"]  # no rules: the flush marks nothing dirty
    recorded.events.clear()
    model.define_facts(world.Person.new(id=61))
    RuleBuilder(model, ())
    model.flush_and_evaluate()
    assert recorded.events == ["evaluate", "apply", "evaluate"]
    assert model.flush_and_evaluate("collect") == []


def test_a_failing_rule_is_a_value_error_every_time(model, world, recorded):
    recorded.fail_rules = True
    model.define_facts(world.Person.new(id=62))
    for _ in range(2):
        with pytest.raises(ValueError, match="^rule blew up$"):
            model.flush_and_evaluate()
    # Collecting: one pass only, one failed result per rule, the rules kept dirty.
    recorded.events.clear()
    (result,) = model.flush_and_evaluate("collect")
    assert recorded.events == ["evaluate"] and not result.ok and model.datalog_dirty
    assert isinstance(result.rule, DatalogRule) and str(result.error) == "rule blew up"
    # Skipping drops the failed rules for good.
    assert [r.ok for r in model.flush_and_evaluate("skip")] == [False]
    assert model.datalog_rules == [] and model.datalog_dirty is False


def test_a_failing_pending_rule_keeps_its_own_error(model, world, recorded):
    bad = RuleBuilder(model, ())
    recorded.fail_pending.add(id(bad))
    with pytest.raises(LookupError):
        model.flush_and_evaluate()
    recorded.events.clear()
    results = model.flush_and_evaluate("collect")
    # The rule stays pending, so every pass flushes it again; it is listed once.
    assert recorded.events == ["apply"] * 10
    assert [(r.rule, r.ok) for r in results] == [(bad, False)]


def test_collect_mode_lists_a_rule_once_with_its_latest_outcome(model, world, recorded):
    model.define_facts(world.Person.new(id=70))
    good = RuleBuilder(model, ())
    results = model.flush_and_evaluate("collect")
    assert recorded.events == ["evaluate", "apply", "evaluate"]
    assert [(type(r.rule).__name__, r.ok) for r in results] == [
        ("DatalogRule", True),
        ("RuleBuilder", True),
    ]
    assert results[1].rule is good and model._pending_rules == []


def test_deferred_settling_does_nothing_inside_the_block(model, world):
    rule = _literal_rule(model, world, 80, "d")
    with model.deferred_evaluation():
        assert model.flush_and_evaluate("collect") == []
        assert model._pending_rules == [rule]
    assert model._pending_rules == []


def test_a_model_without_a_pending_list_gets_one(model, world):
    del model._pending_rules
    assert model.flush_pending_rules() is None and model.flush_pending_rules("collect") == []
    assert "_pending_rules" not in model.__dict__
    builder = RuleBuilder(model, ())
    assert model._pending_rules == [builder]
