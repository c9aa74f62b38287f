"""Bound questions on a user's own tables: concepts standing on `stops` and `links`, the
hop derived by a rule over the links' `open` flag, and its closure written three ways
(carried on the right, prepended on the left, and joining two closures). After random
edits (inserts, deletes, an end moved, the flag flipped, a write on another connection, a
rolled-back transaction) every bound answer equals the whole fixpoint restricted to its
stop, computed here in Python; plain SQL through the model's connection and unbound
questions read every relation whole, and a statement reading no rows settles nothing."""

from __future__ import annotations

import random

import duckdb
import pytest

from korvo_duckdb import Model, preflight, where
from korvo_duckdb.compiler import datalog_compiler
from korvo_duckdb.types import Boolean, Integer

STOPS = 12
CLOSURES = ("reach", "ahead", "far")


class OwnTables:
    def __init__(self, model, links) -> None:
        self.model = model
        con = model.con
        con.execute("CREATE TABLE stops (id BIGINT PRIMARY KEY)")
        con.execute(
            "CREATE TABLE links (link_id BIGINT PRIMARY KEY, src BIGINT, dst BIGINT, open BOOLEAN)"
        )
        con.execute(f"INSERT INTO stops SELECT range FROM range(1, {STOPS + 1})")
        con.executemany("INSERT INTO links VALUES (?, ?, ?, ?)", links)
        stop = self.stop = model.Concept("Stop", table_name="stops", identify_by={"id": Integer})
        link = self.link = model.Concept(
            "Link", table_name="links", identify_by={"link_id": Integer}
        )
        model.Property(f"{link} starts at {stop:src}", column_name="src")
        model.Property(f"{link} ends at {stop:dst}", column_name="dst")
        model.Property(f"{link} is open {Boolean:open}")
        hop = model.Relationship(f"{stop} hops to {stop}")
        self.relations = {name: model.Relationship(f"{stop} {name} to {stop}") for name in CLOSURES}
        reach, ahead, far = (self.relations[name] for name in CLOSURES)
        a, b, c = stop.ref(), stop.ref(), stop.ref()
        where(link.src(a), link.dst(b), link.open == True).define(hop(a, b))  # noqa: E712
        for closure in (reach, ahead, far):
            where(hop(a, b)).define(closure(a, b))
        where(reach(a, b), hop(b, c)).define(reach(a, c))
        where(hop(a, b), ahead(b, c)).define(ahead(a, c))
        where(far(a, b), far(b, c)).define(far(a, c))

    def ask(self, relation: str, source: int) -> set:
        x, y = self.stop.ref(), self.stop.ref()
        rel = self.relations[relation]
        frame = where(rel(x, y), x.id == source).select(y.id.alias("t")).to_df()
        return set(frame["t"].tolist())

    def whole(self) -> set:
        """The fixpoint of every closure: the open links' transitive closure."""
        edges = set(self.model.con._con.execute("SELECT src, dst FROM links WHERE open").fetchall())
        found = set(edges)
        while True:
            more = {(a, d) for a, b in found for c, d in edges if b == c} - found
            if not more:
                return found
            found |= more

    def table(self, relation: str) -> str:
        return f"rel_stops_{relation}_to_stops"


