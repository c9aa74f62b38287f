"""After rule additions alone, only the rules those additions can change are evaluated.

Which rules ran is read off the model's connection: the evaluation statement
names them, or names none for every rule. Every answer is checked against
hand-written SQL over the same rows.
"""

from __future__ import annotations

from types import SimpleNamespace

import pytest

from korvo_duckdb.compiler import datalog_catalog_sync, datalog_compiler, datalog_narrowing
from korvo_duckdb.compiler.datalog_catalog_sync import rule_name
from korvo_duckdb.compiler.datalog_compiler import (
    _affected_rule_names,
    _physical_relation_key,
    evaluate_datalog_rules,
)
from korvo_duckdb.types import Integer, String
from tests.evaluation_probe import EVERY_RULE, EvaluationProbe

RELATIONS = ("edge", "link", "one", "two", "three", "reach", "back", "mirror")


def table(name: str) -> str:
    return f"rel_node_{name}_node"


class Rules:
    """Node with base relations `edge` and `link` and derived ones, rules added by label."""

    def __init__(self, model, nodes: int = 5) -> None:
        self.model = model
        N = self.N = model.Concept("Node", identify_by={"id": Integer})
        for name in RELATIONS:
            setattr(N, name, model.Relationship(f"{N} {name} {N:dst}"))
        model.define(*(N.new(id=i) for i in range(1, nodes + 1)))
        self.by_label: dict = {}
        self.probe = EvaluationProbe(model)

    def insert(self, relation: str, pairs) -> None:
        values = ", ".join(f"({a}, {b})" for a, b in pairs)
        self.model.con.execute(f"INSERT INTO {table(relation)} VALUES {values}")

    def copy(self, label: str, source: str, head: str, swap: bool = False) -> None:
        """Rule `label`: head(a, b) for each source(a, b) (head(b, a) when swapped)."""
        N = self.N
        a, b = N.ref(), N.ref()
        target = getattr(N, head)
        self._add(
            label,
            self.model.where(getattr(N, source)(a, b)),
            target(b, a) if swap else target(a, b),
        )

    def step(self, label: str, head: str, via: str) -> None:
        """Rule `label`: head(a, c) for each head(a, b) and via(b, c)."""
        N = self.N
        a, b, c = N.ref(), N.ref(), N.ref()
        where = self.model.where(getattr(N, head)(a, b), getattr(N, via)(b, c))
        self._add(label, where, getattr(N, head)(a, c))

    def _add(self, label: str, where, head) -> None:
        where.define(head)
        self.by_label[rule_name(self.model.datalog_rules[-1])] = label

    def evaluate(self) -> set:
        """Evaluate; the labels of the rules the engine was asked to evaluate."""
        self.probe.clear()
        evaluate_datalog_rules(self.model)
        assert self.model.datalog_dirty is False
        evaluations = self.probe.evaluations()
        assert len(evaluations) <= 1
        asked = evaluations[0] if evaluations else set()
        if asked == EVERY_RULE:
            asked = {rule_name(rule) for rule in self.model.datalog_rules}
        return {self.by_label[name] for name in asked}

    def rows(self, relation: str) -> list:
        return self.sql(f"SELECT * FROM {table(relation)}")

    def sql(self, text: str) -> list:
        return sorted(map(tuple, self.model.con.execute(text).fetchall()))


def test_an_added_rule_runs_with_its_readers_but_not_its_feeders(model):
    rules = Rules(model)
    rules.insert("edge", [(1, 2), (2, 3)])
    rules.copy("A", "edge", "one")
    rules.copy("C", "two", "three")
    assert rules.evaluate() == {"A", "C"}
    assert rules.rows("three") == []
    rules.copy("B", "one", "two")
    rules.copy("F", "edge", "mirror", swap=True)
    # B feeds C; F touches nothing they read or write; A only feeds B.
    assert rules.evaluate() == {"B", "C", "F"}
    assert rules.rows("three") == rules.rows("two") == rules.rows("one") == rules.rows("edge")
    assert rules.rows("mirror") == [(2, 1), (3, 2)]
    assert model.datalog_rules == model._datalog_evaluated_rules and len(model.datalog_rules) == 4


