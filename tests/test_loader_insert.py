"""Frame loads write the rows an INSERT OR IGNORE would, on either of their two roads."""

import json

import pandas as pd
import pytest
from db_helpers import rows
from loader_world import edge_count, links, people, record_statements, writes

from korvo_duckdb import Integer, String, loader_helpers
from korvo_duckdb.loader_insert import insert_select_skipping_known


@pytest.fixture
def world(model):
    return people(model)


def test_stored_keys_are_kept_and_repeated_frame_keys_written_once(model, world):
    P = world.Person
    model.define(P.new(id=1, name="stored"))
    # the stored entity stated again with its own value (another value is refused)
    frame = pd.DataFrame({"id": [1, 2, 3], "name": ["stored", "Bo", "Cy"]})
    df = model.data(frame)
    model.define(P.new(id=df.id, name=df.name))
    assert rows(model, "SELECT id, name FROM person ORDER BY id") == [
        (1, "stored"),
        (2, "Bo"),
        (3, "Cy"),
    ]
    # A key twice in one frame: one row for it, as INSERT OR IGNORE keeps one.
    twice = model.data(pd.DataFrame({"id": [4, 4, 5], "name": ["a", "a", "b"]}))
    model.define(P.new(id=twice.id, name=twice.name))
    assert rows(model, "SELECT id, count(*) FROM person WHERE id > 3 GROUP BY id ORDER BY id") == [
        (4, 1),
        (5, 1),
    ]


@pytest.mark.parametrize(
    ("ddl", "conflict_free"),
    [
        ("CREATE TABLE t (k VARCHAR PRIMARY KEY, v INTEGER)", True),
        ("CREATE TABLE t (k VARCHAR PRIMARY KEY, v INTEGER UNIQUE)", False),
        ("CREATE TABLE t (k VARCHAR, v INTEGER)", True),
    ],
)
def test_only_a_table_with_at_most_one_written_key_skips_conflict_handling(
    model, monkeypatch, ddl, conflict_free
):
    model.con.execute(ddl)
    model.con.execute("INSERT INTO t VALUES ('5', 50)")
    unique_v = "UNIQUE" in ddl
    model.con.register("src", pd.DataFrame({"k": [5, 6], "v": [60, 50 if unique_v else 61]}))
    seen = record_statements(model, monkeypatch)
    # An integer column into a text key compares as the stored text: 5 is '5'.
    insert_select_skipping_known(model, "t", ['"k"', '"v"'], ["src.k", "src.v"], "src")
    statement = writes(seen)[-1]
    assert statement.startswith("INSERT OR IGNORE") is not conflict_free
    stored = rows(model, "SELECT k, v FROM t ORDER BY k, v")
    if unique_v:  # ('6', 50) conflicts on v and is skipped
        assert stored == [("5", 50)]
    elif "PRIMARY KEY" in ddl:
        assert stored == [("5", 50), ("6", 61)]
    else:
        assert stored == [("5", 50), ("5", 60), ("6", 61)]


def _stats(model):
    return json.loads(rows(model, "SELECT drev_cache_stats()")[0][0])["edges"]


def test_a_load_too_large_for_the_edge_cache_marks_it_incomplete_instead(model, world, monkeypatch):
    P = world.Person
    df = model.data(pd.DataFrame({"id": [1, 2, 3], "friend": [2, 3, 1]}))
    # Make each edge cost more than the whole cache can hold.
    monkeypatch.setattr(loader_helpers, "_EDGE_OVERHEAD_BYTES", _stats(model)["max_bytes"])
    before = edge_count(model)
    seen = record_statements(model, monkeypatch)
    model.define(P.new(id=df.id, knows=df.friend))
    assert links(model, P.knows, P) == [(1, 2), (2, 3), (3, 1)]
    assert not any("drev_add_edge" in s for s in seen)
    stats = _stats(model)
    assert stats["complete"] is False and stats["edges"] == before
    # Once incomplete, the cache takes no more edges. A later small load costs
    # it one statement: its report, sent without first asking for the figures.
    monkeypatch.undo()
    seen = record_statements(model, monkeypatch)
    model.define(P.new(id=4, knows=1))
    assert links(model, P.knows, P)[-1] == (4, 1)
    assert sum("drev_add_edge" in s or "drev_cache_stats" in s for s in seen) == 1
    stats = _stats(model)
    assert stats["complete"] is False and stats["edges"] == before


@pytest.mark.parametrize(
    ("ddl", "targets", "key"),
    [
        ("CREATE TABLE t (k VARCHAR PRIMARY KEY, v INTEGER)", ['"k"', '"v"'], "k"),
        ("CREATE TABLE t (k VARCHAR, v INTEGER, PRIMARY KEY (k, v))", ['"k"', '"v"'], "k, v"),
    ],
)
def test_a_load_written_in_parts_writes_each_unknown_row_once(
    model, monkeypatch, ddl, targets, key
):
    from korvo_duckdb import loader_insert

    model.con.execute(ddl)
    model.con.execute("INSERT INTO t SELECT range::VARCHAR, range * 10 FROM range(0, 40, 3)")
    source = pd.DataFrame({"k": range(40), "v": [k * 10 for k in range(40)]})
    model.con.register("src", source)
    monkeypatch.setattr(loader_insert, "ROWS_PER_PART", 7)
    seen = record_statements(model, monkeypatch)
    assert insert_select_skipping_known(model, "t", targets, ["src.k", "src.v"], "src")
    # Six parts, each its own statement; together the rows a single INSERT OR IGNORE
    # writes: the stored keys kept, every other key once.
    assert sum(s.startswith('INSERT INTO "t"') for s in writes(seen)) == 6
    want = sorted((str(k), v) for k, v in zip(source.k, source.v, strict=True))
    assert sorted(rows(model, f"SELECT k, v FROM t ORDER BY {key}")) == want