@pytest.mark.parametrize("seed", range(6))
def test_bound_questions_on_own_tables_after_random_edits(model, seed):
    rng = random.Random(seed)
    links = [
        (100 + i, rng.randint(1, STOPS), rng.randint(1, STOPS), rng.random() < 0.8)
        for i in range(16)
    ]
    world = OwnTables(model, links)
    con = model.con
    next_id = iter(range(1000, 10**6))
    for step in range(12):
        present = [row[0] for row in con._con.execute("SELECT link_id FROM links").fetchall()]
        kind = rng.choice(
            ("insert", "insert", "delete", "move", "flip", "elsewhere", "rolled back")
        )
        if kind == "insert" or not present:
            con.execute(
                "INSERT INTO links VALUES (?, ?, ?, ?)",
                [next(next_id), rng.randint(1, STOPS), rng.randint(1, STOPS), rng.random() < 0.8],
            )
        elif kind == "delete":
            con.execute(f"DELETE FROM links WHERE link_id = {rng.choice(present)}")
        elif kind == "move":
            end = rng.choice(("src", "dst"))
            con.execute(
                f"UPDATE links SET {end} = {rng.randint(1, STOPS)} "
                f"WHERE link_id = {rng.choice(present)}"
            )
        elif kind == "flip":
            con.execute(f"UPDATE links SET open = NOT open WHERE link_id = {rng.choice(present)}")
        elif kind == "rolled back":
            con.execute("BEGIN")
            con.execute(f"DELETE FROM links WHERE link_id = {rng.choice(present)}")
            con.execute("INSERT INTO links VALUES (?, 1, 2, true)", [next(next_id)])
            con.execute("ROLLBACK")
        else:
            # Another connection's write is seen once a write through the model's
            # connection names the same table (the README says so): here one
            # that changes nothing.
            other = con._con.cursor()
            other.execute(
                "INSERT INTO links VALUES (?, ?, ?, true)",
                [next(next_id), rng.randint(1, STOPS), rng.randint(1, STOPS)],
            )
            other.close()
            con.execute("UPDATE links SET open = open WHERE link_id = -1")
        whole = world.whole()
        for _ in range(rng.randint(1, 3)):
            relation, source = rng.choice(CLOSURES), rng.randint(1, STOPS)
            want = {t for s, t in whole if s == source}
            assert world.ask(relation, source) == want, (seed, step, kind, relation, source)
            if rng.random() < 0.3:
                assert con.execute("SELECT 42").fetchall() == [(42,)]
        if rng.random() < 0.3:
            relation = rng.choice(CLOSURES)
            got = set(con.execute(f"SELECT * FROM {world.table(relation)}").fetchall())
            assert got == whole, (seed, step, kind, relation)
        elif rng.random() < 0.2:
            x, y = world.stop.ref(), world.stop.ref()
            rel = world.relations[rng.choice(CLOSURES)]
            frame = where(rel(x, y)).select(x.id.alias("s"), y.id.alias("t")).to_df()
            assert set(map(tuple, frame.to_numpy().tolist())) == whole, (seed, step, kind)


@pytest.fixture
def evaluations(monkeypatch) -> list:
    """The question of every rule evaluation run from now on (None: a whole one)."""
    asked: list = []
    real = datalog_compiler.evaluate_datalog_rules
    monkeypatch.setattr(
        datalog_compiler,
        "evaluate_datalog_rules",
        lambda m, q=None: asked.append(q) or real(m, q),
    )
    return asked


def test_a_bound_question_then_a_statement_reading_no_rows_settles_nothing(model, evaluations):
    world = OwnTables(model, [(100, 1, 2, True), (101, 2, 3, True), (102, 3, 4, False)])
    assert world.ask("reach", 1) == {2, 3}
    model.con.execute("INSERT INTO links VALUES (103, 3, 5, true)")
    assert world.ask("reach", 1) == {2, 3, 5}
    evaluations.clear()  # only what the statements below run
    for statement in ("SELECT 42", "SELECT ?::INTEGER + 1", "SET threads = 4"):
        model.con.execute(statement, [1] if "?" in statement else [])
    assert evaluations == []
    # a read of a derived table settles it whole first
    assert set(model.con.execute("SELECT * FROM rel_stops_ahead_to_stops").fetchall()) == (
        world.whole()
    )


def test_bound_closures_are_searched_without_settling_until_a_row_is_stored_by_hand(
    model, evaluations
):
    world = OwnTables(model, [(100, 1, 2, True), (101, 2, 3, True), (102, 3, 1, True)])
    evaluations.clear()  # only what the questions below run
    model.con.execute("INSERT INTO links VALUES (103, 3, 4, true), (104, 4, 5, false)")
    for relation in CLOSURES:
        assert world.ask(relation, 2) == {1, 2, 3, 4}, relation
    assert evaluations == []  # each closure answered by a search from stop 2
    # a pair stored by hand takes part in the fixpoint: the evaluation answers
    model.con.execute("INSERT INTO rel_stops_reach_to_stops VALUES (2, 9)")
    assert world.ask("reach", 2) == {1, 2, 3, 4, 9}
    assert any(question is not None for question in evaluations)


@pytest.mark.parametrize("case", ["hop stored by hand", "requirement", "turned off"])
def test_what_keeps_a_bound_closure_on_the_evaluation(model, evaluations, case):
    world = OwnTables(model, [(100, 1, 2, True), (101, 2, 3, True), (102, 3, 4, False)])
    want = {2, 3}
    if case == "hop stored by hand":
        model.con.execute("INSERT INTO rel_stops_hops_to_stops VALUES (3, 7)")
        want = {2, 3, 7}
    elif case == "requirement":
        world.stop.require(world.stop.id > 0)
    else:
        model.closure_search = False
    model.con.execute("INSERT INTO links VALUES (103, 4, 5, true)")
    assert world.ask("ahead", 1) == want
    assert any(question is not None for question in evaluations)
    # and a kept answer is never served past a write through the model's connection
    model.con.execute("UPDATE links SET open = true WHERE link_id = 102")
    assert world.ask("ahead", 1) == want | {4, 5}


