"""A bound question settles only the rules it reads; writes of base rows wait for a read.

Three recursive relations over two edge relations: `reach` and `back` over
`link` (forward and backward), `walkable` over `walk`. Answers are checked
against a plain-Python closure of the edges as they stand; what a question
left unsettled is read on the raw DuckDB connection, and plain SQL through
the model's connection must see every relation whole.
"""

from __future__ import annotations

import json
import random

import pytest

from korvo_duckdb.compiler import datalog_catalog_sync, datalog_compiler
from korvo_duckdb.compiler.datalog_base_writes import write_needs_no_settle
from korvo_duckdb.compiler.datalog_semiring import VITERBI
from korvo_duckdb.proxy import _written_table
from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, Integer

LINK = "rel_stop_link_stop"
WALK = "rel_stop_walk_stop"
TABLES = {"reach": "rel_stop_reach_stop", "back": "rel_stop_back_stop"}
TABLES["walkable"] = "rel_stop_walkable_stop"


class Transit:
    """The model: stops, two edge relations and three closures over them."""

    def __init__(self, model, stops: int, links, walks) -> None:
        self.model = model
        S = self.S = model.Concept("Stop", identify_by={"id": Integer})
        S.link = model.Relationship(f"{S} links to {S:dst}")
        S.walk = model.Relationship(f"{S} walks to {S:dst}")
        S.reach = model.Relationship(f"{S} reaches {S:dst}")
        S.back = model.Relationship(f"{S} is reached from {S:dst}")
        S.walkable = model.Relationship(f"{S} can walk to {S:dst}")
        model.define(*(S.new(id=i) for i in range(1, stops + 1)))
        model.flush_and_evaluate()
        for table, pairs in ((LINK, links), (WALK, walks)):
            if pairs:
                model.con.execute(
                    f"INSERT INTO {table} VALUES " + ", ".join(f"({a}, {b})" for a, b in pairs)
                )
        a, b, c = S.ref(), S.ref(), S.ref()
        model.where(S.link(a, b)).define(S.reach(a, b))
        model.where(S.reach(a, b), S.link(b, c)).define(S.reach(a, c))
        model.where(S.link(b, a)).define(S.back(a, b))
        model.where(S.back(a, b), S.link(c, b)).define(S.back(a, c))
        model.where(S.walk(a, b)).define(S.walkable(a, b))
        model.where(S.walkable(a, b), S.walk(b, c)).define(S.walkable(a, c))
        model.flush_and_evaluate()

    def ask(self, relation: str, stop: int) -> set:
        S = self.S
        x, y = S.ref(), S.ref()
        frame = (
            self.model.where(getattr(S, relation)(x, y), x.id == stop)
            .select(y.id.alias("t"))
            .to_df()
        )
        return set(frame["t"].tolist())

    def edges(self, table: str) -> set:
        return set(self.model.con._con.execute(f"SELECT * FROM {table}").fetchall())

    def stored(self, relation: str) -> set:
        """The derived rows as they stand, read around the model's connection."""
        return set(self.model.con._con.execute(f"SELECT * FROM {TABLES[relation]}").fetchall())


def closure(pairs: set) -> set:
    """Every (a, c) joined by a path of one or more edges."""
    found = set(pairs)
    while True:
        more = {(a, d) for a, b in found for c, d in pairs if b == c} - found
        if not more:
            return found
        found |= more


def whole(world: Transit, relation: str) -> set:
    links, walks = world.edges(LINK), world.edges(WALK)
    if relation == "reach":
        return closure(links)
    if relation == "back":
        return closure({(b, a) for a, b in links})
    return closure(walks)


def from_stop(pairs: set, stop: int) -> set:
    return {t for s, t in pairs if s == stop}


