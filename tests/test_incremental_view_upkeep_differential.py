"""Incremental views kept current by users' own writes through the model's
connection: after every one of a thousand random INSERT, UPDATE and DELETE
statements (literal and parameterised, single and batched, through `execute`
and `sql`, inside committed and rolled-back transactions, with failing
statements among them, before transactions and inside them), each view equals
its query recomputed by plain SQL over the tables."""

from __future__ import annotations

import datetime
import random
import threading
import warnings

import duckdb
import pytest

TABLES = {
    "a": "k BIGINT, x VARCHAR, w DOUBLE",
    "b": "k BIGINT, y BIGINT",
    "c": "y BIGINT, z VARCHAR",
    "d": "k BIGINT PRIMARY KEY, born DATE, active BOOLEAN",
}

# name, query, semiring: selection, projection, joins of two and three tables
VIEWS = [
    ("v_sel", "SELECT a.k, a.x FROM a WHERE a.w > 2 AND a.x <> 'q'", "boolean"),
    ("v_proj", "SELECT x FROM a", "counting"),
    ("v_ab", "SELECT a.x, b.y FROM a JOIN b ON a.k = b.k", "counting"),
    (
        "v_abc",
        "SELECT a.k, c.z FROM a, b, c WHERE a.k = b.k AND b.y = c.y AND c.z IS NOT NULL",
        "boolean",
    ),
    ("v_bc", "SELECT b.k, c.z FROM b JOIN c ON b.y = c.y", "natural"),
    # dates compare as dates (years before 1 and past 9999 among them); a Boolean
    # column stands for itself
    (
        "v_born",
        "SELECT d.k, d.born FROM d WHERE d.born >= DATE '1990-01-01' AND d.active",
        "boolean",
    ),
    (
        "v_dormant",
        "SELECT a.x, d.born FROM a JOIN d ON a.k = d.k WHERE NOT d.active "
        "AND d.born < TIMESTAMP '2001-05-05 12:00:00'",
        "counting",
    ),
]

# Dates as SQL text: Python's dates hold neither of the last two.
DATES = ["DATE '1989-12-31'", "DATE '1990-01-01'", "DATE '2001-05-05'", "NULL"]
FAR_DATES = ["DATE '0044-03-15 (BC)'", "DATE '12000-01-01'"]


class Sql(str):
    """A value written as the SQL text it is."""


# Shortest distances from node 0 along weighted edges, kept by the edge table's
# single-row writes; recomputed by a recursive CTE (weights 1-5 over six nodes,
# so no shortest distance exceeds 25).
DISTANCES = "dist"
DISTANCES_RECOMPUTED = """
WITH RECURSIVE d(id, dist) AS (
    SELECT 0::BIGINT, 0.0::DOUBLE
    UNION
    SELECT e.dst, d.dist + e.w FROM d JOIN edge AS e ON e.src = d.id WHERE d.dist + e.w <= 40
)
SELECT id, min(dist) FROM d GROUP BY id
"""


def literal(value) -> str:
    if isinstance(value, Sql):
        return value
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return "'" + value.replace("'", "''") + "'"
    return repr(value)