def _asked_after_edits(world, model, edits) -> list:
    """The answers from stop 1 after each link of `edits` is inserted."""
    answers = []
    for link_id, src, dst in edits:
        model.con.execute("INSERT INTO links VALUES (?, ?, ?, true)", [link_id, src, dst])
        answers.append(world.ask("reach", 1))
    return answers


@pytest.fixture
def adopted():
    """A model on a connection its caller opened and keeps."""
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    yield Model("adopted", connection=con)
    con.close()


# The stops reachable from `$1` over the open links whose two ends are stops.
HAND_REACH = """WITH RECURSIVE hops(s, d) AS (
    SELECT l.src, l.dst FROM links l JOIN stops a ON a.id = l.src JOIN stops b ON b.id = l.dst
    WHERE l.open
), r(t) AS (
    SELECT d FROM hops WHERE s = $1
    UNION
    SELECT hops.d FROM r JOIN hops ON hops.s = r.t
) SELECT t FROM r"""


def _by_hand(model, source: int) -> set:
    return {t for (t,) in model.con._con.execute(HAND_REACH, [source]).fetchall()}


class _Statements:
    """The model's raw connection, recording the text of each statement run on it."""

    def __init__(self, raw) -> None:
        object.__setattr__(self, "_raw", raw)
        object.__setattr__(self, "texts", [])

    def execute(self, query, *args, **kwargs):
        self.texts.append(str(query))
        result = self._raw.execute(query, *args, **kwargs)
        return self if result is self._raw else result

    def __getattr__(self, name):
        return getattr(self._raw, name)


@pytest.mark.parametrize("connection", ["the model's own", "adopted"])
def test_the_search_judges_the_keys_over_written_links_in_its_own_statement(
    model, adopted, connection
):
    """Once a question's statements are kept, the keys over the links written since
    are judged without a statement judging rows: a small INSERT's values are
    looked up among the stops, other writes' rows inside the search's statement.
    A link to no stop, closed or open, breaks its key: the key is dropped, the
    refusal recorded as registration words it, and every answer is the hand SQL's."""
    if connection == "adopted":
        model = adopted
    world = OwnTables(model, [(100, 1, 2, True), (101, 2, 3, True)])
    assert _asked_after_edits(world, model, [(102, 3, 4), (103, 4, 5)]) == [
        {2, 3, 4},
        {2, 3, 4, 5},
    ]
    raw = model.con.__dict__["_con"]
    recorder = model.con.__dict__["_con"] = _Statements(raw)
    try:
        assert _asked_after_edits(world, model, [(104, 5, 6)]) == [_by_hand(model, 1)]
        assert any("drev_foreign_keys_due" in text for text in recorder.texts)
        assert not any(
            "drev_recheck_foreign_keys" in text or "drev_foreign_keys_hold" in text
            for text in recorder.texts
        )
        recorder.texts.clear()
        # rows no INSERT's values name (an executemany's): judged inside the search
        model.con.executemany("INSERT INTO links VALUES (?, ?, ?, ?)", [[109, 6, 7, False]])
        assert world.ask("reach", 1) == _by_hand(model, 1)
        assert not any("drev_recheck_foreign_keys" in text for text in recorder.texts)
        assert any("drev_foreign_keys_hold" in text for text in recorder.texts)
    finally:
        model.con.__dict__["_con"] = raw
    # a closed link from no stop: no edge of the search, but its key breaks
    model.con.execute("INSERT INTO links VALUES (105, 98, 1, false)")
    assert world.ask("reach", 1) == _by_hand(model, 1) == {2, 3, 4, 5, 6}
    # an open link to no stop: left out of every answer
    assert _asked_after_edits(world, model, [(106, 6, 99), (107, 99, 7)]) == [
        {2, 3, 4, 5, 6},
        {2, 3, 4, 5, 6},
    ]
    assert world.ask("reach", 5) == _by_hand(model, 5)
    errors = [entry["error"] for entry in model.__dict__["_fk_registration_failures"]]
    assert errors == [
        f"drev_register_fk: links.{end} does not reference stops.id: "
        "1 present values have no parent row"
        for end in ("src", "dst")
    ]
    model.con.execute("INSERT INTO stops VALUES (99)")
    assert _asked_after_edits(world, model, [(108, 7, 8)]) == [{2, 3, 4, 5, 6, 7, 8, 99}]
    assert world.ask("reach", 1) == _by_hand(model, 1)


