"""The compiler's golden cases against DuckDB with the real engine loaded.

Each file under tests/fixtures/golden holds a catalog, a small data set and
cases (format: drev/tests/golden.hpp, whose GoogleTest reads the same files
without DuckDB). Here every case is compiled by drev_compile_ast and must give
the file's SQL (or refusal) and probes; its rows must equal the expected rows
written by hand (or by hand-written SQL over the same data), both as compiled
SQL and through the "drev_query_<AST>" table; and the SQL must give the same
rows embedded as the library embeds it: a subquery, a CTE body, a view body
and a rule body (INSERT ... SELECT).
"""

from __future__ import annotations

import datetime
import decimal
import re
from dataclasses import dataclass, field
from pathlib import Path

import duckdb
import pytest

from korvo_duckdb.compiler.sql_postprocess import (
    fix_where_having,
    postprocess_sql,
    rewrite_anti_semijoin_exists,
    rewrite_not_exists,
)
from korvo_duckdb.model_connection import load_sql

GOLDEN_DIR = Path(__file__).parent / "fixtures" / "golden"
KEYS = {
    "ast",
    "sql",
    "error",
    "contradiction",
    "asserted",
    "options",
    "rows",
    "rows_sql",
    "ordered",
}


@dataclass
class GoldenFile:
    name: str
    catalog: list[list[str]] = field(default_factory=list)
    data: str = ""
    cases: list[GoldenCase] = field(default_factory=list)


@dataclass
class GoldenCase:
    file: GoldenFile
    title: str
    fields: dict[str, str] = field(default_factory=dict)

    def get(self, key: str) -> str:
        return self.fields.get(key, "")


def read_golden(path: Path) -> GoldenFile:
    golden = GoldenFile(path.name)
    section, case, key = "", None, ""
    for line in path.read_text().splitlines():
        if line.startswith("=== "):
            section, case = line[4:], None
            if section.startswith("case "):
                case = GoldenCase(golden, section[5:])
                golden.cases.append(case)
                section = "case"
            continue
        if section == "data":
            golden.data += line + "\n"
            continue
        if not line or line.startswith("#"):
            continue
        if section == "catalog":
            golden.catalog.append(line.split("\t"))
        elif section == "case" and case is not None:
            head, sep, rest = line.partition(": ")
            if sep and head in KEYS:
                key = head
                case.fields[key] = rest
            elif line.endswith(":") and line[:-1] in KEYS:
                key = line[:-1]
                case.fields[key] = ""
            else:
                case.fields[key] = (case.fields[key] + "\n" if case.fields[key] else "") + line
    return golden


FILES = [read_golden(path) for path in sorted(GOLDEN_DIR.glob("*.golden"))]
CASES = [case for golden in FILES for case in golden.cases]
ROW_CASES = [case for case in CASES if "rows" in case.fields or "rows_sql" in case.fields]


def case_id(case: GoldenCase) -> str:
    return f"{case.file.name.removesuffix('.golden')}:{case.title}"


REGISTRATION = {
    "concept": "SELECT drev_register_concept(?, ?, ?, ?)",
    "synthetic": "SELECT drev_mark_concept_synthetic(?)",
    "property": "SELECT drev_register_property(?, ?, ?)",
    "relationship": "SELECT drev_register_relationship(?, ?, ?, ?)",
    "fk": "SELECT drev_register_fk(?, ?, ?, ?)",
    "view": "SELECT drev_register_view(?, ?)",
}
ARITY = {"concept": 4, "synthetic": 1, "property": 3, "relationship": 4, "fk": 4, "view": 2}


@pytest.fixture(scope="module")
def connections(drev_path):
    """One database per golden file, with its data and catalog, made on first use."""
    made: dict[str, duckdb.DuckDBPyConnection] = {}

    def connect(golden: GoldenFile) -> duckdb.DuckDBPyConnection:
        if golden.name not in made:
            con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
            con.execute(load_sql(drev_path))
            if golden.data.strip():
                con.execute(golden.data)
            for row in golden.catalog:
                kind = row[0]
                args = (row[1:] + [""] * 6)[: ARITY[kind]]
                con.execute(REGISTRATION[kind], args).fetchall()
            made[golden.name] = con
        return made[golden.name]

    yield connect
    for con in made.values():
        con.close()


def render(value) -> str:
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (float, decimal.Decimal, datetime.date, datetime.time)):
        return str(value)
    return str(value)


def rendered(rows) -> list[tuple[str, ...]]:
    return [tuple(render(value) for value in row) for row in rows]


def expected_rows(con, case: GoldenCase) -> list[tuple[str, ...]]:
    if "rows_sql" in case.fields:
        return rendered(con.execute(case.get("rows_sql")).fetchall())
    text = case.get("rows")
    return [tuple(line.split("|")) for line in text.splitlines()] if text else []


