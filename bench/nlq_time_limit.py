"""How closely the question sandbox keeps its time limit on a long engine call.

Generated code asks the engine for one statement that runs for half a minute (a
cross product of three people with themselves eighteen times over, summed) and
is run with `timeout_seconds` 1 and 2: in this process on the main thread (the
alarm's road), in this process on another thread (the watch's exception), and in
the isolated child (killed by the parent; its limit counts the child's start).
Each line gives the seconds the call took, how far past the limit that is (the
goal: within 0.5 s), the ratio of the two, and what the caller received, which
must be the sandbox's timeout error, never a KeyboardInterrupt.

Run: .venv/bin/python bench/nlq_time_limit.py
"""

from __future__ import annotations

import os
import sys
import tempfile
import threading
import time
from typing import Any

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(__file__)), "tests"))

from nlq_models import declare_people, fill_people, make_people_db, rebuild_people  # noqa: E402

from korvo_duckdb import Model  # noqa: E402
from korvo_duckdb.nlq.sandbox import (  # noqa: E402
    check_isolated_database,
    execute_korvo_code,
    execute_korvo_code_isolated,
)

LIMITS = (1, 2)
GOAL_SECONDS = 0.5


def long_engine_call(refs: int = 18) -> str:
    names = [f"p{i}" for i in range(refs)]
    lines = [f"{name} = Person.ref()" for name in names]
    total = " + ".join(f"{name}.age" for name in names)
    return "\n".join([*lines, f"result = select(sum({total})).to_dict()"])


def timed(run: Any) -> tuple[float, str]:
    """Seconds `run` took and what it raised (or returned)."""
    start = time.perf_counter()
    try:
        outcome = f"returned {run()!r}"
    except BaseException as err:  # noqa: BLE001 - the bench reports whatever came back
        outcome = f"{type(err).__name__}: {err}"
    return time.perf_counter() - start, outcome


def off_the_main_thread(run: Any) -> Any:
    def call() -> Any:
        box: dict = {}

        def target() -> None:
            try:
                box["value"] = run()
            except BaseException as err:  # noqa: BLE001 - handed back to the caller
                box["error"] = err

        worker = threading.Thread(target=target)
        worker.start()
        worker.join()
        if "error" in box:
            raise box["error"]
        return box["value"]

    return call


def report(road: str, limit: float, seconds: float, outcome: str) -> None:
    over = seconds - limit
    kept = "kept" if over <= GOAL_SECONDS and "did not finish within" in outcome else "MISSED"
    print(
        f"{road}, limit {limit}s: {seconds:.2f}s, {over:+.2f}s past the limit, "
        f"ratio {seconds / limit:.2f}x ({kept}); {outcome}"
    )


def main() -> None:
    code = long_engine_call()
    model = Model()
    declare_people(model)
    fill_people(model)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "people.duckdb")
        make_people_db(path)
        check_isolated_database(path)  # the engine has let go of the file
        for limit in LIMITS:
            seconds, outcome = timed(lambda limit=limit: execute_korvo_code(model, code, limit))
            report("in process, main thread", limit, seconds, outcome)
            seconds, outcome = timed(
                off_the_main_thread(lambda limit=limit: execute_korvo_code(model, code, limit))
            )
            report("in process, another thread", limit, seconds, outcome)
            seconds, outcome = timed(
                lambda limit=limit: execute_korvo_code_isolated(path, rebuild_people, code, limit)
            )
            report("isolated child", limit, seconds, outcome)


if __name__ == "__main__":
    main()
