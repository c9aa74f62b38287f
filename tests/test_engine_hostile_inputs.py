"""Hostile SQL against the engine's functions: each call runs in a process of
its own, so a crash or a runaway allocation fails the test instead of the
test run, and the call must end in a database error that names the engine
("drev: ..." or "drev_<function>: ...") or in an answer, with the process
alive and its memory bounded."""

from __future__ import annotations

import json
import re
import resource
import subprocess
import sys
import textwrap

import pytest

# The child's address space is capped: a runaway allocation then fails in the
# child, not on the machine.
ADDRESS_SPACE_CAP = 16 << 30


def run_apart(drev_path: str, sql: str, timeout: float = 120) -> dict:
    """Runs `sql` on a fresh database with the engine loaded, in a child
    process; answers the error it raised (class and text) or its rows, and
    its peak resident memory in bytes (the child's own account of it)."""
    script = textwrap.dedent(
        f"""
        import json, resource, sys
        import duckdb
        con = duckdb.connect(":memory:", config={{"allow_unsigned_extensions": True}})
        con.execute("SET enable_progress_bar = false")
        con.execute("LOAD '{drev_path}'")
        try:
            rows = con.execute(sys.stdin.read()).fetchall()
            out = {{"rows": [[str(v) for v in row] for row in rows]}}
        except Exception as error:
            out = {{"error": type(error).__name__, "message": str(error)}}
        out["peak_bytes"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        print(json.dumps(out))
        """
    )

    def cap() -> None:
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_CAP, ADDRESS_SPACE_CAP))

    done = subprocess.run(
        [sys.executable, "-c", script],
        input=sql,
        capture_output=True,
        text=True,
        timeout=timeout,
        preexec_fn=cap,
    )
    assert done.returncode == 0, f"the engine took the process down:\n{done.stderr[-3000:]}"
    last = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else ""
    assert last.startswith("{"), (
        f"no answer from the child:\n{done.stdout[-2000:]}\n{done.stderr[-2000:]}"
    )
    answer = json.loads(last)
    return answer


def refused(answer: dict) -> str:
    assert "error" in answer, f"expected a refusal, got rows {answer.get('rows')}"
    assert answer["error"] != "UnicodeDecodeError", answer["message"]
    # "drev: ..." or the function's own name, "drev_gnn_infer: ..."
    assert re.search(r"\bdrev(_\w+)?: ", answer["message"]), answer["message"]
    return answer["message"]


RPQ_CALL = (
    "SELECT drev_rpq_walk({pattern}, 'ANY_SHORTEST', 0, 'WALK', ['knows'], ['1'], 1000, false, "
    "kind, label, src, dst) FROM (VALUES (0, 0, 1, 2)) AS i(kind, label, src, dst)"
)


@pytest.mark.parametrize(
    ("pattern", "message"),
    [
        # groups, repeats and both nested past what the reader and its passes recurse
        ("repeat('(', 10000)", "nests groups and repeats deeper than 1000 levels"),
        ("repeat('(', 100000) || '`knows`' || repeat(')', 100000)", "deeper than 1000 levels"),
        ("'`knows`' || repeat('?', 100000)", "deeper than 1000 levels"),
        ("repeat('(`knows`.', 600) || '`knows`' || repeat(')*', 600)", "deeper than 1000 levels"),
        # a message quotes a long pattern cut short, never the whole megabyte
        ("'(' || repeat('`knows`.', 1 << 17) || '|'", "(pattern: (`knows`.`knows`."),
    ],
)
def test_deep_or_huge_patterns_are_refused_in_words(drev_path, pattern, message):
    text = refused(run_apart(drev_path, RPQ_CALL.format(pattern=pattern)))
    assert message in text
    assert len(text) < 2000


def test_a_pattern_nested_within_the_bound_still_searches(drev_path):
    pattern = "repeat('(', 900) || '`knows`' || repeat(')', 900)"
    answer = run_apart(drev_path, RPQ_CALL.format(pattern=pattern))
    assert "error" not in answer, answer
    assert "'length': 1" in answer["rows"][0][0]