def same_rows(actual, expected, ordered: bool) -> None:
    if ordered:
        assert actual == expected
    else:
        assert sorted(actual) == sorted(expected)


def apply_options(con, case: GoldenCase, on: bool) -> None:
    for option in filter(None, (part.strip() for part in case.get("options").split(","))):
        if option == "no_asserted_key_elimination":
            con.execute(f"SET drev_no_asserted_key_elimination = {str(on).lower()}")
        elif option == "enable_drev_join=false":
            con.execute(f"SET enable_drev_join = {str(not on).lower()}")
        else:
            pytest.skip(f"option {option!r} has no SQL setting; the C++ test covers it")


def asserted_count(con) -> int:
    return con.execute("SELECT drev_asserted_key_compile_count()").fetchone()[0]


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_golden_case(connections, case):
    con = connections(case.file)
    apply_options(con, case, True)
    try:
        if case.get("error"):
            with pytest.raises(duckdb.Error) as refusal:
                con.execute("SELECT drev_compile_ast(?)", [case.get("ast")]).fetchall()
            assert case.get("error") in str(refusal.value)
            return
        before = asserted_count(con)
        sql = con.execute("SELECT drev_compile_ast(?)", [case.get("ast")]).fetchone()[0]
        assert sql == case.get("sql")
        probes = con.execute("SELECT drev_last_compile_was_contradiction()").fetchone()[0]
        assert probes is (case.get("contradiction") == "true")
        assert (asserted_count(con) > before) is (case.get("asserted") == "true")
        if "rows" in case.fields or "rows_sql" in case.fields:
            expected = expected_rows(con, case)
            ordered = case.get("ordered") == "true"
            same_rows(rendered(con.execute(sql).fetchall()), expected, ordered)
            table = con.execute(f'SELECT * FROM "drev_query_{case.get("ast")}"').fetchall()
            same_rows(rendered(table), expected, ordered)
    finally:
        apply_options(con, case, False)


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_the_probed_compile_answers_text_and_probes_in_one_call(connections, case):
    """drev_compile_ast_probed: the contradiction and asserted-key flags, then the SQL."""
    con = connections(case.file)
    apply_options(con, case, True)
    try:
        call = "SELECT drev_compile_ast_probed(?)"
        if case.get("error"):
            with pytest.raises(duckdb.Error, match=re.escape(case.get("error"))):
                con.execute(call, [case.get("ast")]).fetchall()
            return
        answer = con.execute(call, [case.get("ast")]).fetchone()[0]
        flags = (case.get("contradiction") == "true", case.get("asserted") == "true")
        assert (answer[0] == "1", answer[1] == "1") == flags and answer[:2].strip("01") == ""
        assert (
            answer[2:] == con.execute("SELECT drev_compile_ast(?)", [case.get("ast")]).fetchone()[0]
        )
    finally:
        apply_options(con, case, False)


@pytest.mark.parametrize("case", ROW_CASES, ids=case_id)
def test_golden_sql_embeds_as_the_library_embeds_it(connections, case):
    con = connections(case.file)
    apply_options(con, case, True)
    try:
        sql = con.execute("SELECT drev_compile_ast(?)", [case.get("ast")]).fetchone()[0]
        expected = sorted(expected_rows(con, case))
        as_subquery = con.execute(f"SELECT * FROM ({sql}) AS embedded").fetchall()
        as_cte = con.execute(f"WITH embedded AS ({sql}) SELECT * FROM embedded").fetchall()
        con.execute(f"CREATE TEMP VIEW embedded_view AS {sql}")
        as_view = con.execute("SELECT * FROM embedded_view").fetchall()
        con.execute("DROP VIEW embedded_view")
        con.execute(f"CREATE TEMP TABLE embedded_head AS SELECT * FROM ({sql}) AS shape LIMIT 0")
        con.execute(f"INSERT INTO embedded_head {sql}")
        as_rule_body = con.execute("SELECT * FROM embedded_head").fetchall()
        con.execute("DROP TABLE embedded_head")
        for rows in (as_subquery, as_cte, as_view, as_rule_body):
            assert sorted(rendered(rows)) == expected
    finally:
        apply_options(con, case, False)


SQL_CASES = [case for case in CASES if case.get("sql")]


@pytest.mark.parametrize("case", SQL_CASES, ids=case_id)
def test_the_librarys_text_rewrites_find_nothing_to_do(case):
    """The engine writes aggregate conditions in HAVING and negations as NOT
    EXISTS or ANTI JOIN already: each text rewrite leaves its SQL as it is."""
    sql = case.get("sql")
    assert fix_where_having(sql) == sql
    assert rewrite_not_exists(sql) == sql
    assert rewrite_anti_semijoin_exists(sql) == sql
    if "__DREV_PARAM_" not in sql:
        assert postprocess_sql(sql) == sql
