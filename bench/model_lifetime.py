"""What a model leaves behind once it is closed or dropped: threads and memory.

Three ways to let a model go, each run in a fresh interpreter:

- `closed`: the form of a script that closes what it opened, with the cycle
  collector off: three models, each over its own database with a table of
  `rows` rows (default 5,000,000), a concept and a question read, then
  `model.con.close()` and `del`;
- `dropped`: a notebook running a model's cell again and again: `models`
  models (default 30), each with a concept, a write and a question read,
  dropped without a close, the collector left to Python;
- `bare`: the baseline, the `closed` form on plain DuckDB connections
  (`duckdb.connect()`, the table, a read, `close()`), which end their
  databases as they close;
- `engine`: the same with the engine loaded on each connection (`LOAD`):
  closed past the library, its database lasts until the engine's watcher
  next looks (within a second).

Each prints, after each model, the process's threads (from /proc/self/task)
and resident memory, and at the end how many of the models still stand, how
many threads and megabytes are left beyond where the first model started, and
the most threads and memory the process held.
A database's threads are DuckDB's: its workers (one fewer than `threads`) and
its I/O threads (`async_threads`).

Run: .venv/bin/python bench/model_lifetime.py [rows] [models]
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

from korvo_duckdb.model_connection import find_drev_extension

COMMON = """
import contextlib, gc, io, json, os, sys, weakref
import duckdb, pandas
def threads():
    return len(os.listdir("/proc/self/task"))
def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6
ROWS, MODELS = int(sys.argv[1]), int(sys.argv[2])
steps, standing = [], []
"""

CLOSED = """
from korvo_duckdb.model import Model
from korvo_duckdb.types import Integer
gc.disable()
start = None
for i in range(3):
    with contextlib.redirect_stdout(io.StringIO()):
        model = Model(f"m{i}")
    start = start or (threads(), rss())
    thing = model.Concept("Thing", identify_by={"id": Integer})
    model.con.execute(f"CREATE TABLE big AS SELECT range AS i FROM range({ROWS})")
    model.select(thing.id).to_df()
    standing.append(weakref.ref(model))
    made = (threads(), rss())
    model.con.close()
    del model, thing
    steps.append((made, (threads(), rss())))
"""

DROPPED = """
from korvo_duckdb.model import Model
from korvo_duckdb.types import Integer
start = None
for i in range(MODELS):
    with contextlib.redirect_stdout(io.StringIO()):
        model = Model(f"m{i}")
    start = start or (threads(), rss())
    thing = model.Concept("Thing", identify_by={"id": Integer})
    model.con.execute("INSERT INTO thing SELECT range FROM range(1000)").fetchall()
    model.select(thing.id).to_df()
    standing.append(weakref.ref(model))
    made = (threads(), rss())
    del model, thing
    steps.append((made, (threads(), rss())))
"""

BARE = """
gc.disable()
start = None
for i in range(3):
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    if LOAD:
        con.execute(LOAD).fetchall()
    start = start or (threads(), rss())
    con.execute(f"CREATE TABLE big AS SELECT range AS i FROM range({ROWS})")
    con.execute("SELECT i FROM big LIMIT 0").df()
    made = (threads(), rss())
    con.close()
    del con
    steps.append((made, (threads(), rss())))
"""

END = """
left = (threads() - start[0], rss() - start[1])
print(json.dumps({"steps": steps, "standing": sum(r() is not None for r in standing),
                  "left": left}))
"""


def run(form: str, rows: int, models: int) -> dict:
    load = "LOAD " + repr(find_drev_extension()) if form == "engine" else ""
    body = {"closed": CLOSED, "dropped": DROPPED, "bare": BARE, "engine": BARE}[form]
    done = subprocess.run(
        [sys.executable, "-c", f"LOAD = {load!r}" + COMMON + body + END, str(rows), str(models)],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 5_000_000
    models = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.2f}")
    for form in ("bare", "engine", "closed", "dropped"):
        result = run(form, rows, models)
        for i, ((made_t, made_m), (gone_t, gone_m)) in enumerate(result["steps"]):
            print(
                f"{form:8} model {i:2}: {made_t:4} threads {made_m:6.0f} MB in use, "
                f"{gone_t:4} threads {gone_m:6.0f} MB once let go"
            )
        left_t, left_m = result["left"]
        peak_t = max(made_t for (made_t, _), _ in result["steps"])
        peak_m = max(made_m for (_, made_m), _ in result["steps"])
        print(
            f"{form:8} end: {result['standing']} models standing, {left_t:+d} threads and "
            f"{left_m:+.0f} MB beyond the first one's start; at most {peak_t} threads "
            f"and {peak_m:.0f} MB"
        )


if __name__ == "__main__":
    main()
