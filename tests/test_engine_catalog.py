"""The engine's catalog functions through a real DuckDB connection."""

from __future__ import annotations

import csv
import json
import threading
from pathlib import Path

import duckdb
import pytest

FIXTURES = Path(__file__).parent / "fixtures"


def one(con, sql, params=None):
    return con.execute(sql, params or []).fetchall()[0][0]


def query_over(concept: str, column: str = "id") -> str:
    return f"[9,,,[10,,,[1,{column},x]][11,,,][12,,,][13,,,[0,x,{concept}]][15,,,]]"


def compiled(con, ast: str) -> str:
    return one(con, "SELECT drev_compile_ast(?)", [ast])


def batched(fn: str, rows: list[tuple]) -> tuple[str, list]:
    """The library's batched registration statement."""
    arity = len(rows[0])
    cols = ", ".join(f"a{i}" for i in range(arity))
    group = "(" + ", ".join("?" * arity) + ")"
    sql = f"SELECT {fn}({cols}) FROM (VALUES {', '.join([group] * len(rows))}) AS t({cols})"
    return sql, [v for row in rows for v in row]


def test_concept_registration_is_an_upsert(engine):
    engine.execute("SELECT drev_register_concept('Person', 'person', 'id', '')").fetchall()
    assert 'FROM "person" AS "x"' in compiled(engine, query_over("Person"))
    engine.execute("SELECT drev_register_concept('Person', 'people', 'id', '')").fetchall()
    assert 'FROM "people" AS "x"' in compiled(engine, query_over("Person"))


def test_batched_form_takes_effect_once_per_row(engine):
    rows = [(f"C{i}", f"table_{i}", "id", "") for i in range(1000)]
    sql, params = batched("drev_register_concept", rows)
    assert engine.execute(sql, params).fetchall() == [(True,)] * 1000
    for i in (0, 500, 999):
        assert f'FROM "table_{i}"' in compiled(engine, query_over(f"C{i}"))


def test_null_arguments_reach_the_function(engine):
    with pytest.raises(duckdb.Error, match="drev_register_concept: concept name must not be NULL"):
        engine.execute("SELECT drev_register_concept(NULL, 't', '', '')").fetchall()
    # NULL key and parent lists read as empty
    assert one(engine, "SELECT drev_register_concept('A', 'a', NULL, NULL)") is True
    with pytest.raises(duckdb.Error, match="drev_register_property: column name must not be NULL"):
        engine.execute("SELECT drev_register_property('A', 'p', NULL)").fetchall()


@pytest.mark.parametrize(
    ("sql", "message"),
    [
        (
            "SELECT drev_register_property('Ghost', 'p', 'c')",
            "concept 'Ghost' is not a registered concept",
        ),
        ("SELECT drev_mark_concept_synthetic('Ghost')", "concept 'Ghost' is not registered"),
        (
            "SELECT drev_register_relationship('Ghost', 'r', '', 'FK:c')",
            "'Ghost' is not a registered concept",
        ),
        (
            "SELECT drev_register_datalog_rule('r', '[9,,,]')",
            "must be a DATALOG_RULE node, got QUERY",
        ),
        ("SELECT drev_register_datalog_rule('r', '[22,r,,')", "malformed AST text at byte 7"),
        ("SELECT drev_register_view('v', '')", "view SQL must not be empty"),
        (
            "SELECT drev_register_in_order('drev_register_property', 'Ghost', 'p', 'c', NULL)",
            "concept 'Ghost' is not a registered concept",
        ),
        (
            "SELECT drev_register_in_order('drev_register_view', 'v', 'SELECT 1', NULL, NULL)",
            "drev_register_in_order: 'drev_register_view' is not a registration it runs",
        ),
        (
            "SELECT drev_register_in_order(NULL, 'A', 'a', '', '')",
            "drev_register_in_order: registration name must not be NULL",
        ),
        (
            """SELECT drev_register_rows('[["drev_register_property", "Ghost", "p", "c"]]')""",
            "drev_register_rows: drev_register_property: concept 'Ghost' is not a registered",
        ),
        (
            """SELECT drev_register_rows('[["drev_register_view", "v", "SELECT 1"]]')""",
            "drev_register_rows: 'drev_register_view' is not a registration it runs",
        ),
        ("SELECT drev_register_rows('not json')", "rows must be a JSON array of rows"),
        ("SELECT drev_register_rows('[[1, \"A\"]]')", "must be an array starting with a"),
        (
            """SELECT drev_register_rows('[["drev_register_concept", "A", 7, "id", ""]]')""",
            "arguments must be strings or null",
        ),
        ("SELECT drev_register_rows(NULL)", "rows must not be NULL"),
    ],
)
def test_refusals_name_the_function_and_value(engine, sql, message):
    fn = sql.split("(")[0].removeprefix("SELECT ")
    with pytest.raises(duckdb.Error) as info:
        engine.execute(sql).fetchall()
    assert fn in str(info.value) and message in str(info.value)