def test_a_bound_question_leaves_other_recursive_relations_unsettled(model):
    links = [(1, 2), (2, 3), (3, 4), (5, 6)]
    world = Transit(model, 8, links, [(1, 5), (5, 7)])
    before = {relation: world.stored(relation) for relation in TABLES}
    model.con.execute(f"INSERT INTO {LINK} VALUES (4, 5)")
    model.con.execute(f"INSERT INTO {WALK} VALUES (7, 8)")
    assert world.ask("reach", 1) == {2, 3, 4, 5, 6}
    # `back` and `walkable` are read by no rule of the question: untouched.
    assert world.stored("back") == before["back"]
    assert world.stored("walkable") == before["walkable"]
    # The same constant on another relation settles that one.
    assert world.ask("walkable", 1) == {5, 7, 8}
    assert world.stored("back") == before["back"]
    # Plain SQL through the model's connection reads every relation whole.
    for relation, table in TABLES.items():
        got = set(model.con.execute(f"SELECT * FROM {table}").fetchall())
        assert got == whole(world, relation), relation
    assert world.ask("back", 6) == {5, 4, 3, 2, 1}


def test_a_question_reading_a_relation_through_a_traversal_settles_it(model):
    """`S.reach.id` keeps its step through `reach` beside the declared children."""
    world = Transit(model, 6, [(1, 2), (2, 3)], [(4, 5)])
    walkable = world.stored("walkable")
    model.con.execute(f"INSERT INTO {LINK} VALUES (3, 4)")
    model.con.execute(f"INSERT INTO {WALK} VALUES (5, 6)")
    S = world.S
    frame = model.where(S.id == 1).select(S.reach.id.alias("t")).to_df()
    assert set(frame["t"]) == {2, 3, 4}
    assert world.stored("walkable") == walkable


def test_a_question_extended_after_it_was_asked_settles_what_it_reads_now(model):
    world = Transit(model, 8, [(1, 2)], [(1, 5)])
    model.con.execute(f"INSERT INTO {LINK} VALUES (2, 3)")
    model.con.execute(f"INSERT INTO {WALK} VALUES (5, 6)")
    S = world.S
    x, y, z = S.ref(), S.ref(), S.ref()
    question = model.where(S.reach(x, y), x.id == 1).select(y.id.alias("t"))
    assert set(question.to_df()["t"]) == {2, 3}
    question.where(S.walkable(x, z)).select(z.id.alias("w"))
    frame = question.to_df()
    assert set(map(tuple, frame[["t", "w"]].itertuples(index=False))) == {
        (t, w) for t in (2, 3) for w in (5, 6)
    }


def test_a_question_on_a_rule_reading_another_settles_both(model):
    """`far` reads `reach`: a question on `far` settles the two, and nothing else."""
    world = Transit(model, 6, [(1, 2), (2, 3)], [(4, 5)])
    S = world.S
    S.far = model.Relationship(f"{S} lies far from {S:dst}")
    a, b, c = S.ref(), S.ref(), S.ref()
    model.where(S.reach(a, b), S.reach(b, c)).define(S.far(a, c))
    model.flush_and_evaluate()
    walkable = world.stored("walkable")
    model.con.execute(f"INSERT INTO {LINK} VALUES (3, 4)")
    model.con.execute(f"INSERT INTO {WALK} VALUES (5, 6)")
    x, y = S.ref(), S.ref()
    frame = model.where(S.far(x, y), x.id == 1).select(y.id.alias("t")).to_df()
    assert set(frame["t"]) == {3, 4}
    assert world.stored("walkable") == walkable
    assert world.ask("walkable", 4) == {5, 6}


def _engine_evaluations(monkeypatch) -> list:
    calls: list = []
    real = datalog_compiler.evaluate_datalog_rules

    def counting(model, query=None):
        if datalog_compiler.rules_due_for(model, query):
            calls.append(query)
        return real(model, query)

    monkeypatch.setattr(datalog_compiler, "evaluate_datalog_rules", counting)
    return calls


