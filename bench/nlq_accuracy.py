"""How many questions a local language model answers through the library, against the
same model writing SQL.

Twenty-two questions about the company model of examples/nlq/company.py, none of them
in its shipped corpus, each with a reference answer in plain SQL. One instruction-tuned
chat model (by name from the model hub, run here by transformers, greedy) answers each
question three ways, with three attempts each:

- the library with the shipped corpus: `answer_question` with `examples/nlq/corpus.json`;
- the library without a corpus: the prompt shows programs over the model's own schema;
  in both library ways an empty answer over a text value the data lack goes back with the
  values the property has (`show_values=True`);
- SQL: the model is given the tables' CREATE TABLE statements and the question, writes
  one DuckDB query, and gets the error back to correct it, as the library's retries do
  (a query still running after the library ways' time limit is stopped, and that too goes
  back as its error);
  an empty answer over a text value the data lack goes back with the values the column
  has, as in the library's ways.

Every way gets the same help: the generate function resamples a retry whose code (Korvo
or SQL) repeats an attempt already made, and the same values of the data.

An answer counts when its rows equal the reference's, compared as values (column names
ignored; an answer may carry extra columns beside the ones the reference has). Printed
per question, then execution accuracy and seconds per answer. Goals: the library with
the corpus answers at least 1.5x as many questions as SQL, and without a corpus at least
twice as many.

Not run by CI: the default model is large (`--model`, default SmolLM2-1.7B-Instruct).

Run: .venv/bin/python bench/nlq_accuracy.py [--model NAME] [--only 1,5,9] [--threads N]
"""

from __future__ import annotations

import argparse
import datetime as dt
import difflib
import importlib.util
import itertools
import re
import sys
import time
from collections.abc import Callable
from decimal import Decimal
from pathlib import Path
from typing import Any

from korvo_duckdb.nlq import NLQGenerationError, answer_question, load_corpus
from korvo_duckdb.nlq.run_watch import RunWatch
from korvo_duckdb.nlq.unmatched_values import data_spelling

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples" / "nlq"
ATTEMPTS = 3
# Each attempt's run may take this long, in every way: the library's generated code and
# the model's SQL alike.
TIMEOUT_SECONDS = 60

QUESTIONS: list[tuple[str, str]] = [
    ("How many employees are there?", "SELECT count(*) FROM employee"),
    (
        "What is the average age of the employees in the Engineering department?",
        "SELECT avg(e.age) FROM employee e JOIN department d ON e.department_id = d.code "
        "WHERE d.name = 'Engineering'",
    ),
    ("Which employees earn more than 80,000?", "SELECT name FROM employee WHERE salary > 80000"),
    (
        "List the names of the planned projects.",
        "SELECT name FROM project WHERE status = 'planned'",
    ),
    (
        "Which department has the largest budget?",
        "SELECT name FROM department ORDER BY budget DESC LIMIT 1",
    ),
    ("How many projects are active?", "SELECT count(*) FROM project WHERE status = 'active'"),
    (
        "What is the total salary paid in each department?",
        "SELECT d.name, sum(e.salary) FROM employee e JOIN department d ON e.department_id = d.code "
        "GROUP BY d.name",
    ),
    ("Who is the oldest employee?", "SELECT name FROM employee ORDER BY age DESC LIMIT 1"),
    (
        "Which employees work on the Ember mobile app project?",
        "SELECT e.name FROM employee e JOIN rel_employee_works_on_project w ON w.source_id = e.id "
        "JOIN project p ON p.code = w.target_id WHERE p.name = 'Ember mobile app'",
    ),
    (
        "How many projects does Kai work on?",
        "SELECT count(*) FROM employee e JOIN rel_employee_works_on_project w ON w.source_id = e.id "
        "WHERE e.name = 'Kai'",
    ),
    (
        "Which employees work in a department located in London?",
        "SELECT e.name FROM employee e JOIN department d ON e.department_id = d.code "
        "WHERE d.city = 'London'",
    ),
    (
        "What is the average salary of the analysts?",
        "SELECT avg(salary) FROM employee WHERE title = 'analyst'",
    ),
    (
        "Which employees were hired in 2019 or later?",
        "SELECT name FROM employee WHERE hired >= DATE '2019-01-01'",
    ),
    ("Who are the three youngest employees?", "SELECT name FROM employee ORDER BY age LIMIT 3"),
    (
        "Which departments have more than five employees?",
        "SELECT d.name FROM employee e JOIN department d ON e.department_id = d.code "
        "GROUP BY d.name HAVING count(*) > 5",
    ),
    (
        "Who is Zoe's manager?",
        "SELECT b.name FROM reporting r JOIN employee b ON b.id = r.boss_id "
        "JOIN employee e ON e.id = r.report_id WHERE e.name = 'Zoe'",
    ),
    (
        "How many people report directly to Ada?",
        "SELECT count(*) FROM reporting r JOIN employee b ON b.id = r.boss_id WHERE b.name = 'Ada'",
    ),
    (
        "Which projects have a budget below 200,000?",
        "SELECT name FROM project WHERE budget < 200000",
    ),
    (
        "Which employees work on no project at all?",
        "SELECT name FROM employee WHERE id NOT IN (SELECT source_id FROM rel_employee_works_on_project)",
    ),
    (
        "What is the highest salary among the engineers?",
        "SELECT max(salary) FROM employee WHERE title = 'engineer'",
    ),
    (
        "Which employees work on more than one project?",
        "SELECT e.name FROM employee e JOIN rel_employee_works_on_project w ON w.source_id = e.id "
        "GROUP BY e.id, e.name HAVING count(*) > 1",
    ),
    (
        "How many employees are older than 50 in each department?",
        "SELECT d.name, count(*) FROM employee e JOIN department d ON e.department_id = d.code "
        "WHERE e.age > 50 GROUP BY d.name",
    ),
]


