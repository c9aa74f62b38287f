"""Engine core benchmarks; each prints a figure and, where there is one, a ratio
against a baseline run in the same process.

1. AST reader throughput: drev_compile_ast over a generated 1 MB AST text (MB/s),
   next to DuckDB parsing the same literal list as SQL text.
2. Registration of 10,000 concepts through the library's batched form (1,000 rows
   a statement) against inserting the same rows into a plain DuckDB table with the
   same statements.

Run: make bench
"""

from __future__ import annotations

import statistics
import time

import duckdb

from korvo_duckdb.model_connection import find_drev_extension, load_sql


def connect() -> duckdb.DuckDBPyConnection:
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
    con.execute(load_sql(find_drev_extension()))
    return con


def best_of(fn, repeat: int = 5) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def generated_ast(target_bytes: int) -> tuple[str, int]:
    items, size, n = [], 0, 0
    while size < target_bytes:
        item = f"[5,,%27value%20{n}%27]" if n % 2 else f"[5,,{n}.5]"
        items.append(item)
        size += len(item)
        n += 1
    return "[9,,,[10,,,[7,l,,[26,,," + "".join(items) + "]]][11,,,][12,,,][13,,,][15,,,]]", n


def bench_reader(con) -> None:
    text, n = generated_ast(1 << 20)
    mb = len(text) / 1e6
    # each run compiles a text of its own: a repeated text is a plan-cache hit
    runs = iter(range(1_000_000))

    def compile_once() -> None:
        con.execute(
            "SELECT drev_compile_ast(?)", [text.replace("[5,,0.5]", f"[5,,{next(runs)}]", 1)]
        ).fetchall()

    compile_time = best_of(compile_once)
    sql = con.execute("SELECT drev_compile_ast(?)", [text]).fetchall()[0][0]
    parse_time = best_of(lambda: con.execute("SELECT json_serialize_sql(?)", [sql]).fetchall())
    print(f"ast reader+compile: {mb:.2f} MB, {n} literals, {mb / compile_time:.1f} MB/s")
    print(f"  ratio to DuckDB parsing the compiled SQL: {compile_time / parse_time:.2f}")


def bench_registration(con) -> None:
    rows = [(f"Concept{i}", f"concept_{i}", "id", "") for i in range(10_000)]
    chunks = [rows[i : i + 1000] for i in range(0, len(rows), 1000)]
    group = "(?, ?, ?, ?)"

    def statement(head: str, chunk) -> tuple[str, list]:
        sql = f"{head} FROM (VALUES {', '.join([group] * len(chunk))}) AS t(a0, a1, a2, a3)"
        return sql, [v for row in chunk for v in row]

    register = [statement("SELECT drev_register_concept(a0, a1, a2, a3)", c) for c in chunks]
    con.execute("CREATE TABLE plain (a0 VARCHAR, a1 VARCHAR, a2 VARCHAR, a3 VARCHAR)")
    insert = [statement("INSERT INTO plain SELECT a0, a1, a2, a3", c) for c in chunks]

    def run(statements):
        for sql, params in statements:
            con.execute(sql, params).fetchall()

    drev_time = best_of(lambda: run(register))
    plain_time = best_of(lambda: (con.execute("DELETE FROM plain"), run(insert)))
    print(
        f"register 10,000 concepts: {drev_time * 1e3:.1f} ms ({len(rows) / drev_time:,.0f} rows/s)"
    )
    print(f"  ratio to 10,000 plain INSERT rows: {drev_time / plain_time:.2f}")


def main() -> None:
    con = connect()
    bench_reader(con)
    bench_registration(con)


if __name__ == "__main__":
    main()