@pytest.mark.parametrize(
    ("statement", "waits"),
    [
        (f"INSERT INTO {LINK} VALUES (3, 4)", True),
        (f"INSERT INTO {LINK} VALUES (3, 4) ON CONFLICT DO NOTHING", True),
        (f"DELETE FROM {LINK} WHERE source_id = 1", True),
        (f"UPDATE {LINK} SET target_id = 4 WHERE source_id = 2", True),
        (f"insert into {LINK} values (3, length('select'))", True),  # a keyword in a literal
        (f"INSERT INTO {LINK} VALUES (3, 4) /* from the timetable */", True),
        # reading another table, a derived one above all, needs it whole
        (f"INSERT INTO {LINK} SELECT target_id, source_id FROM {TABLES['reach']}", False),
        (f"DELETE FROM {LINK} WHERE source_id IN (SELECT source_id FROM {WALK})", False),
        (f"DELETE FROM {LINK} USING {WALK} w WHERE w.source_id = {LINK}.source_id", False),
        (f"WITH n AS (SELECT 3 AS a) INSERT INTO {LINK} SELECT a, 4 FROM n", False),
        (f"UPDATE {LINK} SET target_id = (SELECT max(id) FROM stop)", False),
        # a table a rule writes, or no rule reads
        (f"INSERT INTO {TABLES['reach']} VALUES (7, 8)", False),
        ("INSERT INTO stop VALUES (99)", False),
    ],
)
def test_which_writes_run_before_the_rules_settle(model, statement, waits):
    world = Transit(model, 8, [(1, 2), (2, 3)], [(1, 5)])
    assert world.ask("reach", 1) == {2, 3}  # rows for stop 1 alone stand now
    assert write_needs_no_settle(model, statement, _written_table) is waits
    copy = "INSERT INTO" in statement and "SELECT" in statement and "reach" in statement
    model.con.execute(statement)
    if copy:
        # the copy read `reach` whole: both ways round of every pair
        assert {(b, a) for a, b in closure({(1, 2), (2, 3)})} <= world.edges(LINK)
    # whatever ran before, the next question and plain SQL see the write
    assert world.ask("reach", 1) == from_stop(whole(world, "reach"), 1)
    got = set(model.con.execute(f"SELECT * FROM {TABLES['reach']}").fetchall())
    asserted = {(7, 8)} if "VALUES (7, 8)" in statement else set()  # a fact stays
    assert got == whole(world, "reach") | asserted


def test_a_base_write_after_a_bound_question_settles_nothing(model, monkeypatch):
    world = Transit(model, 8, [(1, 2), (2, 3)], [(1, 5)])
    assert world.ask("reach", 1) == {2, 3}
    evaluations = _engine_evaluations(monkeypatch)
    model.con.execute(f"INSERT INTO {LINK} VALUES (3, 4)")
    model.con.execute(f"DELETE FROM {LINK} WHERE source_id = 1")
    assert evaluations == []
    assert world.ask("reach", 2) == {3, 4}
    # a closure bound at a stop is answered by a search from it: nothing settles,
    # and the next whole read evaluates the closure over the edges as they stand
    assert evaluations == []
    got = set(model.con.execute(f"SELECT * FROM {TABLES['reach']}").fetchall())
    assert got == whole(world, "reach") and len(evaluations) == 1


@pytest.mark.parametrize("seed", range(8))
def test_bound_questions_after_random_edits_answer_like_the_whole_fixpoint(model, seed):
    rng = random.Random(seed)
    stops = 14

    def random_pairs(count: int) -> set:
        return {(rng.randint(1, stops), rng.randint(1, stops)) for _ in range(count)}

    world = Transit(model, stops, sorted(random_pairs(16)), sorted(random_pairs(8)))
    for step in range(14):
        table = rng.choice((LINK, LINK, WALK))
        present = sorted(world.edges(table))
        kinds = ("insert", "insert", "delete", "update", "rolled back", "elsewhere")
        kind = rng.choice(kinds) if present else "insert"
        if kind == "insert":
            a, b = rng.randint(1, stops), rng.randint(1, stops)
            model.con.execute(f"INSERT INTO {table} VALUES ({a}, {b}) ON CONFLICT DO NOTHING")
        elif kind == "rolled back":
            a, b = rng.choice(present)
            model.con.execute("BEGIN")
            model.con.execute(f"DELETE FROM {table} WHERE source_id = {a} AND target_id = {b}")
            model.con.execute(f"INSERT INTO {table} VALUES ({b}, {a}) ON CONFLICT DO NOTHING")
            model.con.execute("ROLLBACK")
        elif kind == "elsewhere":
            # A write on a connection the model does not see, then one it does:
            # the question after them reads both.
            other = model.con._con.cursor()
            other.execute(
                f"INSERT INTO {table} VALUES ({rng.randint(1, stops)}, 1) ON CONFLICT DO NOTHING"
            )
            other.close()
            model.con.execute(
                f"INSERT INTO {table} VALUES (1, {rng.randint(1, stops)}) ON CONFLICT DO NOTHING"
            )
        elif kind == "delete":
            a, b = rng.choice(present)
            model.con.execute(f"DELETE FROM {table} WHERE source_id = {a} AND target_id = {b}")
        else:  # move an end, to a pair not present yet
            a, b = rng.choice(present)
            c = rng.choice([c for c in range(1, stops + 1) if (a, c) not in present] or [b])
            model.con.execute(
                f"UPDATE {table} SET target_id = {c} WHERE source_id = {a} AND target_id = {b}"
            )
        for _ in range(rng.randint(1, 3)):
            relation = rng.choice(sorted(TABLES))
            stop = rng.randint(1, stops)
            want = from_stop(whole(world, relation), stop)
            assert world.ask(relation, stop) == want, (seed, step, relation, stop)
        if rng.random() < 0.25:
            relation = rng.choice(sorted(TABLES))
            got = set(model.con.execute(f"SELECT * FROM {TABLES[relation]}").fetchall())
            assert got == whole(world, relation), (seed, step, relation)