def _rolled_back_link_to_no_stop(model) -> None:
    model.con.execute("BEGIN")
    model.con.execute("INSERT INTO links VALUES (104, 5, 99, true), (105, 99, 6, true)")
    assert _stops_reached(model) == _by_hands(model)
    model.con.execute("ROLLBACK")


def _link_to_no_stop_beside_one_to_a_stop(model) -> None:
    model.con.execute(
        "INSERT INTO links VALUES (?, ?, ?, true), (?, ?, ?, true)", [104, 5, 6, 105, 6, 99]
    )
    model.con.execute("INSERT INTO links VALUES (106, 99, 7, true)")


def _link_to_no_stop_with_its_columns_named_in_another_order(model) -> None:
    # read in the table's order, the ends would be 5 and 7, both stops
    model.con.execute("INSERT INTO links (dst, src, link_id, open) VALUES (99, 5, 7, true)")
    model.con.execute("INSERT INTO links VALUES (?, ?, ?, true)", [105, 99, 6])


def _stop_deleted_after_a_link_to_a_stop(model) -> None:
    model.con.execute("INSERT INTO links VALUES (?, ?, ?, true)", [104, 5, 6])
    model.con.execute("DELETE FROM stops WHERE id = 3")  # links 102 and 103 left without it


def _link_moved_to_no_stop(model) -> None:
    model.con.execute("INSERT INTO links VALUES (?, ?, ?, true)", [104, 5, 6])
    model.con.execute("UPDATE links SET dst = 99 WHERE link_id = 104")
    model.con.execute("INSERT INTO links VALUES (?, ?, ?, true)", [105, 6, 7])


def _links_to_no_stop_in_one_executemany(model) -> None:
    model.con.executemany(
        "INSERT INTO links VALUES (?, ?, ?, true)", [[104, 5, 6], [105, 6, 99], [106, 99, 7]]
    )


def _raw_link_to_no_stop_caught_up(model) -> None:
    model.con._con.execute("INSERT INTO links VALUES (104, 5, 99, true), (105, 99, 6, true)")
    model.datalog_dirty = True
    model.con.execute("INSERT INTO links VALUES (?, ?, ?, true)", [106, 6, 7])


def _link_end_written_as_an_expression(model) -> None:
    model.con.execute("INSERT INTO links VALUES (?, 5, 90 + 9, true)", [104])
    model.con.execute("INSERT INTO links VALUES (?, ?, ?, true)", [105, 6, 7])


def _stops_reached(model) -> dict:
    world = model.__dict__["_test_world"]
    return {source: world.ask("reach", source) for source in (1, 5, 99)}


def _by_hands(model) -> dict:
    return {source: _by_hand(model, source) for source in (1, 5, 99)}


@pytest.mark.parametrize("connection", ["the model's own", "adopted"])
@pytest.mark.parametrize(
    "edit",
    [
        _rolled_back_link_to_no_stop,
        _link_to_no_stop_beside_one_to_a_stop,
        _link_to_no_stop_with_its_columns_named_in_another_order,
        _stop_deleted_after_a_link_to_a_stop,
        _link_moved_to_no_stop,
        _links_to_no_stop_in_one_executemany,
        _raw_link_to_no_stop_caught_up,
        _link_end_written_as_an_expression,
    ],
)
def test_writes_the_inserted_values_cannot_judge_leave_answers_the_hand_sqls(
    model, adopted, connection, edit
):
    """After questions whose statements are kept, writes whose rows a small INSERT's
    values do not vouch for: a link to no stop (one row of several, inside a rolled
    back transaction, caught up after a write around the model, or an end written
    as an expression), a stop deleted, a link moved to no stop. Every answer is
    the hand SQL's over the join to the stops, and a link appended afterwards is
    judged as well."""
    if connection == "adopted":
        model = adopted
    world = OwnTables(model, [(100, 1, 2, True), (101, 2, 3, True), (102, 3, 4, True)])
    model.__dict__["_test_world"] = world
    assert _asked_after_edits(world, model, [(103, 4, 5), (110, 9, 10)])[-1] == {2, 3, 4, 5}
    edit(model)
    assert _stops_reached(model) == _by_hands(model)
    model.con.execute("INSERT INTO links VALUES (?, ?, ?, true)", [120, 5, 8])
    assert _stops_reached(model) == _by_hands(model)
    model.con.execute("INSERT INTO links VALUES (?, ?, ?, true)", [121, 8, 98])
    assert _stops_reached(model) == _by_hands(model)