@pytest.mark.parametrize(
    ("pattern", "found"),
    [
        ("'é名😀'", "'é'"),
        ("'`knows`名'", "'名'"),
        ("'`knows` 😀'", "'😀'"),
        # the quoted pattern is cut at 200 bytes, inside the hundredth 'é' but for the cut
        ("'(' || repeat('é', 300)", "'é'"),
    ],
)
def test_a_message_quoting_text_keeps_whole_characters(drev_path, pattern, found):
    text = refused(run_apart(drev_path, RPQ_CALL.format(pattern=pattern)))
    assert f"found {found}" in text


PATH_WALK_ON_A_CYCLE = (
    "SELECT len(drev_path_walk(1, NULL, {budget}, kind, src, field, dst)) "
    "FROM (VALUES (0,1,NULL::VARCHAR,2),(0,2,NULL,3),(0,3,NULL,1),(1,1,NULL,NULL)) "
    "AS i(kind, src, field, dst)"
)


@pytest.mark.parametrize("budget", [1000, 100_000, 10_000_000])
def test_the_path_budget_bounds_memory_on_an_endless_walk(drev_path, budget):
    """Every walk around a three-node cycle: an endless answer, whose kept
    paths' hops grow with the square of the records expanded."""
    answer = run_apart(drev_path, PATH_WALK_ON_A_CYCLE.format(budget=budget))
    text = refused(answer)
    assert f"more than {budget}" in text and "drev_path_search_budget" in text
    assert answer["peak_bytes"] < 2 << 30


def test_a_budget_past_any_memory_still_ends_in_an_error(drev_path):
    answer = run_apart(drev_path, PATH_WALK_ON_A_CYCLE.format(budget=(1 << 63) - 1))
    assert "the most it holds whatever the setting drev_path_search_budget" in refused(answer)
    assert answer["peak_bytes"] < 4 << 30


# an encoding of no features: the call gets as far as the model file
ENCODING = json.dumps(
    {
        "category": [], "continuous": [], "datetime": [], "integer": [], "text": [],
        "category_maps": {}, "continuous_stats": {}, "text_dims": {},
    }
)  # fmt: skip
GNN_SETUP = (
    "CREATE TABLE node (id INTEGER); SELECT drev_register_concept('Node', 'node', 'id', ''); "
)


@pytest.mark.parametrize(
    "call",
    [
        "SELECT * FROM drev_onnx_quantile_regress('/dev/zero', 'SELECT 1 AS x', 'SELECT 1 AS y')",
        GNN_SETUP
        + f"SELECT * FROM drev_gnn_infer('/dev/zero', 'Node', 'SELECT 1', '{ENCODING}', 'regression')",
        GNN_SETUP
        + f"SELECT * FROM drev_gnn_infer('/', 'Node', 'SELECT 1', '{ENCODING}', 'regression')",
    ],
)
def test_a_model_path_that_is_no_file_is_refused_not_read_without_end(drev_path, call):
    answer = run_apart(drev_path, call, timeout=60)
    assert "is not a regular file" in refused(answer)
    assert answer["peak_bytes"] < 2 << 30


def test_a_failing_statement_of_the_callers_is_named_by_the_engine(drev_path, tmp_path):
    """The feature and label queries run as the caller wrote them: DuckDB's
    words about them reach the caller with the function and the query named."""
    model = tmp_path / "model.onnx"
    model.write_bytes(b"not read so far")
    call = (
        f"SELECT * FROM drev_onnx_quantile_regress('{model}', "
        "'SELECT a FROM (SELECT 1 AS b)', 'SELECT 1 AS y')"
    )
    text = refused(run_apart(drev_path, call))
    assert "drev_onnx_quantile_regress: the feature query failed: " in text
    assert 'Referenced column "a" not found' in text