def test_a_bound_question_judges_only_the_keys_over_the_tables_written(model, monkeypatch):
    """The goal-directed set's own table, made and dropped by the question,
    breaks no foreign key: the keys are judged on the written edges' rows
    alone, by the evaluation's own statement (no statement of their own)."""
    model.closure_search = False  # the goal-directed evaluation is what is tested
    world = Transit(model, 8, [(1, 2), (2, 3)], [(1, 5)])
    assert world.ask("reach", 1) == {2, 3}
    seen = _statements_with_arguments(model, monkeypatch)
    for stop in (3, 4, 5):
        model.con.execute(f"INSERT INTO {LINK} VALUES ({stop}, {stop + 1})")
        assert world.ask("reach", 1) == set(range(2, stop + 2))
    assert not [sql for sql, _ in seen if "drev_recheck_foreign_keys" in sql]
    judged = [args for sql, args in seen if "drev_evaluate_datalog_rules(?, ?, ?, ?)" in sql]
    assert len(judged) == 3
    assert all(json.loads(args[1]) == [LINK] and json.loads(args[2]) == [] for args in judged)


def _statements_with_arguments(model, monkeypatch) -> list:
    seen: list = []
    real = type(model.con).execute

    def recording(self, sql, *args, **kwargs):
        seen.append((str(sql), list(args[0]) if args and args[0] is not None else []))
        return real(self, sql, *args, **kwargs)

    monkeypatch.setattr(type(model.con), "execute", recording)
    return seen


def test_a_link_to_no_stop_is_reported_as_before_and_left_out_of_the_answer(model):
    """The keys over the written links are judged before the question evaluates:
    one end without its stop drops that key with the refusal registration gives,
    and the rules then join the stops, so the answer holds stops alone."""
    world = Transit(model, 6, [(1, 2), (2, 3)], [(4, 5)])
    assert world.ask("reach", 1) == {2, 3}
    model.con.execute(f"INSERT INTO {LINK} VALUES (3, 99), (3, 4)")
    assert world.ask("reach", 1) == {2, 3, 4}
    errors = [entry["error"] for entry in model.__dict__["_fk_registration_failures"]]
    assert errors == [
        f"drev_register_fk: {LINK}.target_id does not reference stop.id: "
        "1 present values have no parent row"
    ]
    model.con.execute("INSERT INTO stop VALUES (99)")
    model.con.execute(f"INSERT INTO {LINK} VALUES (99, 5)")
    assert world.ask("reach", 1) == {2, 3, 4, 5, 99} == from_stop(whole(world, "reach"), 1)


def test_a_question_failing_before_its_evaluation_leaves_the_keys_to_judge(model, monkeypatch):
    """The question takes the keys' judgement over for its evaluation's statement:
    failing before that statement, it hands the judgement back."""
    model.closure_search = False  # the goal-directed evaluation is what is tested
    world = Transit(model, 6, [(1, 2), (2, 3)], [(4, 5)])
    assert world.ask("reach", 1) == {2, 3}
    model.con.execute(f"INSERT INTO {LINK} VALUES (3, 99), (3, 4)")
    real = datalog_compiler._raise_registration_failures

    def failing(*args, **kwargs):
        raise RuntimeError("registration lost")

    monkeypatch.setattr(datalog_compiler, "_raise_registration_failures", failing)
    with pytest.raises(ValueError, match="registration lost"):
        world.ask("reach", 1)
    monkeypatch.setattr(datalog_compiler, "_raise_registration_failures", real)
    assert world.ask("reach", 1) == {2, 3, 4}
    assert len(model.__dict__["_fk_registration_failures"]) == 1