def test_a_link_to_no_stop_inside_a_transaction_the_model_cannot_see_aborts_nothing(adopted):
    """The search judges no row inside a transaction its connection's other holder
    opened: a failure there would abort that transaction, which goes on; after the
    ROLLBACK every answer is the hand SQL's."""
    model = adopted
    con = model.con._con
    world = OwnTables(model, [(100, 1, 2, True), (101, 2, 3, True)])
    assert _asked_after_edits(world, model, [(102, 3, 4), (103, 4, 5)])[-1] == {2, 3, 4, 5}
    con.execute("BEGIN")
    model.con.execute("INSERT INTO links VALUES (104, 5, 77, true), (105, 4, 6, true)")
    assert world.ask("reach", 1) == _by_hand(model, 1) == {2, 3, 4, 5, 6}
    assert con.execute("SELECT count(*) FROM links").fetchall() == [(6,)]
    con.execute("ROLLBACK")
    assert world.ask("reach", 1) == _by_hand(model, 1) == {2, 3, 4, 5}
    assert _asked_after_edits(world, model, [(106, 5, 6)]) == [{2, 3, 4, 5, 6}]


# Every pair of the closure over the open links whose two ends are stops.
HAND_WHOLE_REACH = """WITH RECURSIVE hops(s, d) AS (
    SELECT l.src, l.dst FROM links l JOIN stops a ON a.id = l.src JOIN stops b ON b.id = l.dst
    WHERE l.open
), r(s, t) AS (
    SELECT s, d FROM hops
    UNION
    SELECT r.s, hops.d FROM r JOIN hops ON hops.s = r.t
) SELECT s, t FROM r"""
HAND_LINK_ENDS = "SELECT l.link_id, b.id FROM links l JOIN stops b ON b.id = l.dst"


def _inside_answers(world, model) -> dict:
    """Each kind of answer (a bound question, the rules' whole evaluation read
    as a table, a query joining links to their end stops), the library's
    against the hand SQL's, both run on the connection as it stands."""
    raw = model.con._con
    link, stop = world.link, world.stop
    ends = stop.ref()
    frame = where(link.dst(ends)).select(link.link_id.alias("l"), ends.id.alias("e")).to_df()
    return {
        "bound": (world.ask("reach", 1), _by_hand(model, 1)),
        "whole": (
            set(model.con.execute(f"SELECT * FROM {world.table('reach')}").fetchall()),
            set(raw.execute(HAND_WHOLE_REACH).fetchall()),
        ),
        "join": (
            set(map(tuple, frame.to_numpy().tolist())),
            set(raw.execute(HAND_LINK_ENDS).fetchall()),
        ),
    }