class Writer:
    """Random writes, each in one of the forms users write them."""

    def __init__(self, con, rng: random.Random, base: int = 0) -> None:
        # keys and join values from `base` on: writers with bases 100 apart never
        # write one another's rows
        self.con, self.rng, self.base = con, rng, base

    def key(self, top: int) -> int:
        return self.base + self.rng.randint(0, top)

    def row(self, table: str) -> tuple:
        rng = self.rng
        if table == "a":
            return (
                self.key(5),
                rng.choice(["p", "q", "r", None]),
                rng.choice([1.0, 2.5, 3.0]),
            )
        if table == "b":
            return (self.key(5), self.key(3))
        if table == "d":
            born = Sql(rng.choice(DATES + FAR_DATES))
            return (self.key(5), born, rng.choice([True, False, None]))
        return (self.key(3), rng.choice(["s", "t", None]))

    @staticmethod
    def as_parameter(value):
        """A Sql value as a parameter: a date Python holds, else the text DuckDB casts."""
        if not isinstance(value, Sql):
            return value
        if value == "NULL":
            return None
        text = value.split("'")[1]
        return datetime.date.fromisoformat(text) if len(text) == 10 else text

    def insert(self, table: str) -> None:
        rng, con = self.rng, self.con
        rows = [self.row(table) for _ in range(rng.randint(1, 3))]
        form = rng.choice(["literal", "sql", "params", "select", "executemany", "columns"])
        width = len(rows[0])
        params = [self.as_parameter(value) for value in rows[0]]
        if form in ("literal", "sql"):
            text = f"INSERT INTO {table} VALUES " + ", ".join(
                f"({', '.join(map(literal, r))})" for r in rows
            )
            con.execute(text) if form == "literal" else con.sql(text)
        elif form == "params":
            con.execute(f"INSERT INTO {table} VALUES ({', '.join(['?'] * width)})", params)
        elif form == "select":
            values = ", ".join(f"({', '.join(map(literal, r))})" for r in rows)
            con.execute(f"INSERT INTO {table} SELECT * FROM (VALUES {values})")
        elif form == "executemany":
            con.executemany(
                f"INSERT INTO {table} VALUES ({', '.join(['?'] * width)})",
                [[self.as_parameter(v) for v in r] for r in rows],
            )
        else:
            names = [column.split()[0] for column in TABLES[table].split(", ")]
            order = rng.sample(range(width), width)
            con.execute(
                f"INSERT INTO {table} ({', '.join(names[i] for i in order)}) VALUES "
                f"({', '.join(literal(rows[0][i]) for i in order)})"
            )

    def delete(self, table: str) -> None:
        rng, con = self.rng, self.con
        key = "k" if table != "c" else "y"
        value = self.key(5)
        form = rng.choice(["literal", "sql", "param", "range"])
        if form == "literal":
            con.execute(f"DELETE FROM {table} WHERE {key} = {value}")
        elif form == "sql":
            con.sql(f"DELETE FROM {table} WHERE {key} = {value}")
        elif form == "param":
            con.execute(f"DELETE FROM {table} WHERE {key} = ?", [value])
        else:
            con.execute(
                f"DELETE FROM {table} WHERE {key} BETWEEN ? AND ?", [value + 2, self.base + 99]
            )

    def update(self, table: str) -> None:
        rng, con = self.rng, self.con
        if table == "a":
            con.execute(
                "UPDATE a SET x = ?, w = w + 1 WHERE k = ?",
                [rng.choice(["p", "q", "r"]), self.key(5)],
            )
        elif table == "b":
            con.execute(f"UPDATE b SET y = {self.key(3)} WHERE k = {self.key(5)}")
        elif table == "d":
            if rng.random() < 0.5:
                con.execute("UPDATE d SET active = NOT active WHERE k = ?", [self.key(5)])
            else:
                born = rng.choice(DATES + FAR_DATES)
                con.sql(f"UPDATE d SET born = {born} WHERE k = {self.key(5)}")
        else:
            con.execute("UPDATE c SET z = NULL WHERE y = ?", [self.key(3)])

    def edge(self) -> None:
        """Single-row writes to the weighted edge table, each naming every column."""
        rng, con = self.rng, self.con
        present = con.execute("SELECT src, dst, w FROM edge").fetchall()
        choice = rng.random()
        if present and choice < 0.35:
            src, dst, w = rng.choice(present)
            con.execute("DELETE FROM edge WHERE src = ? AND dst = ? AND w = ?", [src, dst, w])
        elif present and choice < 0.5:
            src, dst, w = rng.choice(present)
            con.execute(
                "UPDATE edge SET w = ? WHERE src = ? AND dst = ? AND w = ?",
                [float(rng.randint(1, 5)), src, dst, w],
            )
        else:
            src, dst = rng.randint(0, 5), rng.randint(0, 5)
            if src == dst or (src, dst) in {(s, d) for s, d, _ in present}:
                return
            if rng.random() < 0.5:
                con.execute(f"INSERT INTO edge VALUES ({src}, {dst}, {float(rng.randint(1, 5))})")
            else:
                con.execute(
                    "INSERT INTO edge (src, dst, w) VALUES (?, ?, ?)",
                    [src, dst, float(rng.randint(1, 5))],
                )


def as_written(row) -> tuple:
    """A row with its dates as DuckDB writes them, the form a view reads them out in."""
    return tuple(v.isoformat() if isinstance(v, datetime.date) else v for v in row)


def view_rows(con, view: str, semiring: str) -> list[tuple]:
    rows = con.execute("SELECT * FROM drev_fivm_view(?)", [view]).fetchall()
    rows = [as_written(row) for row in rows]
    if semiring == "boolean":
        return sorted((row[:-1] for row in rows), key=repr)
    return sorted(rows, key=repr)


def recomputed(con, query: str, semiring: str) -> list[tuple]:
    if semiring == "boolean":
        rows = con.execute(f"SELECT DISTINCT * FROM ({query})").fetchall()
    else:
        rows = con.execute(f"SELECT *, count(*) FROM ({query}) GROUP BY ALL").fetchall()
    return sorted(map(as_written, rows), key=repr)


