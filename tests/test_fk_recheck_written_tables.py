"""After a user's write the engine judges again only the foreign keys over the tables
written; a write whose table is unknown, or a table dropped or altered, judges them all.
Whichever way, a key the write broke is dropped before the next query."""

from __future__ import annotations

import json

import duckdb
import pandas as pd
import pytest
from evaluation_probe import EvaluationProbe
from transport_problem import declare_transport

from korvo_duckdb import Float, Integer, Model

EDGE = "rel_node_edge_node"


def _keys(model) -> int:
    text = model.con._con.execute("SELECT drev_catalog_json()").fetchone()[0]
    return json.loads(text)["counts"]["foreign_keys"]


def _rechecks(probe) -> list:
    """The tables each recheck was asked about, or "all"."""
    out = []
    for text, args in probe.statements:
        if "drev_recheck_foreign_keys" in text:
            params = args[0] if args else None
            out.append(sorted(json.loads(params[0])) if params else "all")
    return out


def _model():
    """Nodes and edges with a rule over the edges: the rule's settle after a write
    synchronises the engine's catalog, which judges the keys."""
    model = Model()
    node = model.Concept("Node", identify_by={"id": Integer})
    node.edge = model.Relationship(f"{node} links to {node:dst}")
    node.back = model.Relationship(f"{node} links back to {node:dst}")
    a, b = node.ref(), node.ref()
    model.where(node.edge(a, b)).define(node.back(b, a))
    model.con.execute("CREATE TABLE notes (x INTEGER)")
    model.con.execute("INSERT INTO node VALUES (1), (2)")
    model.con.execute(f"INSERT INTO {EDGE} VALUES (1, 2)")
    model.select(node.id).to_df()  # registers the keys, judged on these rows
    return model, node


def test_only_the_keys_over_written_tables_are_judged_and_broken_ones_still_drop():
    model, node = _model()
    keys = _keys(model)
    assert keys > 0
    probe = EvaluationProbe(model)
    model.con.execute("INSERT INTO notes VALUES (1)")
    model.select(node.id).to_df()
    model.con.execute(f"INSERT INTO {EDGE} VALUES (2, 99)")  # an orphan end
    answer = sorted(model.select(node.id).to_df()["id"].tolist())
    # each question judges the keys over the tables written before it, once
    assert _rechecks(probe) == [["notes"], [EDGE]]
    assert answer == [1, 2]
    assert _keys(model) < keys  # the broken key went before the query compiled


def test_a_dropped_table_or_an_unknown_write_judges_every_key():
    model, node = _model()
    probe = EvaluationProbe(model)
    model.con.execute("DROP TABLE notes")
    model.con.execute(f"INSERT INTO {EDGE} VALUES (2, 1)")
    model.select(node.id).to_df()
    model.con.execute("INSERT INTO node VALUES (3); INSERT INTO node VALUES (4)")
    model.select(node.id).to_df()
    assert _rechecks(probe) == ["all", "all"]


def test_a_new_models_first_question_judges_only_the_keys_over_what_it_wrote():
    """A model that opened its connection judged each key as it registered it:
    its first question judges the keys over the tables written since, but not
    over a frame given to `model.data` and loaded from (no table of its name was
    written), nor over rows a load only added with every key column it set
    checked, and an orphan written still drops its key."""
    model = Model()
    node = model.Concept("Node", identify_by={"id": Integer})
    node.edge = model.Relationship(f"{node} links to {node:dst}")
    tag = model.Concept("Tag", identify_by={"id": Integer})
    tag.on = model.Property(f"{tag} on {node}")
    model.con.execute("SELECT 1").fetchall()  # the declarations' keys are registered
    keys = _keys(model)
    probe = EvaluationProbe(model)
    rows = model.data(pd.DataFrame({"id": [1, 2]}))
    model.define(node.new(id=rows.id))
    model.con.execute(f"INSERT INTO {EDGE} VALUES (1, 99)")  # an orphan end
    answer = sorted(model.select(node.id).to_df()["id"].tolist())
    first = _rechecks(probe)[0]
    assert first == [EDGE]
    assert answer == [1, 2]
    assert _keys(model) < keys  # the broken key went before the query compiled


