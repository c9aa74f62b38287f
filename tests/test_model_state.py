"""Model state: the self-flagging registries, the dirty flags and the connection slot."""

from __future__ import annotations

import sys
import types

import pytest

from korvo_duckdb.concept import Concept
from korvo_duckdb.model import Model, _DirtyAppendList, _DirtySetDict


@pytest.fixture
def bare() -> Model:
    """A model object whose constructor never ran: every flag at its default."""
    return Model.__new__(Model)


def _clean(model: Model) -> Model:
    model._schema_dirty = False
    return model


# (initial entries, operation, flags the schema)
DICT_OPERATIONS = [
    ("store new key", {"a": "x"}, lambda d: d.__setitem__("b", "y"), True),
    ("store the same value again", {"a": "x"}, lambda d: d.__setitem__("a", "x"), True),
    ("delete present key", {"a": "x"}, lambda d: d.__delitem__("a"), True),
    ("pop present key", {"a": "x"}, lambda d: d.pop("a"), True),
    ("pop absent key with default", {"a": "x"}, lambda d: d.pop("z", None), False),
    ("popitem", {"a": "x", "b": "y"}, lambda d: d.popitem(), True),
    ("setdefault absent key", {"a": "x"}, lambda d: d.setdefault("b", "y"), True),
    ("setdefault present key", {"a": "x"}, lambda d: d.setdefault("a", "other"), False),
    ("update from mapping", {}, lambda d: d.update({"a": "x", "b": "y"}), True),
    ("update from pairs", {}, lambda d: d.update([("a", "x")]), True),
    ("update from names", {}, lambda d: d.update(a="x"), True),
    ("update with nothing", {"a": "x"}, lambda d: d.update(), False),
    ("update with empty mapping", {"a": "x"}, lambda d: d.update({}), False),
    ("merge in place", {"a": "x"}, lambda d: d.__ior__({"b": "y"}), True),
    ("clear", {"a": "x", "b": "y"}, lambda d: d.clear(), True),
    ("clear when empty", {}, lambda d: d.clear(), False),
    ("reads", {"a": "x"}, lambda d: (d["a"], "a" in d, len(d), list(d), d.get("z")), False),
    ("views", {"a": "x"}, lambda d: (list(d.keys()), list(d.values()), list(d.items())), False),
]


@pytest.mark.parametrize(
    ("initial", "operation", "flags"),
    [row[1:] for row in DICT_OPERATIONS],
    ids=[row[0] for row in DICT_OPERATIONS],
)
def test_dirty_dict_flags_exactly_on_change_and_behaves_like_a_dict(
    bare, initial, operation, flags
):
    registry = _DirtySetDict(bare, initial)
    plain = dict(initial)
    _clean(bare)

    assert operation(registry) == operation(plain)
    assert bare._schema_dirty is flags
    assert list(registry.items()) == list(plain.items())


@pytest.mark.parametrize(
    "operation",
    [
        lambda d: d.__delitem__("z"),
        lambda d: d.pop("z"),
        lambda d: dict.clear(d) or d.popitem(),
    ],
    ids=["delete absent key", "pop absent key", "popitem when empty"],
)
def test_dirty_dict_failed_removal_raises_and_does_not_flag(bare, operation):
    registry = _DirtySetDict(bare, {"a": "x"})
    _clean(bare)
    with pytest.raises(KeyError):
        operation(registry)
    assert bare._schema_dirty is False


def test_dirty_dict_initial_entries_flag_but_an_empty_one_does_not(bare):
    _clean(bare)
    _DirtySetDict(bare)
    assert bare._schema_dirty is False
    _DirtySetDict(bare, {"v": "SELECT 1"})
    assert bare._schema_dirty is True


LIST_OPERATIONS = [
    ("append", lambda items: items.append("r2"), True),
    ("extend", lambda items: items.extend(["r2"]), False),
    ("insert", lambda items: items.insert(0, "r2"), False),
    ("replace", lambda items: items.__setitem__(0, "r2"), False),
    ("remove", lambda items: items.remove("r1"), False),
    ("pop", lambda items: items.pop(), False),
    ("add in place", lambda items: items.__iadd__(["r2"]), False),
]