def test_rows_in_one_text_register_in_order_and_those_before_a_refusal_stand(engine):
    rows = [
        ["drev_register_concept", "Città", "citta", "id", ""],
        # fewer arguments than the widest registration, or NULL ones: the same
        ["drev_register_property", "Città", "nome", "nome_colonna"],
        ["drev_mark_concept_synthetic", "Città", None, None, None],
        ["drev_register_property", "Ghost", "p", "c"],
        ["drev_register_concept", "Later", "later", "id", ""],
    ]
    with pytest.raises(duckdb.Error, match="concept 'Ghost' is not a registered concept"):
        engine.execute("SELECT drev_register_rows(?)", [json.dumps(rows)]).fetchall()
    catalog = json.loads(engine.execute("SELECT drev_catalog_json()").fetchone()[0])
    text = json.dumps(catalog, ensure_ascii=False)
    assert "Città" in text and "nome_colonna" in text
    assert "Later" not in text and "Ghost" not in text


def _mapping_rows():
    with open(FIXTURES / "mapping_strings.tsv", newline="") as f:
        for row in csv.reader(f, delimiter="\t"):
            if row and row[0].startswith("#"):
                continue
            yield row[0], row[1]


@pytest.mark.parametrize(("mapping", "kind"), list(_mapping_rows()))
def test_mapping_strings_from_the_shared_fixture(engine, mapping, kind):
    engine.execute("SELECT drev_register_concept('P', 'p', 'id', '')").fetchall()
    sql = "SELECT drev_register_relationship('P', 'r', 'P', ?)"
    if kind == "error":
        with pytest.raises(duckdb.Error) as info:
            engine.execute(sql, [mapping]).fetchall()
        assert f"drev_register_relationship: malformed mapping string '{mapping}'" in str(
            info.value
        )
    else:
        assert engine.execute(sql, [mapping]).fetchall() == [(True,)]


def test_failed_row_in_a_batch_leaves_earlier_rows_and_no_half_entry(engine):
    engine.execute("SELECT drev_register_concept('P', 'p', 'id', '')").fetchall()
    sql, params = batched(
        "drev_register_relationship",
        [("P", "ok", "P", "JT:k:s:t"), ("P", "bad", "P", "JT:k:s"), ("P", "later", "P", "FK:c")],
    )
    with pytest.raises(duckdb.Error, match="'JT:k:s'"):
        engine.execute(sql, params).fetchall()
    # the statement can be retried row by row, as the library does
    for row in [("P", "ok", "P", "JT:k:s:t"), ("P", "later", "P", "FK:c")]:
        assert engine.execute(
            "SELECT drev_register_relationship(?, ?, ?, ?)", list(row)
        ).fetchall() == [(True,)]


@pytest.fixture
def keyed(engine):
    engine.execute(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY, code VARCHAR UNIQUE, plain INTEGER)"
    )
    engine.execute("CREATE TABLE child (pid INTEGER NOT NULL, loose INTEGER)")
    engine.execute("INSERT INTO parent VALUES (1, 'a', 1), (2, 'b', 2)")
    engine.execute("INSERT INTO child VALUES (1, NULL), (2, 2)")
    return engine