def least_sums(edges: list, source: int) -> dict:
    """Bellman-Ford by hand: the least total weight from `source` to each node it reaches."""
    dist = {source: 0.0}
    for _ in range(len(edges) + 1):
        for _, a, b, w in edges:
            if a in dist and dist[a] + w < dist.get(b, float("inf")):
                dist[b] = dist[a] + w
    return dist


@pytest.mark.parametrize("seed", range(6))
def test_bound_distance_questions_after_random_edits(model, seed):
    """Distances folded over edge entities beside a closure: a question on one
    node's distance settles the distances alone (restricted to what reaches
    that node), and answers as the whole fixpoint after every edit."""
    rng = random.Random(seed)
    nodes = 10
    world = Transit(model, nodes, [(1, 2), (2, 3)], [(3, 4)])
    S = world.S
    E = model.Concept("Hop", identify_by={"id": Integer})
    E.src = model.Property(f"{E} starts at {S:src}")
    E.dst = model.Property(f"{E} ends at {S:dst}")
    E.w = model.Property(f"{E} weighs {Float:w}")
    S.dist = model.Property(f"{S} lies at {Float:dist}")
    hops = [
        (i, rng.randint(1, nodes), rng.randint(1, nodes), rng.choice([0.5, 1.0, 2.0]))
        for i in range(1, 15)
    ]
    model.define(*(E.new(id=i, src=S.lookup(id=a), dst=S.lookup(id=b), w=w) for i, a, b, w in hops))
    model.flush_and_evaluate()
    a, b, e = S.ref(), S.ref(), E.ref()
    model.where(a.id == 1).define(a.dist(0.0))
    model.where(e.src == a, e.dst == b).define(b.dist(agg.min(a.dist + e.w)))
    model.flush_and_evaluate()
    next_id = len(hops) + 1
    for step in range(10):
        present = model.con._con.execute(
            "SELECT id, src_id, dst_id, w FROM hop ORDER BY id"
        ).fetchall()
        kind = rng.choice(("insert", "weight", "delete", "link"))
        if kind == "insert" or not present:
            model.con.execute(
                f"INSERT INTO hop VALUES ({next_id}, {rng.randint(1, nodes)}, {rng.randint(1, nodes)}, 1.5)"
            )
            next_id += 1
        elif kind == "weight":
            model.con.execute(
                f"UPDATE hop SET w = {rng.choice([0.25, 3.0])} WHERE id = {rng.choice(present)[0]}"
            )
        elif kind == "delete":
            model.con.execute(f"DELETE FROM hop WHERE id = {rng.choice(present)[0]}")
        else:
            model.con.execute(
                f"INSERT INTO {LINK} VALUES ({rng.randint(1, nodes)}, {rng.randint(1, nodes)}) ON CONFLICT DO NOTHING"
            )
        edges = model.con._con.execute("SELECT id, src_id, dst_id, w FROM hop").fetchall()
        want = least_sums(edges, 1)
        target = rng.randint(1, nodes)
        frame = model.where(S.id == target).select(S.dist.alias("d")).to_df()
        got = frame["d"].tolist()
        expected = [want[target]] if target in want else [None]
        assert [None if v != v else v for v in got] == expected, (seed, step, target)
        assert world.ask("reach", 1) == from_stop(whole(world, "reach"), 1), (seed, step)
    stored = dict(model.con.execute("SELECT id, dist FROM stop WHERE dist IS NOT NULL").fetchall())
    assert stored == least_sums(
        model.con._con.execute("SELECT id, src_id, dst_id, w FROM hop").fetchall(), 1
    )


def _statements(model, monkeypatch) -> list:
    seen: list = []
    real = type(model.con).execute

    def recording(self, sql, *args, **kwargs):
        seen.append(str(sql))
        return real(self, sql, *args, **kwargs)

    monkeypatch.setattr(type(model.con), "execute", recording)
    return seen