def test_a_co_writer_runs_so_its_rows_survive_and_its_readers_run_too(model):
    rules = Rules(model)
    rules.insert("edge", [(1, 2), (2, 3), (5, 1)])
    rules.insert("link", [(3, 4), (4, 5)])
    rules.copy("D", "edge", "reach")
    rules.step("R", "reach", "edge")
    rules.copy("E", "reach", "back", swap=True)
    rules.copy("F", "edge", "mirror", swap=True)
    assert rules.evaluate() == {"D", "R", "E", "F"}
    # B and G write `reach` with D and R; E reads it; F stays out.
    rules.copy("B", "link", "reach")
    rules.copy("G", "link", "reach", swap=True)
    assert rules.evaluate() == {"B", "G", "D", "R", "E"}
    closure = rules.sql(f"""
        WITH RECURSIVE r(s, t) AS (
            SELECT source_id, target_id FROM {table("edge")}
            UNION SELECT source_id, target_id FROM {table("link")}
            UNION SELECT target_id, source_id FROM {table("link")}
            UNION SELECT r.s, e.target_id FROM r JOIN {table("edge")} e ON e.source_id = r.t
        ) SELECT s, t FROM r""")
    assert rules.rows("reach") == closure and (1, 3) in closure
    assert rules.rows("back") == sorted((t, s) for s, t in closure)
    assert rules.rows("mirror") == [(1, 5), (2, 1), (3, 2)]


def test_doubtful_cases_evaluate_every_rule(model, monkeypatch):
    rules = Rules(model)
    rules.insert("edge", [(1, 2)])
    rules.insert("link", [(3, 4)])
    rules.copy("A", "edge", "one")
    rules.copy("A2", "link", "one")
    rules.copy("C", "two", "three")
    assert rules.evaluate() == {"A", "A2", "C"}  # the first evaluation is never narrowed
    # A data write as well as an added rule.
    rules.insert("edge", [(2, 3)])
    rules.copy("B", "one", "two")
    assert rules.evaluate() == {"A", "A2", "B", "C"}
    assert rules.rows("three") == [(1, 2), (2, 3), (3, 4)]
    # No answer from the dependency statement, and no registration at the
    # declaration (which brings the rule's own rows).
    monkeypatch.setattr(datalog_narrowing, "_DEPENDENCIES", "SELECT * FROM no_such_table")
    monkeypatch.setattr(datalog_catalog_sync, "_REGISTER_CHECKED", "SELECT * FROM no_such_table")
    rules.copy("F", "edge", "mirror", swap=True)
    assert rules.evaluate() == {"A", "A2", "B", "C", "F"}
    monkeypatch.undo()
    # A co-writer taken away: `one` is rebuilt from A alone, and so are its readers.
    model.datalog_rules.remove(model.datalog_rules[1])
    rules.copy("H", "edge", "back")
    assert rules.evaluate() == {"A", "B", "C", "F", "H"}
    assert rules.rows("one") == rules.rows("two") == rules.rows("three") == [(1, 2), (2, 3)]
    # Marked due with nothing added, taken away or written: nothing to run.
    with model.rule_only_change():
        model.datalog_dirty = True
    assert rules.evaluate() == set()
    # Marked due outside `rule_only_change`: every rule.
    model.datalog_dirty = True
    assert rules.evaluate() == {"A", "B", "C", "F", "H"}


def test_a_failed_narrowed_evaluation_puts_the_full_rule_list_back(model, monkeypatch):
    rules = Rules(model)
    rules.insert("edge", [(1, 2)])
    rules.copy("A", "edge", "one")
    rules.copy("C", "two", "three")
    rules.evaluate()
    full_list = model.datalog_rules
    rules.copy("B", "one", "two")
    expected = list(model.datalog_rules)
    monkeypatch.setattr(datalog_compiler, "_EVALUATE", "SELECT error('evaluation failed' || ?)")
    monkeypatch.setattr(
        datalog_compiler, "_EVALUATE_RULES", "SELECT error('evaluation failed' || ? || ?)"
    )
    with pytest.raises(Exception, match="evaluation failed"):
        evaluate_datalog_rules(model)
    assert model.datalog_rules is full_list and model.datalog_rules == expected
    assert model.datalog_dirty is True and model._evaluating_datalog is False
    monkeypatch.undo()
    # B still counts as added: the retry narrows the same way and answers.
    assert rules.evaluate() == {"B", "C"}
    assert rules.rows("three") == [(1, 2)]
    rules.copy("D", "edge", "reach")
    assert rules.evaluate() == {"D"}
    assert len(full_list) == 4 and full_list is model.datalog_rules


def test_dependency_rows_a_rule_is_missing_from_give_no_answer(model):
    rules = Rules(model)
    rules.copy("A", "edge", "one")
    rules.evaluate()
    assert _affected_rule_names(model, ["rule_0"]) is None
    assert _affected_rule_names(model, [rule_name(model.datalog_rules[0])]) == {
        rule_name(model.datalog_rules[0])
    }