def test_foreign_keys_register_and_survive_clear(keyed):
    assert one(keyed, "SELECT drev_register_fk('child', 'pid', 'parent', 'id')") is True
    assert one(keyed, "SELECT drev_register_fk('child', 'loose', 'parent', 'id')") is True
    assert one(keyed, "SELECT drev_clear_catalog()") is True
    # a key names tables, not concepts: re-registering after a clear is still an upsert
    assert one(keyed, "SELECT drev_register_fk('child', 'pid', 'parent', 'id')") is True


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (
            ("child", "pid", "parent", "plain"),
            "has no single-column PRIMARY KEY or UNIQUE constraint",
        ),
        (("child", "pid", "nowhere", "id"), "parent table 'nowhere' does not exist"),
        (("nowhere", "pid", "parent", "id"), "child table 'nowhere' does not exist"),
        (("child", "nope", "parent", "id"), "column 'nope' does not exist"),
    ],
)
def test_foreign_key_refusals(keyed, args, message):
    with pytest.raises(duckdb.Error) as info:
        keyed.execute("SELECT drev_register_fk(?, ?, ?, ?)", list(args)).fetchall()
    assert "drev_register_fk" in str(info.value) and message in str(info.value)


def test_foreign_key_with_orphans_does_not_reference(keyed):
    keyed.execute("INSERT INTO child VALUES (7, NULL), (8, NULL)")
    with pytest.raises(
        duckdb.Error, match="does not reference parent.id: 2 present values have no parent row"
    ):
        keyed.execute("SELECT drev_register_fk('child', 'pid', 'parent', 'id')").fetchall()


def test_foreign_key_parent_must_be_in_the_childs_schema(keyed):
    keyed.execute("CREATE SCHEMA other")
    keyed.execute("CREATE TABLE other.owner (id INTEGER PRIMARY KEY)")
    with pytest.raises(duckdb.Error, match="parent table 'owner' does not exist in schema 'main'"):
        keyed.execute("SELECT drev_register_fk('child', 'pid', 'owner', 'id')").fetchall()


def test_clear_drops_all_but_keys(engine):
    engine.execute("SELECT drev_register_concept('P', 'p', 'id', '')").fetchall()
    engine.execute("SELECT drev_register_constraint('c', 'x > 1')").fetchall()
    engine.execute("SELECT drev_clear_catalog()").fetchall()
    assert one(engine, "SELECT drev_get_constraints()") == "{}"
    with pytest.raises(duckdb.Error, match="not a registered concept"):
        compiled(engine, query_over("P"))


def test_constraints_json(engine):
    engine.execute("SELECT drev_register_constraint('b', ?)", ["name = 'say \"hi\"'"]).fetchall()
    engine.execute("SELECT drev_register_constraint('a', 'x > 1')").fetchall()
    assert json.loads(one(engine, "SELECT drev_get_constraints()")) == {
        "b": "name = 'say \"hi\"'",
        "a": "x > 1",
    }


def test_edge_reports_are_accepted_as_hints(engine):
    assert one(engine, "SELECT drev_add_edge('knows', 'src', 'dst', '1', '2')") is True
    assert one(engine, "SELECT drev_add_edge('knows', 'src', 'dst', NULL, '2')") is False


def test_catalog_is_per_database(engine, other_engine):
    first, second = engine, other_engine
    first.execute("SELECT drev_register_constraint('only_first', 'x')").fetchall()
    second.execute("SELECT drev_clear_catalog()").fetchall()
    assert one(first, "SELECT drev_get_constraints()") == '{"only_first":"x"}'
    assert one(second, "SELECT drev_get_constraints()") == "{}"


def test_concurrent_registration_from_several_connections(engine):
    errors = []

    def register(worker: int) -> None:
        try:
            cur = engine.cursor()
            for i in range(50):
                cur.execute(
                    "SELECT drev_register_constraint(?, 'x')", [f"c{worker}_{i}"]
                ).fetchall()
        except Exception as error:  # noqa: BLE001 - collected for the assertion
            errors.append(error)

    threads = [threading.Thread(target=register, args=(w,)) for w in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(json.loads(one(engine, "SELECT drev_get_constraints()"))) == 300