def test_a_repeated_question_reuses_its_goal_set_until_its_constants_change(model, monkeypatch):
    world = Transit(model, 8, [(1, 2), (2, 3), (5, 6)], [(1, 5)])
    model.con.execute(f"INSERT INTO {LINK} VALUES (6, 7)")
    assert world.ask("reach", 1) == {2, 3}  # makes the set of stop 1
    seen = _statements(model, monkeypatch)
    model.con.execute(f"INSERT INTO {LINK} VALUES (3, 4)")
    assert world.ask("reach", 1) == {2, 3, 4}
    made = [sql for sql in seen if "magic_" in sql or "drev_register_concept" in sql]
    assert made == []  # neither the set's table nor its concept is made again
    # Another constant refills the set; the first one's is made again after it.
    for edge, stop, want in (((7, 8), 5, {6, 7, 8}), ((4, 5), 1, {2, 3, 4, 5, 6, 7, 8})):
        model.con.execute(f"INSERT INTO {LINK} VALUES {edge}")
        assert world.ask("reach", stop) == want
        assert want == from_stop(whole(world, "reach"), stop)


def _goal_set_tables(model) -> list:
    found = model.con._con.execute("SELECT table_name FROM duckdb_tables()").fetchall()
    return [name for (name,) in found if name.startswith("magic_")]


@pytest.mark.parametrize("road", ["model", "raw"])
def test_a_goal_set_dropped_between_questions_is_made_again(model, road):
    model.closure_search = False  # the goal-directed evaluation is what is tested
    world = Transit(model, 6, [(1, 2), (2, 3)], [(4, 5)])
    model.con.execute(f"INSERT INTO {LINK} VALUES (3, 4)")
    assert world.ask("reach", 1) == {2, 3, 4}
    (table,) = _goal_set_tables(model)
    con = model.con if road == "model" else model.con._con
    con.execute(f'DROP TABLE "{table}"')
    model.con.execute(f"INSERT INTO {LINK} VALUES (4, 5)")
    assert world.ask("reach", 1) == {2, 3, 4, 5}
    model.con.execute(f"INSERT INTO {LINK} VALUES (5, 6)")
    assert world.ask("reach", 1) == {2, 3, 4, 5, 6}


def test_a_rule_added_between_questions_of_one_shape_is_settled(model):
    world = Transit(model, 8, [(1, 2)], [(2, 6)])
    model.con.execute(f"INSERT INTO {LINK} VALUES (2, 3)")
    assert world.ask("reach", 2) == {3}
    S = world.S
    a, b = S.ref(), S.ref()
    model.where(S.walk(a, b)).define(S.reach(a, b))  # a walk reaches too
    model.con.execute(f"INSERT INTO {LINK} VALUES (6, 7)")
    assert world.ask("reach", 2) == {3, 6, 7}
    assert world.ask("reach", 1) == {2, 3}


def test_the_engines_evaluation_called_by_hand_after_a_bound_question_derives_every_row(model):
    """A question's restricted rules stay in the engine's catalog between
    questions; an evaluation the user calls through the model's connection must
    still run the rules' own texts, not the question's restriction."""
    world = Transit(model, 6, [(1, 2), (2, 3), (4, 5)], [])
    model.con.execute(f"INSERT INTO {LINK} VALUES (3, 4)")
    assert world.ask("reach", 1) == {2, 3, 4, 5}
    model.con.execute("SELECT drev_evaluate_datalog_rules()").fetchall()
    assert world.stored("reach") == whole(world, "reach")
    assert world.stored("back") == whole(world, "back")


def _rule_compiles(monkeypatch) -> list:
    compiled: list = []
    real = datalog_catalog_sync.rule_text

    def counting(rule, name):
        compiled.append(name)
        return real(rule, name)

    monkeypatch.setattr(datalog_catalog_sync, "rule_text", counting)
    return compiled