def test_a_load_that_checked_its_keys_leaves_them_judged_and_a_later_write_is_judged():
    """Rows a load added, each naming its parent through a checked lookup, break no
    key: the first question judges none over them, and its join through the key
    answers as the same join in pandas. A user's later write to the key column is
    judged, and the orphan it makes drops the key before the next question."""
    model = Model()
    source = model.Concept("Source", identify_by={"id": Integer})
    route = model.Concept("Route", identify_by={"id": Integer})
    route.src = model.Property(f"{route} from {source:src}")
    sources = pd.DataFrame({"id": [1, 2, 3]})
    routes = pd.DataFrame({"id": [10, 11, 12, 13], "src": [1, 1, 3, 2]})
    rows = model.data(sources)
    model.define(source.new(id=rows.id))
    rows = model.data(routes)
    model.define(route.new(id=rows.id, src=source.lookup(id=rows.src)))
    keys = _keys(model)
    probe = EvaluationProbe(model)

    def joined() -> list:
        frame = model.where(route.src == source).select(route.id, source.id.alias("s")).to_df()
        return sorted(map(tuple, frame.to_numpy().tolist()))

    expected = sorted(
        map(tuple, routes.merge(sources, left_on="src", right_on="id")[["id_x", "id_y"]].values)
    )
    assert joined() == expected
    assert not any(
        judged == "all" or {"route", "source"} & set(judged) for judged in _rechecks(probe)
    )
    model.con.execute("UPDATE route SET src_id = 99 WHERE id = 10")  # an orphan
    assert joined() == [row for row in expected if row[0] != 10]
    assert ["route"] in [[t for t in judged if t == "route"] for judged in _rechecks(probe)]
    assert _keys(model) < keys


def _routes():
    """Sources and routes from them (a key route.src_id -> source.id), judged on these rows."""
    model = Model()
    source = model.Concept("Source", identify_by={"id": Integer})
    source.supply = model.Property(f"{source} has {Integer:supply}")
    route = model.Concept("Route", identify_by={"id": Integer})
    route.src = model.Property(f"{route} from {source:src}")
    route.cost = model.Property(f"{route} costs {Integer:cost}")
    model.con.execute("INSERT INTO source VALUES (1, 5), (2, 6)")
    model.con.execute("INSERT INTO route VALUES (10, 1, 3), (11, 2, 4)")
    model.select(route.id).to_df()  # the keys registered and judged
    return model, source, route


@pytest.mark.parametrize(
    ("write", "told", "breaks"),
    [
        # columns of value properties alone: no key rests on them, none is judged
        ("UPDATE route SET cost = cost + 1 WHERE id = 10", None, False),
        ("UPDATE source SET supply = 0", None, False),
        ("UPDATE route SET src_id = 99 WHERE id = 10", {"route": ["src_id"]}, True),
        ("UPDATE source SET id = 7 WHERE id = 1", {"source": ["id"]}, True),
        (
            "UPDATE route SET cost = 1, src_id = 2 WHERE id = 10",
            {"route": ["cost", "src_id"]},
            False,
        ),
        ("INSERT INTO route VALUES (12, 99, 1)", {}, True),
    ],
)
def test_an_update_tells_the_judgement_the_columns_it_set(write, told, breaks):
    """The judgement after an UPDATE naming its columns is told them, so that a key
    over neither column is left alone, and an UPDATE of value columns alone is not
    judged at all; a write setting a key column, or adding rows, is judged, and
    the orphan it makes drops the key before the join that would lean on it is
    answered."""
    model, source, route = _routes()
    keys = _keys(model)
    probe = EvaluationProbe(model)
    model.con.execute(write)
    frame = model.where(route.src == source).select(route.id, source.id.alias("s")).to_df()
    expected = model.con._con.execute(
        "SELECT r.id, s.id FROM route r JOIN source s ON s.id = r.src_id ORDER BY 1"
    ).fetchall()
    assert sorted(map(tuple, frame.to_numpy().tolist())) == expected
    judged = [args[0] for text, args in probe.statements if "recheck_foreign" in text]
    assert (_keys(model) < keys) == breaks
    if told is None:
        assert judged == []
        return
    (arguments,) = judged
    pairs = json.loads(arguments[2]) if len(arguments) > 2 else []
    named: dict = {}
    for table, column in zip(pairs[0::2], pairs[1::2], strict=True):
        named.setdefault(table, []).append(column)
    assert named == told


def test_the_engine_leaves_a_key_over_columns_an_update_did_not_set_unjudged():
    """Told which columns a table's updates set, the engine skips a key over none
    of them (an orphan written where the model's connection could not see it
    shows the skip) and judges one whose column they include."""
    model, _, _ = _routes()
    raw = model.con._con
    raw.execute("UPDATE route SET src_id = 99 WHERE id = 10")  # unseen by the model
    call = "SELECT drev_recheck_foreign_keys('[\"route\"]', 'rows', '[]', ?)"
    assert json.loads(raw.execute(call, ['["route", "cost"]']).fetchone()[0]) == []
    dropped = json.loads(raw.execute(call, ['["route", "src_id"]']).fetchone()[0])
    assert [entry["params"][:2] for entry in dropped] == [["route", "src_id"]]
    with pytest.raises(duckdb.Error, match="table and column names in turn"):
        raw.execute(call, ['["route"]']).fetchall()