@pytest.fixture
def kept(model):
    con = model.con
    for name, schema in TABLES.items():
        con.execute(f"CREATE TABLE {name} ({schema})")
    con.execute("CREATE TABLE edge (src BIGINT, dst BIGINT, w DOUBLE, PRIMARY KEY (src, dst))")
    for name, query, semiring in VIEWS:
        con.execute(
            "SELECT drev_create_incremental_view(?, ?, ?)", [name, query, semiring]
        ).fetchall()
    con.execute(
        "SELECT drev_create_incremental_view_recursive(?, ?, ?, 'tropical')",
        [
            DISTANCES,
            '"id" BIGINT',
            'SELECT e."dst" FROM "dist" AS p1 JOIN "edge" AS e ON e."src" = p1."id"',
        ],
    ).fetchall()
    con.execute(
        "SELECT drev_fivm_propagate(?, ?, 1, ?, ?)", [DISTANCES, DISTANCES, ["0"], "0"]
    ).fetchall()
    # the weighted views the model keeps over an edge table, as its rule bridge records them
    model._fivm_weighted_bridge_meta = {"edge": [{"fivm_name": DISTANCES, "weight_col": "w"}]}
    return model


FAILING = [
    "SELECT * FROM no_such_table",
    "INSERT INTO d VALUES (NULL, NULL, NULL)",
    "SELECT CAST('x' AS INTEGER)",
]


def check(con, step: int) -> None:
    for name, query, semiring in VIEWS:
        assert view_rows(con, name, semiring) == recomputed(con, query, semiring), (step, name)
    distances = sorted(
        con.execute("SELECT id, payload FROM drev_fivm_view(?)", [DISTANCES]).fetchall()
    )
    assert distances == sorted(con.execute(DISTANCES_RECOMPUTED).fetchall()), (step, DISTANCES)


def test_views_equal_their_recomputation_after_every_random_write(kept):
    con = kept.con
    rng = random.Random(20261218)
    writer = Writer(con, rng)
    open_transaction = 0  # steps left in an open transaction
    failures = 0
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # a view left out of step warns: fail on it
        for step in range(1000):
            if rng.random() < 0.03:
                # a failing statement, in autocommit or inside the transaction (which
                # it aborts: DuckDB then refuses the rest, and its COMMIT rolls back)
                with pytest.raises(duckdb.Error):
                    con.execute(rng.choice(FAILING))
            if open_transaction == 0 and rng.random() < 0.04:
                if rng.random() < 0.5:
                    con.execute("BEGIN TRANSACTION")
                else:
                    con.begin()
                open_transaction = rng.randint(1, 6)
            table = rng.choice([*TABLES, "edge"])
            try:
                if table == "edge":
                    writer.edge()
                else:
                    action = rng.choices(["insert", "delete", "update"], weights=[5, 2, 2])[0]
                    getattr(writer, action)(table)
            except duckdb.Error:
                failures += 1  # a duplicate key of d, or any write of an aborted transaction
            if open_transaction:
                open_transaction -= 1
                if open_transaction == 0:
                    ending = rng.choice(["ROLLBACK", "COMMIT", "rollback()", "commit()"])
                    try:
                        if ending.endswith("()"):
                            getattr(con, ending[:-2])()
                        else:
                            con.execute(ending)
                    except duckdb.Error:
                        pass  # the COMMIT of an aborted transaction: rolled back
            if not open_transaction:
                check(con, step)
    assert failures > 20
    assert not getattr(kept, "fivm_propagation_failures", None)


def test_views_stay_in_step_with_writers_on_cursors_of_their_own_threads(kept):
    """Each thread writes through its own cursor, in autocommit and in transactions
    of its own that it commits or rolls back, to rows of its own in the tables every
    view reads; afterwards every view equals its recomputation."""
    con = kept.con
    errors: list[BaseException] = []

    def write(seed: int) -> None:
        rng = random.Random(seed)
        try:
            with con.cursor() as cur:
                writer = Writer(cur, rng, base=100 * seed)
                for _ in range(40):
                    opened = rng.random() < 0.3
                    if opened:
                        cur.begin()
                    failed = False
                    for _ in range(rng.randint(1, 3)):
                        table = rng.choice(list(TABLES))
                        action = rng.choices(["insert", "delete", "update"], [5, 2, 2])[0]
                        try:
                            getattr(writer, action)(table)
                        except duckdb.ConstraintException:
                            failed = True  # a duplicate key of d
                            if opened:
                                break  # the transaction is aborted
                    if opened:
                        cur.commit() if rng.random() < 0.7 and not failed else cur.rollback()
        except BaseException as error:  # noqa: BLE001 - reported by the test below
            errors.append(error)

    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        threads = [threading.Thread(target=write, args=(seed,)) for seed in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert not errors
    check(con, -1)
    assert not getattr(kept, "fivm_propagation_failures", None)
