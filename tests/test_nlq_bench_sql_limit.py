"""The language-model bench holds the SQL way to the time limit of the library ways: a
query still running at the limit is stopped, and the stop goes back to the model as the
attempt's error, as any failure does; the connection answers the next attempt."""

from __future__ import annotations

import importlib.util
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parent.parent / "bench" / "nlq_accuracy.py"
ENDLESS = "SELECT count(*) FROM range(1000000000000) a"


@pytest.fixture(scope="module")
def bench():
    spec = importlib.util.spec_from_file_location("nlq_accuracy_bench", BENCH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_a_query_past_the_limit_is_stopped_and_sent_back(bench, model):
    con = model.con.cursor()
    prompts: list[str] = []
    replies = iter([f"```sql\n{ENDLESS}\n```", "SELECT 7"])

    def generate(prompt: str) -> str:
        prompts.append(prompt)
        return next(replies)

    rows = bench.answer_by_sql(con, generate, "", [], "How many?", timeout_seconds=0.2)
    assert rows == con.execute("SELECT 7").fetchall() == [(7,)]
    assert len(prompts) == 2 and "did not finish within 0.2s" in prompts[1]