def _transport():
    """Two sources, three sinks and a route between each pair, loaded from frames
    (every key column checked by its load), with flows to solve for."""
    model = Model()
    source = model.Concept("Source", identify_by={"id": Integer})
    source.supply = model.Property(f"{source} has {Float:supply}")
    sink = model.Concept("Sink", identify_by={"id": Integer})
    sink.demand = model.Property(f"{sink} has {Float:demand}")
    route = model.Concept("Route", identify_by={"id": Integer})
    route.src = model.Property(f"{route} from {source:src}")
    route.dst = model.Property(f"{route} to {sink:dst}")
    route.cost = model.Property(f"{route} costs {Float:cost}")
    route.flow = model.Property(f"{route} carries {Float:flow}")
    model.con.execute("SELECT 1").fetchall()  # the declarations' keys are registered
    rows = model.data(pd.DataFrame({"id": [0, 1], "supply": [10.0, 10.0]}))
    model.define(source.new(id=rows.id, supply=rows.supply))
    rows = model.data(pd.DataFrame({"id": [0, 1, 2], "demand": [5.0, 6.0, 4.0]}))
    model.define(sink.new(id=rows.id, demand=rows.demand))
    costs = [[4.0, 1.0, 3.0], [2.0, 5.0, 1.0]]
    routes = pd.DataFrame(
        [(s * 3 + d, s, d, costs[s][d]) for s in range(2) for d in range(3)],
        columns=["id", "src", "dst", "cost"],
    )
    rows = model.data(routes)
    model.define(
        route.new(
            id=rows.id,
            src=source.lookup(id=rows.src),
            dst=sink.lookup(id=rows.dst),
            cost=rows.cost,
        )
    )
    model.con.execute("SELECT 1").fetchall()  # the loads, queued until a statement, run
    return model, source, sink, route


def _solve_transport(model, source, sink, route):
    problem, _flow = declare_transport(model, source, sink, route)
    problem.solve()
    return problem.solve_info()


def test_a_first_solve_over_rows_loaded_from_frames_judges_no_key():
    """Frames handed to `model.data` and loaded straight from, every key column
    checked by its load, leave no key to judge: the first solve sends no
    judgement, and its flows are those the constraints allow at the least cost
    (each sink served by its cheaper source: 5*2 + 6*1 + 4*1 = 20)."""
    model, source, sink, route = _transport()
    probe = EvaluationProbe(model)
    info = _solve_transport(model, source, sink, route)
    flows = model.select(route.id, route.flow).to_df()
    assert _rechecks(probe) == []
    assert info.termination_status == "OPTIMAL"
    assert info.objective_value == pytest.approx(20.0)
    written = model.con._con.execute("SELECT id, flow FROM route ORDER BY id").fetchall()
    assert dict(zip(flows["id"], flows["flow"], strict=True)) == pytest.approx(dict(written))
    assert dict(written) == pytest.approx({0: 0, 1: 6, 2: 0, 3: 5, 4: 0, 5: 4})


def test_a_solve_after_updates_of_value_columns_judges_no_key():
    """A cost and a supply set through the model's connection touch no key column:
    the solve after them sends no judgement, and solves over the new values (the
    route from source 0 to sink 0 now cheapest for it: 5*1 + 6*1 + 4*1 = 15)."""
    model, source, sink, route = _transport()
    model.con.execute("UPDATE route SET cost = 1.0 WHERE id = 0").fetchall()
    model.con.execute("UPDATE source SET supply = 11.0 WHERE id = 0").fetchall()
    probe = EvaluationProbe(model)
    info = _solve_transport(model, source, sink, route)
    assert _rechecks(probe) == []
    assert info.objective_value == pytest.approx(15.0)
    flows = model.con._con.execute("SELECT id, flow FROM route ORDER BY id").fetchall()
    assert dict(flows) == pytest.approx({0: 5, 1: 6, 2: 0, 3: 0, 4: 0, 5: 4})


def test_a_parent_deleted_around_the_model_is_still_judged_before_the_first_solve():
    """A write on the raw connection, told to the model by the catch-up, makes
    every key due: the solve's judgement drops the key the deleted parent broke,
    and the routes left without a source are in no supply row (they ship
    unbounded, each sink from its cheaper route: the same 20)."""
    model, source, sink, route = _transport()
    model.con._con.execute("DELETE FROM source WHERE id = 1")  # unseen by the model
    model.datalog_dirty = True
    probe = EvaluationProbe(model)
    info = _solve_transport(model, source, sink, route)
    assert _rechecks(probe) == ["all"]
    dropped = [entry["params"][:2] for entry in model._fk_registration_failures]
    assert [str(table).lower() for table, column in dropped if column == "src_id"] == ["route"]
    assert info.termination_status == "OPTIMAL"
    assert info.objective_value == pytest.approx(20.0)
    flows = model.con._con.execute("SELECT id, flow FROM route ORDER BY id").fetchall()
    assert dict(flows) == pytest.approx({0: 0, 1: 6, 2: 0, 3: 5, 4: 0, 5: 4})