@pytest.mark.parametrize(
    ("operation", "flags"),
    [row[1:] for row in LIST_OPERATIONS],
    ids=[row[0] for row in LIST_OPERATIONS],
)
def test_dirty_list_flags_on_append_only(bare, operation, flags):
    rules = _DirtyAppendList(bare, ["r1"])
    plain = ["r1"]
    assert bare._schema_dirty is True  # never stored: reads as true
    _clean(bare)
    assert bare._schema_dirty is False  # initial items did not flag

    operation(rules)
    operation(plain)
    assert bare._schema_dirty is flags
    assert list(rules) == plain


def test_flags_and_connection_defaults_of_a_model_whose_flags_were_never_stored(bare):
    assert bare._schema_dirty is True
    assert bare.datalog_dirty is False
    assert bare._datalog_data_dirty is True
    assert bare._marking_rule_only is False
    assert bare.con is None


# (inside rule_only_change, _datalog_data_dirty before, value set, _datalog_data_dirty after)
DATALOG_DIRTY_CASES = [
    (False, False, True, True),
    (True, False, True, False),
    (True, True, True, True),
    (False, False, False, False),
    (False, True, False, True),
    (True, True, False, True),
]


@pytest.mark.parametrize(("rule_only", "data_before", "value", "data_after"), DATALOG_DIRTY_CASES)
def test_datalog_dirty_setter_marks_data_dirty_outside_rule_only_changes(
    bare, rule_only, data_before, value, data_after
):
    bare._datalog_data_dirty = data_before
    if rule_only:
        with bare.rule_only_change() as scoped:
            assert scoped is bare
            bare.datalog_dirty = value
    else:
        bare.datalog_dirty = value
    assert bare.datalog_dirty is value
    assert bare._datalog_data_dirty is data_after


def test_rule_only_change_restores_the_flag_it_found_when_nested_or_failing(bare):
    with bare.rule_only_change():
        with pytest.raises(KeyError), bare.rule_only_change():
            raise KeyError("inside")
        assert bare._marking_rule_only is True
    assert bare._marking_rule_only is False


def test_registry_views_and_read_only_properties(model):
    person = Concept(model, "Person")
    # registered as it came, or by a full registration
    assert model._schema_dirty or "Person" in model.compile_state.declared_in_step
    first = model.concepts
    first.clear()
    assert model.concepts == [person]
    assert model.concept_index is model.concept_index is model._concepts
    assert model.requirements is model._requirements

    for name in ("concepts", "concept_index", "requirements"):
        with pytest.raises(AttributeError):
            setattr(model, name, [])


def test_writing_through_concept_index_flags_the_schema(model):
    model._schema_dirty = False
    model.concept_index.pop("Nobody", None)
    assert model._schema_dirty is False
    model.concept_index["Person"] = object()
    assert model._schema_dirty is True


@pytest.fixture
def drained(monkeypatch) -> list:
    """Stands in for the registration-queue module: records where batches go."""
    calls: list = []

    def drain(model, con):
        calls.append(con)
        model._pending_catalog_batch = None

    module = types.ModuleType("korvo_duckdb.catalog_batch")
    module.drain = drain
    monkeypatch.setitem(sys.modules, "korvo_duckdb.catalog_batch", module)
    return calls


# (connection stored before, new value, where the batch is issued, or None)
CON_REPLACEMENTS = [
    ("old", "new", "old"),
    (None, "new", "new"),
    ("old", None, "old"),
    (None, None, None),
]


@pytest.mark.parametrize(("old", "new", "target"), CON_REPLACEMENTS)
def test_replacing_con_issues_queued_registrations_first(bare, drained, old, new, target):
    if old is not None:
        bare.con = old
    batch = object()
    bare._pending_catalog_batch = batch
    bare.con = new

    assert drained == ([target] if target else [])
    assert bare.con == new
    if target is None:
        assert bare._pending_catalog_batch is batch


def test_replacing_con_without_a_queue_issues_nothing(bare, drained):
    bare.con = "old"
    bare.con = "new"
    assert drained == []


def test_failing_issue_keeps_the_old_connection(bare, monkeypatch):
    def drain(model, con):
        raise RuntimeError("engine gone")

    module = types.ModuleType("korvo_duckdb.catalog_batch")
    module.drain = drain
    monkeypatch.setitem(sys.modules, "korvo_duckdb.catalog_batch", module)
    bare.con = "old"
    bare._pending_catalog_batch = object()
    with pytest.raises(RuntimeError, match="engine gone"):
        bare.con = "new"
    assert bare.con == "old"
