"""Quickstart: a model on an in-memory DuckDB with the drev engine loaded.

Run with `make demo`. It grows with the library: today it builds a Model, brings
in data, and shows the engine's catalog and compiler at work.
"""

import pandas as pd

from korvo_duckdb import Integer, Model, String
from korvo_duckdb.relationship import jt_mapping_string


def main() -> None:
    model = Model("quickstart")
    print("engine loaded:", model.extension_loaded)

    # Data tables: a DataFrame and an integer range become queryable tables.
    people = model.data(pd.DataFrame({"name": ["Ada", "Grace"], "born": [1815, 1906]}))
    years = model.range(1815, 1820)
    for source in (people, years):
        name = source._wrapper_name
        rows = model.con.execute(f'SELECT * FROM "{name}"').fetchall()
        print(f"table {name}:", rows)

    # A concept with a composite identity: a real table keyed by its identity columns,
    # with a generated "id" column holding the escaped parts joined by "_".
    flight = model.Concept("Flight", identify_by={"carrier": String, "number": Integer})
    model.con.execute(
        "INSERT INTO flight (carrier, number) VALUES ('BA', 117), ('KL_X', 1)"
    ).fetchall()
    columns = "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = 'flight'"
    print("concept table:", model.con.execute(columns).fetchall())
    print("flights:", model.con.execute("SELECT * FROM flight ORDER BY id").fetchall())
    print("member:", flight.number, "| reading placeholder:", f"{flight:route}")

    # Properties and a relationship, declared by readings: a column on the concept's
    # table, and a bridge table registered with the engine by its mapping string.
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.knows = model.Relationship(f"{person} knows {person}")
    storage = (
        "SELECT table_name, list(column_name ORDER BY column_index) FROM duckdb_columns() "
        "WHERE NOT internal AND table_name IN ('person', 'rel_person_knows_person') GROUP BY 1 ORDER BY 1"
    )
    print("storage:", model.con.execute(storage).fetchall())
    knows = person.properties["knows"]
    print("bridge mapping:", jt_mapping_string(knows.bridge_for("Person")))

    # A scalar variable: a relationship reading without a concept.
    threshold = model.Relationship(f"the threshold is {Integer}")
    print("scalar variable:", threshold)

    # SQL with JSON results, through the model's connection.
    print("exec_sql:", model.exec_sql("SELECT 42 AS answer, 'hello' AS greeting"))

    # The engine's catalog and compiler, reached by SQL on the same connection.
    model.con.execute("SELECT drev_register_constraint('adult', 'age >= 18')").fetchall()
    print("constraints:", model.con.execute("SELECT drev_get_constraints()").fetchall()[0][0])
    ast = (
        "[9,,,[10,,,[7,greeting,,[5,,%27hello%27]][7,answer,,[5,,42]]][11,,,][12,,,][13,,,][15,,,]]"
    )
    print("compiled SQL:", model.con.execute("SELECT drev_compile_ast(?)", [ast]).fetchall()[0][0])
    print("rows:", model.con.execute(f'SELECT * FROM "drev_query_{ast}"').fetchall())


if __name__ == "__main__":
    main()