def test_physical_keys_of_declared_members(model):
    A = model.Concept("Animal", identify_by={"id": Integer})
    model.Concept("Dog", extends=[A])
    model.Concept("Cat", extends=[A])
    A.name = model.Property(f"{A} has name {String:name}")
    A.friend = model.Relationship(f"{A} befriends {A:other}")
    keys = {
        path: _physical_relation_key(model, path)
        for path in ("Dog.friend", "Cat.friend", "Dog.name", "Cat.name")
    }
    # Subtypes share the supertype's bridge, but each keeps the column in its own table.
    assert keys == {
        "Dog.friend": "T:rel_animal_friend_animal",
        "Cat.friend": "T:rel_animal_friend_animal",
        "Dog.name": "C:dog.name",
        "Cat.name": "C:cat.name",
    }


def _concept(name, table=None, extends=(), **members):
    return SimpleNamespace(
        _concept_name=name, table_name=table, extends=list(extends), properties=members
    )


def _member(column=None, mapped_to=None, bridges=None):
    member = SimpleNamespace(column_name=column, mapped_to=mapped_to)
    if bridges is not None:
        member.bridge_for = lambda name: bridges.get(name, mapped_to)
    return member


_SHARED = SimpleNamespace(table_name="rel_shared")
_OWN = SimpleNamespace(table_name="rel_own")
_FOREIGN_KEY = SimpleNamespace()  # a foreign-key mapping names no table
_TOP = _concept("Top", "top", size=_member("size_top"))
_LEFT = _concept("Left", "left", [_TOP], size=_member("size_left"))
_RIGHT = _concept("Right", "right", [_TOP])
_BOTTOM = _concept("Bottom", "bottom", [_RIGHT, _LEFT])
_HIER = _concept("Hier", "hier", friend=_member(bridges={"Sub": _OWN}, mapped_to=_SHARED))
_SUB = _concept("Sub", "sub", [_HIER])
_FK = _concept(
    "Order", "orders", owner=_member("owner_id", _FOREIGN_KEY), tag=_member(None, _FOREIGN_KEY)
)
_STUB_MODEL = SimpleNamespace(
    _concepts={c._concept_name: c for c in (_TOP, _LEFT, _RIGHT, _BOTTOM, _HIER, _SUB, _FK)}
)


@pytest.mark.parametrize(
    ("path", "key"),
    [
        # Through two parents: Right (no member) then Left, found before Top's.
        ("Bottom.size", "C:bottom.size_left"),
        ("Sub.friend", "T:rel_own"),  # a subtype with a bridge of its own
        ("Hier.friend", "T:rel_shared"),
        ("Order.owner", "C:orders.owner_id"),
        ("Order.tag", "Order.tag"),
        ("Bottom.nothing", "Bottom.nothing"),
        ("Nobody.size", "Nobody.size"),
        ("rel_node_edge_node", "rel_node_edge_node"),
        ("Top.", "Top."),
    ],
)
def test_physical_keys_through_hierarchies_and_mappings(path, key):
    assert _physical_relation_key(_STUB_MODEL, path) == key


def _insert(rules):
    rules.insert("edge", [(3, 4)])


def _update(rules):
    rules.model.con.execute(f"UPDATE {table('edge')} SET target_id = 5 WHERE source_id = 1")


def _delete(rules):
    rules.model.con.execute(f"DELETE FROM {table('edge')}")


def _replace_table(rules):
    edge = table("edge")
    rules.model.con.execute(f"CREATE OR REPLACE TABLE {edge} AS SELECT * FROM {edge} LIMIT 0")


def _load_facts(rules):
    # A define settles once its load is committed; deferred, it leaves the
    # marks its writes made for the next evaluation to read.
    rules.model._deferring_evaluation = True
    rules.model.define(rules.N.new(id=9))


def _direct_define(rules):
    a, b = rules.N.ref(), rules.N.ref()
    rules.model.where().define(rules.N.mirror(a, b))


def _view(rules):
    N = rules.N
    rules.model.define(rules.model.Concept("Hub"), rules.model.where(N.id < 3).select(N.id))


def _rule(rules):
    rules.copy("B", "one", "two")


def _facts(rules):
    rules.model.define_facts(rules.N.one(rules.N.ref(), rules.N.ref()))


@pytest.mark.parametrize(
    ("change", "data_changed", "rules_dirty"),
    [
        (_insert, True, True),
        (_update, True, True),
        (_delete, True, True),
        (_replace_table, True, False),  # stops narrowing, starts no evaluation
        (_load_facts, True, True),
        (_direct_define, True, True),
        (_view, True, True),
        (_rule, False, True),
        (_facts, False, True),
    ],
    ids=lambda case: getattr(case, "__name__", str(case)).strip("_"),
)
def test_data_writes_stop_narrowing_and_rule_additions_do_not(
    model, change, data_changed, rules_dirty
):
    rules = Rules(model)
    rules.insert("edge", [(1, 2)])
    rules.copy("A", "edge", "one")
    rules.evaluate()
    assert model._datalog_data_dirty is False
    change(rules)
    assert model._datalog_data_dirty is data_changed and model.datalog_dirty is rules_dirty