def _example(name: str) -> Any:
    spec = importlib.util.spec_from_file_location(f"example_{name}", EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


def _value(v: Any) -> Any:
    if hasattr(v, "to_pydatetime"):
        v = v.to_pydatetime()
    if isinstance(v, dt.datetime) and v.time() == dt.time():
        v = v.date()
    if isinstance(v, Decimal):
        v = float(v)
    if isinstance(v, float):
        return round(v, 2)
    if isinstance(v, bool) or v is None:
        return v
    if isinstance(v, int):
        return round(float(v), 2)
    return v


def _rows(answer: Any) -> list[tuple] | None:
    """An answer as rows of values: a list of dicts or tuples, or one scalar."""
    if isinstance(answer, dict):
        answer = [answer]
    if isinstance(answer, (int, float, str)):
        return [(_value(answer),)]
    if not isinstance(answer, list):
        return None
    rows = []
    for row in answer:
        if isinstance(row, dict):
            rows.append(tuple(_value(v) for v in row.values()))
        elif isinstance(row, (tuple, list)):
            rows.append(tuple(_value(v) for v in row))
        else:
            rows.append((_value(row),))
    return rows


def matches(answer_rows: list[tuple] | None, reference: list[tuple]) -> bool:
    """The reference's rows, read from some of the answer's columns, as a multiset."""
    if answer_rows is None or len(answer_rows) != len(reference):
        return False
    if not reference:
        return True
    width = len(reference[0])
    wanted = sorted(reference, key=repr)
    available = len(answer_rows[0]) if answer_rows else 0
    if any(len(row) != available for row in answer_rows) or available < width:
        return False
    for columns in itertools.permutations(range(available), width):
        picked = sorted((tuple(row[c] for c in columns) for row in answer_rows), key=repr)
        if picked == wanted:
            return True
    return False


_SQL_FENCE = re.compile(r"```(?:sql|SQL)?\s*\n(.*?)```", re.DOTALL)


def _sql_of(reply: str) -> str:
    match = _SQL_FENCE.search(reply)
    return (match.group(1) if match else reply).strip().rstrip(";")


def sql_prompt(tables_sql: str, question: str) -> str:
    return (
        "You translate a natural-language question into one DuckDB SQL query over the tables "
        "below.\n\n# Tables\n" + tables_sql + "\n\n# Question\n" + question + "\n\n"
        "Output only the SQL query, nothing else.\n"
    )


_TEXT_EQUALITY = re.compile(r"(?:\b\w+\.)?\b(\w+)\s*(=|I?LIKE)\s*'((?:[^']|'')*)'", re.I)


def _empty(rows: list) -> bool:
    """No rows, or rows whose every value is missing or zero, as the library judges."""
    return all(v is None or (isinstance(v, (int, float)) and v == 0) for row in rows for v in row)


def unmatched_value_note(con: Any, tables: list[str], sql: str, rows: list) -> str:
    """For an empty answer: each text value the query compares a column with and that
    no row of any table with that column has, with the values the column has, nearest
    first. The same help the library's retries get with `show_values`."""
    if not _empty(rows):
        return ""
    notes = []
    respelt = sql
    for column, operator, written in _TEXT_EQUALITY.findall(sql):
        value = written.replace("''", "'")
        for table in tables:
            typed = con.execute(
                "SELECT data_type FROM duckdb_columns() WHERE table_name = ? AND column_name = ?",
                [table, column],
            ).fetchone()
            if typed is None or typed[0] != "VARCHAR":
                continue
            values = [
                r[0]
                for r in con.execute(f'SELECT DISTINCT "{column}" FROM "{table}" WHERE "{column}" IS NOT NULL').fetchall()
            ]  # fmt: skip
            # As the query compares: = exactly, LIKE and ILIKE as DuckDB matches them.
            if operator == "=":
                found = value in values
            else:
                found = con.execute(
                    f'SELECT count(*) > 0 FROM "{table}" WHERE "{column}" {operator.upper()} ?',
                    [value],
                ).fetchone()[0]
            if found:
                continue
            nearest = difflib.get_close_matches(value, values, n=8, cutoff=0.0)
            shown = ", ".join(repr(v) for v in nearest)
            notes.append(
                f"{table}.{column} is never {value!r}; values it has, nearest first: {shown}"
            )
            spelt = data_spelling(value, values) if operator == "=" else None
            if spelt is not None:
                respelt = respelt.replace(f"'{written}'", "'" + spelt.replace("'", "''") + "'")
    if not notes:
        return ""
    text = (
        "The query ran, but its answer is empty: "
        + "; ".join(notes)
        + ". Compare with a value the column has, spelled exactly as listed (the same case)."
    )
    if respelt != sql:
        # The library's note carries the attempt with the data's spelling too.
        text += f"\nThe same query with the data's spelling:\n```sql\n{respelt}\n```"
    return text


def run_sql(con: Any, sql: str, timeout_seconds: float | None = TIMEOUT_SECONDS) -> list:
    """The rows of `sql`, stopped after `timeout_seconds` by the watch that holds the
    library's generated code to its limit: a stop raises its error (an `Exception`),
    which the caller sends back as any failure; a Ctrl-C of the user's own stays one."""
    watch = RunWatch(timeout_seconds, None, con.interrupt)
    try:
        with watch:
            return con.execute(sql).fetchall()
    except BaseException as failure:
        if watch.tripped is None:
            raise
        raise watch.error() from failure


def answer_by_sql(
    con: Any,
    generate: Callable[[str], str],
    tables_sql: str,
    tables: list[str],
    question: str,
    timeout_seconds: float | None = TIMEOUT_SECONDS,
) -> Any:
    first = sql_prompt(tables_sql, question)
    prompt, error = first, ""
    rows = None
    for _ in range(ATTEMPTS):
        sql = _sql_of(generate(prompt))
        try:
            rows = run_sql(con, sql, timeout_seconds)
        except Exception as failure:  # noqa: BLE001 - any failure is sent back, as the library does
            error = f"{type(failure).__name__}: {failure}"
        else:
            error = unmatched_value_note(con, tables, sql, rows)
            if not error:
                return rows
        prompt = (
            f"{first}\n# Your previous query\n```sql\n{sql}\n```\n\n# It failed\n{error}\n\n"
            "Write a corrected query. Output only the corrected SQL.\n"
        )
    return rows


def _logged(generate: Callable[[str], str], path: Path) -> Callable[[str], str]:
    """The generate function, writing each prompt and its reply to `path`."""
    import json

    def logged(prompt: str) -> str:
        reply = generate(prompt)
        with path.open("a") as log:
            log.write(json.dumps({"prompt": prompt, "reply": reply}) + "\n")
        return reply

    return logged


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", default=None, help="a chat model on the hub, or a folder")
    parser.add_argument("--only", default="", help="1-based question numbers, comma-separated")
    parser.add_argument("--threads", type=int, default=0, help="torch threads (0: torch's own)")
    parser.add_argument("--ways", default="corpus,none,sql", help="which of corpus, none, sql")
    parser.add_argument(
        "--log", default="", help="a file for every prompt and reply, as JSON lines"
    )
    args = parser.parse_args()
    local_llm = _example("local_llm")
    name = args.model or local_llm.DEFAULT_MODEL
    if args.threads:
        import torch

        torch.set_num_threads(args.threads)
    generate = local_llm.make_generate_fn(name)
    if args.log:
        generate = _logged(generate, Path(args.log))

    company = _example("company")
    model = company.build_company_model()
    graphs = company.company_graphs(model)
    corpus = load_corpus(str(EXAMPLES / "corpus.json"))
    con = model.con.cursor()
    tables = [
        "department", "project", "employee", "reporting",
        "rel_employee_works_on_project", "rel_employee_manages_employee", "rel_employee_is_above_employee",
    ]  # fmt: skip
    tables_sql = "\n".join(
        con.execute("SELECT sql FROM duckdb_tables() WHERE table_name = ?", [t]).fetchone()[0]
        for t in tables
    )
    chosen = {int(i) for i in args.only.split(",") if i} or set(range(1, len(QUESTIONS) + 1))

    short_names = {"corpus": "library + corpus", "none": "library, no corpus", "sql": "SQL"}
    ways = tuple(short_names[w] for w in args.ways.split(",") if w)
    numbers = [n for n in range(1, len(QUESTIONS) + 1) if n in chosen]
    references = {
        n: [tuple(_value(v) for v in row) for row in con.execute(QUESTIONS[n - 1][1]).fetchall()]
        for n in numbers
    }
    right = dict.fromkeys(ways, 0)
    seconds = dict.fromkeys(ways, 0.0)
    marks: dict[int, list[str]] = {n: [] for n in numbers}
    asked = len(numbers)
    print(f"model {name}; {asked} questions, {ATTEMPTS} attempts each way")
    # One way at a time: consecutive prompts then share their instructions and schema,
    # which the generate function does not read again.
    for way in ways:
        for number in numbers:
            question = QUESTIONS[number - 1][0]
            started = time.perf_counter()
            if way == "SQL":
                got = answer_by_sql(con, generate, tables_sql, tables, question)
            else:
                try:
                    got = answer_question(
                        model,
                        question,
                        generate,
                        corpus=corpus if way == "library + corpus" else None,
                        base_dir=str(EXAMPLES),
                        graphs=graphs,
                        max_retries=ATTEMPTS - 1,
                        timeout_seconds=TIMEOUT_SECONDS,
                        show_values=True,
                    ).result
                except NLQGenerationError:
                    got = None
            seconds[way] += time.perf_counter() - started
            ok = matches(_rows(got), references[number])
            right[way] += ok
            marks[number].append("yes" if ok else "no")
            # Progress, for runs of an hour: one line per answer as it comes.
            elapsed = time.perf_counter() - started
            print(f"  [{way}] {number:2d} {'yes' if ok else 'no'} {elapsed:.0f} s", flush=True)
    print("   #  corpus  none    SQL     question  (library with the corpus, without, SQL)")
    for number in numbers:
        cells = "  ".join(f"{mark:6s}" for mark in marks[number])
        print(f"  {number:2d}  {cells}  {QUESTIONS[number - 1][0]}")
    print("execution accuracy and seconds per answer:")
    for way in ways:
        print(f"  {way:20s} {right[way]:2d}/{asked}  {seconds[way] / max(asked, 1):6.1f} s")
    # Each goal against the SQL of the same run, for the ways this run asked.
    if "SQL" not in right:
        return
    sql = max(right["SQL"], 1)
    for way, label, goal in (
        ("library + corpus", "library with corpus", 1.5),
        ("library, no corpus", "library without corpus", 2.0),
    ):
        if way in right:
            verdict = "met" if right[way] >= goal * right["SQL"] else "missed"
            print(f"{label} / SQL answers: {right[way] / sql:.2f}x (goal >= {goal:g}x: {verdict})")


if __name__ == "__main__":
    main()