@pytest.mark.parametrize("stored", [(), (3, 7)])
def test_a_frame_of_new_entities_written_in_parts_holds_the_frame(
    model, world, monkeypatch, stored
):
    from korvo_duckdb import loader_insert

    P = world.Person
    model.define(*(P.new(id=i, name=f"p{i}") for i in stored))
    frame = pd.DataFrame({"id": range(20), "name": [f"p{i}" for i in range(20)]})
    monkeypatch.setattr(loader_insert, "ROWS_PER_PART", 6)
    seen = record_statements(model, monkeypatch)
    df = model.data(frame)
    model.define(P.new(id=df.id, name=df.name))
    assert rows(model, "SELECT id, name FROM person ORDER BY id") == [
        (int(i), name) for i, name in zip(frame.id, frame.name, strict=True)
    ]
    inserts = [s for s in writes(seen) if s.startswith('INSERT INTO "person"')]
    assert len(inserts) == 4
    # Stored keys are looked for only when the frame names a stored entity.
    assert all(("NOT EXISTS" in s) == bool(stored) for s in inserts)


def test_a_table_of_the_same_name_in_another_schema_leaves_the_load_its_own_types(model, world):
    # The load casts stated values to the column types of the table it writes,
    # the one its unqualified name reaches, not to a namesake's elsewhere.
    P = world.Person
    model.con.execute("CREATE SCHEMA other")
    model.con.execute("CREATE TABLE other.person (id VARCHAR, name INTEGER, age DATE)")
    model.define(P.new(id=1, name="Ada"))
    df = model.data(pd.DataFrame({"id": [1, 2], "name": ["Ada", "Bo"], "age": [36, 41]}))
    model.define(P.new(id=df.id, name=df.name, age=df.age))
    assert rows(model, "SELECT id, name, age FROM main.person ORDER BY id") == [
        (1, "Ada", 36),
        (2, "Bo", 41),
    ]
    assert rows(model, "SELECT count(*) FROM other.person") == [(0,)]


# (stored rows, the frame's keys and names; None: the frame is refused). The frames
# are in key order, so their keys are told apart without counting them.
IN_KEY_ORDER = [
    ([], [((1, 1), "a"), ((1, 2), "b"), ((2, 1), "c")], True),
    ([], [((1, 1), "a"), ((1, 2), "b"), ((1, 2), "b"), ((2, 1), "c")], True),
    ([], [((1, 1), "a"), ((1, 2), "b"), ((1, 2), "x")], False),
    ([((1, 2), "b")], [((1, 1), "a"), ((1, 2), "b"), ((3, 0), "c")], True),
    ([((1, 2), "b")], [((1, 1), "a"), ((1, 2), "x")], False),
]


@pytest.mark.parametrize("composite", [False, True], ids=["one-key", "composite"])
@pytest.mark.parametrize("stored, stated, accepted", IN_KEY_ORDER)
def test_frames_in_key_order_keep_one_row_per_key(model, composite, stored, stated, accepted):
    """Keys stated twice in a row, or stated again after being stored, still make one
    entity each; a second value for one is refused and nothing is written."""
    if composite:
        Thing = model.Concept("Thing", identify_by={"a": Integer, "b": Integer})
    else:
        Thing = model.Concept("Thing", identify_by={"a": Integer})
    Thing.name = model.Property(f"{Thing} has {String:name}")

    def frame(pairs):
        keys = {"a": [a for (a, _), _ in pairs], "b": [b for (_, b), _ in pairs]}
        if not composite:
            # one key: (a, b) as the number 10a + b keeps the order and the repeats
            keys = {"a": [10 * a + b for a, b in zip(keys["a"], keys["b"], strict=True)]}
        return pd.DataFrame({**keys, "name": [name for _, name in pairs]})

    def load(pairs):
        df = model.data(frame(pairs))
        model.define(Thing.new(**{key: getattr(df, key) for key in keys}, name=df.name))

    keys = ["a", "b"] if composite else ["a"]
    if stored:
        load(stored)
    if not accepted:
        with pytest.raises(ValueError, match=r"Thing\.name"):
            load(stated)
        assert rows(model, "SELECT count(*) FROM thing") == [(len(stored),)]
        return
    load(stated)
    expected = pd.concat([frame(stored), frame(stated)]).drop_duplicates(subset=keys)
    expected = sorted(expected.itertuples(index=False, name=None))
    assert rows(model, f"SELECT {', '.join(keys)}, name FROM thing ORDER BY ALL") == expected


def test_a_frame_changed_after_model_data_is_judged_as_it_was_kept(model, world):
    """The rows `model.data` kept are the ones loaded, and judged: keys that were repeated
    then are repeated still, though the frame's column now holds others in order."""
    P = world.Person
    frame = pd.DataFrame({"id": [1, 1], "name": ["a", "b"]})
    df = model.data(frame)
    frame["id"] = [1, 2]
    with pytest.raises(ValueError, match=r"states two values of Person\.name"):
        model.define(P.new(id=df.id, name=df.name))
    assert rows(model, "SELECT count(*) FROM person") == [(0,)]