def test_questions_of_one_shape_compile_their_restricted_rules_once(model, monkeypatch):
    """The restricted texts are kept between questions of one shape (another
    constant included) and compiled again after a declaration."""
    world = Transit(model, 8, [(1, 2), (2, 3), (5, 6)], [(1, 5)])
    model.con.execute(f"INSERT INTO {LINK} VALUES (6, 7)")
    assert world.ask("reach", 1) == {2, 3}
    compiled = _rule_compiles(monkeypatch)
    for edge, stop in (((3, 4), 1), ((7, 8), 5), ((4, 5), 1)):
        model.con.execute(f"INSERT INTO {LINK} VALUES {edge}")
        assert world.ask("reach", stop) == from_stop(whole(world, "reach"), stop)
    assert compiled == []
    S = world.S
    S.zone = model.Property(f"{S} lies in {Integer:zone}")
    model.con.execute(f"INSERT INTO {LINK} VALUES (8, 1)")
    assert world.ask("reach", 5) == from_stop(whole(world, "reach"), 5) == set(range(1, 9))
    assert compiled  # the new epoch compiled the texts again


def test_a_kept_rule_text_follows_its_rules_filters_and_semiring(model):
    S = model.Concept("Stop", identify_by={"id": Integer})
    S.dist = model.Property(f"{S} lies at {Float:dist}")
    S.hop = model.Relationship(f"{S} hops to {S:dst}")
    a, b = S.ref(), S.ref()
    model.where(S.hop(a, b)).define(b.dist(agg.min(a.dist + 1.0)))
    model.flush_and_evaluate()
    (rule,) = model.datalog_rules
    kept = datalog_catalog_sync.kept_rule_registration
    first = kept(model, rule, 1)
    assert first == datalog_catalog_sync.rule_registration(rule)
    S.dist.semiring = VITERBI  # the same rule, another fold
    folded = kept(model, rule, 1)
    assert folded != first and folded == datalog_catalog_sync.rule_registration(rule)
    rule.query.filters.append(a.id > 2)  # the same rule, one more filter
    filtered = kept(model, rule, 1)
    assert filtered != folded and filtered == datalog_catalog_sync.rule_registration(rule)
    assert kept(model, rule, 1) is filtered  # unchanged: the kept text
    rule.query.filters.pop()
    assert kept(model, rule, 1) == folded


@pytest.mark.parametrize("seed", range(3))
def test_bound_questions_over_text_keys_after_random_edits(model, seed):
    """Text keys: the evaluation's one read of the links, the goal set and the
    previous rows cannot share columns of one type, and a stop named "7" must
    not meet a number 7 in it."""
    from korvo_duckdb.types import String

    rng = random.Random(seed)
    names = [str(i) for i in range(1, 11)] + ["07", "x"]
    S = model.Concept("Place", identify_by={"name": String})
    S.link = model.Relationship(f"{S} links to {S:dst}")
    S.reach = model.Relationship(f"{S} reaches {S:dst}")
    model.define(*(S.new(name=n) for n in names))
    model.flush_and_evaluate()
    table = "rel_place_link_place"
    pairs = {(rng.choice(names), rng.choice(names)) for _ in range(14)}
    model.con.execute(
        f"INSERT INTO {table} VALUES " + ", ".join(f"('{a}', '{b}')" for a, b in pairs)
    )
    a, b, c = S.ref(), S.ref(), S.ref()
    model.where(S.link(a, b)).define(S.reach(a, b))
    model.where(S.reach(a, b), S.link(b, c)).define(S.reach(a, c))
    model.flush_and_evaluate()
    for step in range(10):
        a_name, b_name = rng.choice(names), rng.choice(names)
        if rng.random() < 0.3 and pairs:
            a_name, b_name = rng.choice(sorted(pairs))
            model.con.execute(
                f"DELETE FROM {table} WHERE source_id = '{a_name}' AND target_id = '{b_name}'"
            )
        else:
            model.con.execute(
                f"INSERT INTO {table} VALUES ('{a_name}', '{b_name}') ON CONFLICT DO NOTHING"
            )
        pairs = set(model.con._con.execute(f"SELECT * FROM {table}").fetchall())
        for stop in rng.sample(names, 2):
            x, y = S.ref(), S.ref()
            frame = model.where(S.reach(x, y), x.name == stop).select(y.name.alias("t")).to_df()
            assert set(frame["t"]) == from_stop(closure(pairs), stop), (seed, step, stop)
