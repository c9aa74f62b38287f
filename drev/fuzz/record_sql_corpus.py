"""Records the SQL the tests send to the engine, as the SQL functions fuzzer's
corpus (fuzz/corpus/sql_cases.jsonl): one case a test, every statement its
connection was asked to run in order (the set-up included, parameters written
in as literals), kept when one of them calls an
engine function. Files a statement names (a model file in the test's
temporary directory) are copied beside the corpus and named by their digest.

    PYTHONPATH=drev/fuzz .venv/bin/python -m pytest -p record_sql_corpus -n 0 \\
        tests/test_engine_catalog.py ...

writes the corpus anew from the tests run (DREV_CORPUS_OUT names another file).
"""

from __future__ import annotations

import hashlib
import json
import math
import os
import re
import shutil
from pathlib import Path

import duckdb
import pytest

CORPUS = Path(
    os.environ.get(
        "DREV_CORPUS_OUT", Path(__file__).resolve().parent / "corpus" / "sql_cases.jsonl"
    )
)
# A case is replayed whole before its calls are mutated: big ones cost the
# fuzzer's bounded time more than they add.
MAX_CASE_BYTES = 24 << 10
MAX_STATEMENTS = 120
# Cases kept for each engine function: the first ones met that call it.
CASES_PER_FUNCTION = 6
MAX_FILE_BYTES = 256 << 10
MARKER = "SELECT 'drev corpus marker'"

_opened: list = []
_cases: list = []
_calls_kept: dict = {}
_real_connect = duckdb.connect


class _Unrecordable(Exception):
    """A parameter value with no SQL literal written here."""


def _literal(value) -> str:
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return repr(value) if math.isfinite(value) else f"'{value}'::DOUBLE"
    if isinstance(value, str):
        return "'" + value.replace("'", "''") + "'"
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_literal(v) for v in value) + "]"
    raise _Unrecordable(type(value).__name__)


_QUOTED = re.compile(r"'(?:[^']|'')*'|\"(?:[^\"]|\"\")*\"")
_PARAMETER = re.compile(r"\?|\$([A-Za-z_][A-Za-z_0-9]*)")


def _inlined(sql: str, params) -> str:
    """The statement with its parameters written in as literals."""
    if not params:
        return sql
    values = iter(params) if isinstance(params, (list, tuple)) else None

    def swap(match: re.Match) -> str:
        if match.group(1) is not None:
            if isinstance(params, dict):
                return _literal(params[match.group(1)])
            raise _Unrecordable("$n")
        if values is None:
            raise _Unrecordable("?")
        return _literal(next(values))

    out, at = [], 0
    for quoted in _QUOTED.finditer(sql):
        out.append(_PARAMETER.sub(swap, sql[at : quoted.start()]))
        out.append(quoted.group(0))
        at = quoted.end()
    out.append(_PARAMETER.sub(swap, sql[at:]))
    return "".join(out)


class _RecordingConnection:
    """A connection that writes down what is executed on it, forwarding all."""

    def __init__(self, con, statements=None) -> None:
        object.__setattr__(self, "_con", con)
        object.__setattr__(self, "statements", [] if statements is None else statements)

    def cursor(self, *args, **kwargs):
        # a cursor's statements run on the same database, in the same order
        return _RecordingConnection(self._con.cursor(*args, **kwargs), self.statements)

    def execute(self, query, parameters=None, *args, **kwargs):
        if isinstance(query, str):
            try:
                self.statements.append(_inlined(query.strip(), parameters))
            except (_Unrecordable, KeyError, StopIteration):
                pass
        self._con.execute(query, parameters, *args, **kwargs)
        return self

    def executemany(self, query, parameters=None, *args, **kwargs):
        if isinstance(query, str):
            try:
                for values in parameters or [()]:
                    self.statements.append(_inlined(query.strip(), values))
            except (_Unrecordable, KeyError, StopIteration, TypeError):
                pass
        self._con.executemany(query, parameters, *args, **kwargs)
        return self

    def sql(self, query, *args, **kwargs):
        if isinstance(query, str) and not args and not kwargs.get("params"):
            self.statements.append(query.strip())
        return self._con.sql(query, *args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._con, name)

    def __setattr__(self, name, value):
        setattr(self._con, name, value)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return self._con.__exit__(*exc)


def _recording_connect(*args, **kwargs):
    con = _RecordingConnection(_real_connect(*args, **kwargs))
    _opened.append(con)
    return con


def pytest_configure(config) -> None:
    CORPUS.parent.mkdir(parents=True, exist_ok=True)
    duckdb.connect = _recording_connect


# The fuzzer loads the engine and points it at the solver and the inference
# runtime itself; these name one machine's files.
_MACHINE_STATEMENTS = re.compile(
    r"^(LOAD |INSTALL |SET (GLOBAL |SESSION )?(drev_onnxruntime_override_path|drev_highs_library_path)\b)",
    re.IGNORECASE,
)

_LITERAL = re.compile(r"'((?:[^']|'')*)'")


def _with_files_copied(statement: str) -> str:
    """Paths of files that will be gone when the corpus is replayed, replaced
    by the copy beside the corpus (@CORPUS@/<digest><suffix>)."""

    def swap(match: re.Match) -> str:
        text = match.group(1).replace("''", "'")
        if "/" not in text or len(text) > 4096:
            return match.group(0)
        path = Path(text)
        try:
            if not path.is_file() or path.stat().st_size > MAX_FILE_BYTES:
                return match.group(0)
        except OSError:
            return match.group(0)
        data = path.read_bytes()
        name = hashlib.sha256(data).hexdigest()[:16] + path.suffix
        target = CORPUS.parent / name
        if not target.exists():
            shutil.copyfile(path, target)
        return f"'@CORPUS@/{name}'"

    return _LITERAL.sub(swap, statement)


def _statements_of(con) -> list:
    return [s for s in con.statements if s and not _MACHINE_STATEMENTS.match(s)]


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item):
    # before the fixtures close their connections
    for con in _opened:
        try:
            statements = _statements_of(con)
        except duckdb.Error:
            continue
        calls = sorted(set(re.findall(r"\bdrev_[a-z_]+(?=\s*\()", " ".join(statements))))
        size = sum(map(len, statements))
        if not calls or size > MAX_CASE_BYTES or len(statements) > MAX_STATEMENTS:
            continue
        if all(_calls_kept.get(name, 0) >= CASES_PER_FUNCTION for name in calls):
            continue
        for name in calls:
            _calls_kept[name] = _calls_kept.get(name, 0) + 1
        _cases.append(
            {"case": item.nodeid, "statements": [_with_files_copied(s) for s in statements]}
        )
    _opened.clear()
    yield


def pytest_unconfigure(config) -> None:
    if not _cases:
        return
    CORPUS.parent.mkdir(parents=True, exist_ok=True)
    with CORPUS.open("w", encoding="utf-8") as out:
        for case in _cases:
            out.write(json.dumps(case, ensure_ascii=False) + "\n")
