"""What a script pays before its first statement: importing the package and `Model()`.

Each figure is taken in a fresh interpreter, as a script starts: one child
times `import duckdb`, `duckdb.connect()` and the engine's `LOAD` on that bare
connection; the other times `import duckdb`, `import korvo_duckdb` and
`Model()`, then reports which of pandas, numpy and pyarrow were loaded by then
(none should be: a question's first `to_df` is what needs pandas) and the time
of a plain question's first answer. The two kinds of child alternate, `runs`
of each (default 15), after one warm-up of each; the children compile their
bytecode into a cache of their own on the warm-up and read it afterwards, as
an installed package does, whatever PYTHONDONTWRITEBYTECODE says here.
Medians are printed. The goal: `Model()` within twice `duckdb.connect()` plus
the engine's own `LOAD`.

Run: .venv/bin/python bench/startup.py [runs]
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import tempfile

from korvo_duckdb.model_connection import find_drev_extension

BARE = """
import json, time
t0 = time.perf_counter()
import duckdb
t1 = time.perf_counter()
con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
t2 = time.perf_counter()
con.execute("LOAD " + repr(EXTENSION)).fetchall()
t3 = time.perf_counter()
print(json.dumps({"import duckdb": t1 - t0, "connect": t2 - t1, "load": t3 - t2}))
"""

LIBRARY = """
import contextlib, io, json, sys, time
t0 = time.perf_counter()
import duckdb
t1 = time.perf_counter()
import korvo_duckdb
from korvo_duckdb import Integer, String
t2 = time.perf_counter()
with contextlib.redirect_stdout(io.StringIO()):
    model = korvo_duckdb.Model()
t3 = time.perf_counter()
heavy = [name for name in ("pandas", "numpy", "pyarrow") if name in sys.modules]
person = model.Concept("Person", identify_by={"id": Integer})
person.name = model.Property(f"{person} has {String:name}")
model.con.execute("INSERT INTO person VALUES (1, 'Ada'), (2, 'Bo')").fetchall()
t4 = time.perf_counter()
model.where(person.id > 1).select(person.name).to_df()
t5 = time.perf_counter()
print(json.dumps({"import duckdb": t1 - t0, "import korvo_duckdb": t2 - t1, "Model()": t3 - t2,
                  "first to_df": t5 - t4, "heavy": heavy}))
"""


def run(code: str, env: dict) -> dict:
    """The timings one fresh interpreter printed for `code`."""
    done = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True
    )
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    extension = find_drev_extension()
    with tempfile.TemporaryDirectory() as cache:
        env = {**os.environ, "PYTHONPYCACHEPREFIX": cache}
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        bare_code = f"EXTENSION = {str(extension)!r}\n{BARE}"
        bare, library = [], []
        for turn in range(runs + 1):  # the first turn is the warm-up
            pair = ((bare_code, bare), (LIBRARY, library))
            for code, into in pair if turn % 2 == 0 else pair[::-1]:
                figures = run(code, env)
                if turn:
                    into.append(figures)

    def median(rows: list, key: str) -> float:
        return statistics.median(row[key] for row in rows) * 1e3

    connect, load = median(bare, "connect"), median(bare, "load")
    model = median(library, "Model()")
    heavy = sorted({name for row in library for name in row["heavy"]})
    print(f"{runs} fresh interpreters of each kind, medians")
    print(
        f"import duckdb {median(bare, 'import duckdb'):.1f} ms; import korvo_duckdb after it "
        f"{median(library, 'import korvo_duckdb'):.1f} ms; loaded by Model(): "
        f"{', '.join(heavy) if heavy else 'none of pandas, numpy, pyarrow'}"
    )
    print(
        f"duckdb.connect() {connect:.1f} ms, the engine's LOAD {load:.1f} ms; "
        f"Model() {model:.1f} ms"
    )
    print(
        f"Model() / (2 x connect + LOAD): {model / (2 * connect + load):.2f} (goal <= 1); "
        f"Model() / (connect + LOAD): {model / (connect + load):.2f}"
    )
    print(
        f"a plain question's first to_df (pandas imported then): {median(library, 'first to_df'):.1f} ms"
    )


if __name__ == "__main__":
    main()