@pytest.mark.parametrize("ending", ["ROLLBACK", "COMMIT"])
@pytest.mark.parametrize(
    ("breaking", "reached"),
    [
        ("INSERT INTO links VALUES (104, 5, 77, true)", {2, 3, 4, 5, 6}),  # a link to no stop
        ("DELETE FROM stops WHERE id = 5", {2, 3, 4, 6}),  # a stop links still name
    ],
)
@pytest.mark.parametrize(
    "opening", ["model.con.begin()", "BEGIN through model.con", "BEGIN on the adopted connection"]
)
def test_no_answer_inside_a_transaction_rests_on_a_key_its_writes_broke(
    model, adopted, opening, breaking, reached, ending
):
    """The engine judges keys on committed rows alone. Inside a transaction whose
    writes broke a key (a link to no stop, a stop deleted), no answer may rest on it: a bound
    question, the rules' evaluation and a plain join all leave the link out,
    as the hand SQL inside the same transaction does; every plan kept from
    before the transaction rested on the key. After the transaction ends
    (rolled back, or committed and the key then dropped) the answers are the
    hand SQL's again, and the key, where it holds, is rested on again."""
    if opening.endswith("adopted connection"):
        model = adopted
    world = OwnTables(model, [(100, 1, 2, True), (101, 2, 3, True)])
    assert _asked_after_edits(world, model, [(102, 3, 4), (103, 4, 5)])[-1] == {2, 3, 4, 5}
    for library, hand in _inside_answers(world, model).values():
        assert library == hand
    if opening == "model.con.begin()":
        model.con.begin()
    elif opening == "BEGIN through model.con":
        model.con.execute("BEGIN")
    else:
        model.con._con.execute("BEGIN")
    setting = "SELECT current_setting('drev_no_asserted_key_elimination')"
    # a sound link: the keys, judged on the transaction's rows, are rested on
    model.con.execute("INSERT INTO links VALUES (105, 4, 6, true)")
    for kind, (library, hand) in _inside_answers(world, model).items():
        assert library == hand, kind
    assert model.con._con.execute(setting).fetchall() == [(False,)]
    model.con.execute(breaking)
    answers = _inside_answers(world, model)
    for kind, (library, hand) in answers.items():
        assert library == hand, kind
    assert answers["bound"][0] == reached
    if opening == "BEGIN on the adopted connection":
        model.con._con.execute(ending)
    else:
        model.con.execute(ending)
    for kind, (library, hand) in _inside_answers(world, model).items():
        assert library == hand, (ending, kind)
    assert model.con._con.execute(setting).fetchall() == [(False,)]
    assert _asked_after_edits(world, model, [(106, 6, 7)]) == [_by_hand(model, 1)]


def test_a_transaction_opened_on_the_adopted_connection_keeps_the_search_off(adopted):
    """The model's connection cannot see a BEGIN its other holder sends: the kept
    statement answers nothing inside that transaction, and the question settles
    the rules inside it, over its rows. After the ROLLBACK, unseen too, no answer
    kept or derived inside it is served."""
    model = adopted
    con = model.con._con
    world = OwnTables(model, [(100, 1, 2, True), (101, 2, 3, True)])
    assert _asked_after_edits(world, model, [(102, 3, 4), (103, 4, 5)])[-1] == {2, 3, 4, 5}
    con.execute("BEGIN")
    model.con.execute("INSERT INTO links VALUES (104, 5, 6, true)")
    assert world.ask("reach", 1) == {2, 3, 4, 5, 6}
    con.execute("ROLLBACK")
    assert world.ask("reach", 1) == {2, 3, 4, 5}
    assert _asked_after_edits(world, model, [(105, 5, 7)]) == [{2, 3, 4, 5, 7}]


def _entered(model, ask) -> tuple[int, set]:
    """How many times asking entered the model's step before a question, and the answer."""
    before = preflight.entries(model)
    answer = ask()
    return preflight.entries(model) - before, answer


@pytest.mark.parametrize("connection", ["the model's own", "adopted"])
def test_a_bound_question_the_search_takes_then_declines_enters_the_step_once(
    model, adopted, connection
):
    """The search takes its step before it reads; when it then declines (a key
    its kept statements judged dropped, a transaction the adopted connection's
    other holder opened), the usual road answers without entering again."""
    if connection == "adopted":
        model = adopted
    world = OwnTables(model, [(100, 1, 2, True), (101, 2, 3, True)])
    assert _asked_after_edits(world, model, [(102, 3, 4), (103, 4, 5)])[-1] == {2, 3, 4, 5}
    # a link to no stop: the kept statements' judgement drops the key and declines
    model.con.execute("INSERT INTO links VALUES (104, 5, 99, true)")
    assert _entered(model, lambda: world.ask("reach", 1)) == (1, {2, 3, 4, 5})
    model.con.execute("INSERT INTO stops VALUES (99)")
    assert _entered(model, lambda: world.ask("reach", 1)) == (1, {2, 3, 4, 5, 99})
    if connection == "adopted":
        model.con._con.execute("BEGIN")
        model.con.execute("INSERT INTO links VALUES (105, 99, 6, true)")
        assert _entered(model, lambda: world.ask("reach", 1)) == (1, {2, 3, 4, 5, 6, 99})
        model.con._con.execute("ROLLBACK")
    hand = model.con._con.execute(
        "WITH RECURSIVE r(s, d) AS (SELECT src, dst FROM links WHERE open AND src = 1 "
        "UNION SELECT r.s, l.dst FROM r JOIN links l ON l.src = r.d AND l.open) "
        "SELECT d FROM r WHERE d IN (SELECT id FROM stops)"
    ).fetchall()
    assert world.ask("reach", 1) == {row[0] for row in hand}
