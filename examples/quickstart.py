"""Quickstart: load the drev engine into an in-memory DuckDB and use its catalog.

Run with `make demo`. This grows into a full model as the library does.
"""

import duckdb

from korvo_duckdb.model_connection import find_drev_extension, load_sql


def main() -> None:
    path = find_drev_extension()
    if path is None:
        raise SystemExit("the drev engine is not built: run `make demo` from the repository root")
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
    con.execute(load_sql(path))
    print(f"drev engine loaded from {path}")

    con.execute("CREATE TABLE person (id INTEGER PRIMARY KEY, name VARCHAR)")
    con.execute("CREATE TABLE pet (id INTEGER PRIMARY KEY, owner_id INTEGER NOT NULL)")
    con.execute("INSERT INTO person VALUES (1, 'Ada'), (2, 'Grace')")
    con.execute("INSERT INTO pet VALUES (10, 1), (11, 2)")

    # Registrations arrive in batches, one statement for many rows.
    con.execute(
        "SELECT drev_register_concept(a0, a1, a2, a3) FROM (VALUES (?, ?, ?, ?), (?, ?, ?, ?)) AS t(a0, a1, a2, a3)",
        ["Person", "person", "id", "", "Pet", "pet", "id", ""],
    ).fetchall()
    con.execute("SELECT drev_register_property('Person', 'name', 'name')").fetchall()
    con.execute("SELECT drev_register_relationship('Pet', 'owner', 'Person', 'FK:owner_id')").fetchall()
    con.execute("SELECT drev_register_fk('pet', 'owner_id', 'person', 'id')").fetchall()
    con.execute("SELECT drev_register_constraint('adult', 'age >= 18')").fetchall()
    print("constraints:", con.execute("SELECT drev_get_constraints()").fetchall()[0][0])

    # A query tree as AST text, compiled to SQL and run as a table.
    ast = "[9,,,[10,,,[7,greeting,,[5,,%27hello%27]][7,answer,,[5,,42]]][11,,,][12,,,][13,,,][15,,,]]"
    print("compiled SQL:", con.execute("SELECT drev_compile_ast(?)", [ast]).fetchall()[0][0])
    print("rows:", con.sql(f'SELECT * FROM "drev_query_{ast}"').fetchall())


if __name__ == "__main__":
    main()
