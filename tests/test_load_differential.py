"""Differential test of loads: random facts on every road of the loader, some naming
entities that do not exist (or, by a field other than the identity, several),
each judged by plain Python over the same rows; and random Arrow and Polars
frames of every DuckDB type, whose stored rows must be those DuckDB itself reads
from the same frame.

The roads: a relationship between two concepts and one between three, stated
with literal lookups, with keys, in bulk (past the size at which rows go as a
frame), and from a DataFrame; a new entity's property given by a lookup, in
bulk and from a frame; an identity part looked up, literally and from a frame;
a property of a looked-up entity, literally and from a frame; an inline bridge
field, literally and from a frame. A load whose lookups all name one entity
must write exactly what Python says; one with a lookup that names none or
several must be refused whole, naming one of the values at fault, and leave
every table as it was. A missing value (None) names nothing: the fact, or the
frame row, states nothing (a property given one stays NULL). Some loads also
create a port the same define then looks up, which only the load itself can
judge. A failure names the seed and the road.
"""

from __future__ import annotations

import os
import random
from dataclasses import dataclass, field

import duckdb
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

from korvo_duckdb import Integer, String

SEEDS = range(int(os.environ.get("LOAD_SEEDS", "90")))
FRAME_SEEDS = range(int(os.environ.get("FRAME_SEEDS", "40")))
NAMES = ["n0", "n1", "n2"]
BULK = (70, 140)  # past the number of rows a load writes as VALUES


@dataclass
class Sea:
    """The model and what Python holds it to: ports (code to name), ships (id to home),
    visits (ship, port), calls (ship, port, origin) and legs (ship, n)."""

    model: object
    Ship: object
    Port: object
    Leg: object
    ports: dict
    ships: dict
    visits: set = field(default_factory=set)
    calls: set = field(default_factory=set)
    legs: set = field(default_factory=set)
    made: int = 1_000

    def new_ids(self, count: int) -> list[int]:
        """Keys of ships no load has made yet."""
        self.made += count
        return list(range(self.made - count, self.made))

    def stored(self) -> tuple:
        m = self.model
        visits = self.Ship.visits.prop_obj.bridge_for("Ship").table_name
        calls = self.Ship.called.prop_obj.bridge_for("Ship").table_name
        return (
            dict(m.con.execute("SELECT code, name FROM port").fetchall()),
            dict(m.con.execute("SELECT id, home_id FROM ship").fetchall()),
            set(m.con.execute(f'SELECT * FROM "{visits}"').fetchall()),
            {(s, int(p), o) for s, p, o in m.con.execute(f'SELECT * FROM "{calls}"').fetchall()},
            set(m.con.execute("SELECT ship, n FROM leg").fetchall()),
        )

    def expected(self) -> tuple:
        return (self.ports, self.ships, self.visits, self.calls, self.legs)


def _sea(model, rng: random.Random) -> Sea:
    Ship = model.Concept("Ship", identify_by={"id": Integer})
    Port = model.Concept("Port", identify_by={"code": String})
    Leg = model.Concept("Leg", identify_by={"ship": Ship, "n": Integer})
    Port.name = model.Property(f"{Port} has {String:name}")
    Ship.home = model.Property(f"{Ship} is based at {Port:home}")
    Ship.visits = model.Relationship(f"{Ship} visits {Port}")
    # the middle participant is a ship: its column holds the key as text
    Ship.called = model.Relationship(f"{Ship} called at {Ship:at} from {Port:origin}")
    ports = {f"P{i}": rng.choice(NAMES) for i in range(rng.randint(2, 5))}
    ships = {i: None for i in range(1, rng.randint(3, 6))}
    model.define(*(Port.new(code=c, name=n) for c, n in ports.items()))
    model.define(*(Ship.new(id=i) for i in ships))
    return Sea(model, Ship, Port, Leg, ports, ships)


# ----------------------------------------------------------------------
# References: what a fact names, and what Python says it names
# ----------------------------------------------------------------------


@dataclass(frozen=True)
class Ref:
    """A reference to a port (by code or by name) or a ship (by id), possibly missing."""

    concept: str
    field: str
    value: object


def _port_ref(rng: random.Random, sea: Sea, by_name: bool, none_ok: bool, extra: list) -> Ref:
    roll = rng.random()
    if none_ok and roll < 0.08:
        return Ref("Port", "code", None)
    if by_name:
        names = sorted(set(sea.ports.values()) | {n for _, n in extra})
        value = "zz" if roll > 0.95 else rng.choice(names)
        return Ref("Port", "name", value)
    codes = sorted(sea.ports) + [c for c, _ in extra]
    return Ref("Port", "code", f"Z{rng.randint(0, 3)}" if roll > 0.95 else rng.choice(codes))


def _ship_ref(rng: random.Random, sea: Sea, none_ok: bool) -> Ref:
    roll = rng.random()
    if none_ok and roll < 0.08:
        return Ref("Ship", "id", None)
    return Ref(
        "Ship", "id", 90 + rng.randint(0, 3) if roll > 0.96 else rng.choice(sorted(sea.ships))
    )


def _found(sea: Sea, ref: Ref, extra: list) -> list:
    """The keys of the entities `ref` names, in the rows the load will see."""
    if ref.concept == "Ship":
        return [ref.value] if ref.value in sea.ships else []
    ports = {**sea.ports, **dict(extra)}
    if ref.field == "code":
        return [ref.value] if ref.value in ports else []
    return sorted(code for code, name in ports.items() if name == ref.value)


def _lookup(sea: Sea, ref: Ref, value: object = None) -> object:
    concept = sea.Port if ref.concept == "Port" else sea.Ship
    return concept.lookup(**{ref.field: ref.value if value is None else value})


# ----------------------------------------------------------------------
# Roads: each gives the facts and, per fact, its references and its effect
# ----------------------------------------------------------------------


def _count(rng: random.Random, bulk: bool) -> int:
    return rng.randint(*BULK) if bulk else rng.randint(1, 5)


def _frame(sea: Sea, columns: dict) -> object:
    return sea.model.data(pd.DataFrame(columns))


def _literal_visits(rng, sea, bulk, by_name, extra):
    facts, rows = [], []
    for _ in range(_count(rng, bulk)):
        s, p = _ship_ref(rng, sea, True), _port_ref(rng, sea, by_name, True, extra)
        facts.append(sea.Ship.visits(_lookup(sea, s), _lookup(sea, p)))
        rows.append(((s, p), lambda k: sea.visits.add((k[0], k[1]))))
    return facts, rows


def _key_visits(rng, sea, bulk, by_name, extra):
    facts, rows = [], []
    for _ in range(_count(rng, bulk)):
        s, p = _ship_ref(rng, sea, False), _port_ref(rng, sea, False, True, extra)
        facts.append(sea.Ship.visits(s.value, p.value))
        rows.append(((s, p), lambda k: sea.visits.add((k[0], k[1]))))
    return facts, rows


def _literal_calls(rng, sea, bulk, by_name, extra):
    facts, rows = [], []
    for _ in range(_count(rng, bulk)):
        refs = (
            _ship_ref(rng, sea, True),
            _ship_ref(rng, sea, True),
            _port_ref(rng, sea, by_name, True, extra),
        )
        facts.append(sea.Ship.called(*(_lookup(sea, r) for r in refs)))
        rows.append((refs, lambda k: sea.calls.add(tuple(k))))
    return facts, rows


def _frame_visits(rng, sea, bulk, by_name, extra):
    refs = [
        (_ship_ref(rng, sea, True), _port_ref(rng, sea, by_name, True, extra))
        for _ in range(_count(rng, bulk))
    ]
    f = _frame(sea, {"s": [s.value for s, _ in refs], "p": [p.value for _, p in refs]})
    p_field = "name" if by_name else "code"
    fact = sea.Ship.visits(sea.Ship.lookup(id=f.s), sea.Port.lookup(**{p_field: f.p}))
    return [fact], [(r, lambda k: sea.visits.add((k[0], k[1]))) for r in refs]


def _frame_calls(rng, sea, bulk, by_name, extra):
    refs = [
        (
            _ship_ref(rng, sea, True),
            _ship_ref(rng, sea, True),
            _port_ref(rng, sea, by_name, True, extra),
        )
        for _ in range(_count(rng, bulk))
    ]
    f = _frame(sea, {c: [r[i].value for r in refs] for i, c in enumerate("sap")})
    p_field = "name" if by_name else "code"
    fact = sea.Ship.called(
        sea.Ship.lookup(id=f.s), sea.Ship.lookup(id=f.a), sea.Port.lookup(**{p_field: f.p})
    )
    return [fact], [(r, lambda k: sea.calls.add(tuple(k))) for r in refs]


def _new_homes(rng, sea, bulk, by_name, extra):
    facts, rows = [], []
    for ship in sea.new_ids(_count(rng, bulk)):
        p = _port_ref(rng, sea, by_name, True, extra)
        facts.append(sea.Ship.new(id=ship, home=_lookup(sea, p)))
        rows.append(((p,), lambda k, ship=ship: sea.ships.__setitem__(ship, k[0]), True))
    return facts, rows


def _frame_homes(rng, sea, bulk, by_name, extra):
    refs = [_port_ref(rng, sea, by_name, True, extra) for _ in range(_count(rng, bulk))]
    ids = sea.new_ids(len(refs))
    f = _frame(sea, {"id": ids, "p": [r.value for r in refs]})
    fact = sea.Ship.new(id=f.id, home=sea.Port.lookup(**{"name" if by_name else "code": f.p}))
    return [fact], [
        ((r,), lambda k, ship=ship: sea.ships.__setitem__(ship, k[0]), True)
        for r, ship in zip(refs, ids, strict=True)
    ]


def _literal_legs(rng, sea, bulk, by_name, extra):
    facts, rows = [], []
    for i in range(_count(rng, bulk)):
        s = _ship_ref(rng, sea, False)
        facts.append(sea.Leg.new(ship=_lookup(sea, s), n=i))
        rows.append(((s,), lambda k, n=i: sea.legs.add((k[0], n))))
    return facts, rows


def _frame_legs(rng, sea, bulk, by_name, extra):
    refs = [_ship_ref(rng, sea, False) for _ in range(_count(rng, bulk))]
    f = _frame(sea, {"s": [r.value for r in refs], "n": list(range(len(refs)))})
    fact = sea.Leg.new(ship=sea.Ship.lookup(id=f.s), n=f.n)
    return [fact], [((r,), lambda k, n=n: sea.legs.add((k[0], n))) for n, r in enumerate(refs)]


def _literal_homes_of_ships(rng, sea, bulk, by_name, extra):
    facts, rows = [], []
    for _ in range(_count(rng, bulk)):
        s, p = _ship_ref(rng, sea, False), _port_ref(rng, sea, by_name, False, extra)
        facts.append(_lookup(sea, s).home(_lookup(sea, p)))
        rows.append(((s, p), lambda k: sea.ships.__setitem__(k[0], k[1])))
    return facts, rows


def _frame_homes_of_ships(rng, sea, bulk, by_name, extra):
    # one row per ship: which of two rows for one ship wins is the database's choice
    ships = rng.sample(sorted(sea.ships) + [90, 91], k=rng.randint(1, len(sea.ships)))
    refs = [(Ref("Ship", "id", s), _port_ref(rng, sea, by_name, False, extra)) for s in ships]
    f = _frame(sea, {"s": ships, "p": [p.value for _, p in refs]})
    fact = sea.Ship.lookup(id=f.s).home(sea.Port.lookup(**{"name" if by_name else "code": f.p}))
    return [fact], [(r, lambda k: sea.ships.__setitem__(k[0], k[1])) for r in refs]


def _inline_visits(rng, sea, bulk, by_name, extra):
    facts, rows = [], []
    for ship in sea.new_ids(_count(rng, bulk)):
        p = _port_ref(rng, sea, by_name, False, extra)
        facts.append(sea.Ship.new(id=ship, visits=_lookup(sea, p)))

        def effect(k, ship=ship):
            sea.ships[ship] = None
            sea.visits.add((ship, k[0]))

        rows.append(((p,), effect))
    return facts, rows


def _frame_inline_visits(rng, sea, bulk, by_name, extra):
    refs = [_port_ref(rng, sea, by_name, False, extra) for _ in range(_count(rng, bulk))]
    ids = sea.new_ids(len(refs))
    f = _frame(sea, {"id": ids, "p": [r.value for r in refs]})
    fact = sea.Ship.new(id=f.id, visits=sea.Port.lookup(**{"name" if by_name else "code": f.p}))

    def effect(ship):
        def apply(k):
            sea.ships[ship] = None
            sea.visits.add((ship, k[0]))

        return apply

    return [fact], [((r,), effect(ship)) for r, ship in zip(refs, ids, strict=True)]


ROADS = {
    "literal two": (_literal_visits, True),
    "keys two": (_key_visits, False),
    "literal three": (_literal_calls, True),
    "frame two": (_frame_visits, True),
    "frame three": (_frame_calls, True),
    "new property": (_new_homes, True),
    "frame property": (_frame_homes, True),
    "identity part": (_literal_legs, False),
    "frame identity part": (_frame_legs, False),
    "property of a looked-up entity": (_literal_homes_of_ships, True),
    "frame property of looked-up entities": (_frame_homes_of_ships, True),
    "inline bridge": (_inline_visits, True),
    "frame inline bridge": (_frame_inline_visits, True),
}


def _judge(sea: Sea, rows: list, extra: list) -> list:
    """The values at fault (none: the load is written, and Python applies it).

    A row is (references, effect, whether a missing reference still makes the
    row: a new entity whose property is given no port); any other row with a
    missing reference states nothing. A reference given that names no single
    entity is at fault, whatever the rest of its row.
    """
    faults = []
    resolved = []
    for refs, effect, *nullable in rows:
        # every reference given is judged, whether or not another one is missing
        given = [r for r in refs if r.value is not None]
        found = [_found(sea, r, extra) for r in given]
        faults.extend(r.value for r, keys in zip(given, found, strict=True) if len(keys) != 1)
        if len(given) < len(refs):
            if nullable and nullable[0]:
                resolved.append(((None,), effect))
        elif all(len(keys) == 1 for keys in found):
            resolved.append((tuple(keys[0] for keys in found), effect))
    if not faults:
        for code, name in extra:
            sea.ports[code] = name
        for keys, effect in resolved:
            effect(keys)
    return faults


@pytest.mark.parametrize("seed", SEEDS, ids=lambda s: f"seed{s}")
def test_random_loads_write_what_python_says_or_nothing(model, seed):
    rng = random.Random(seed)
    sea = _sea(model, rng)
    for step in range(3):
        road = rng.choice(sorted(ROADS))
        build, names_ok = ROADS[road]
        by_name = names_ok and rng.random() < 0.3
        bulk = rng.random() < 0.25
        # a port the same define makes, which facts may name: left to the load to judge
        extra = [(f"N{step}", rng.choice(NAMES))] if rng.random() < 0.3 else []
        facts, rows = build(rng, sea, bulk, by_name, extra)
        facts += [sea.Port.new(code=c, name=n) for c, n in extra]
        before = sea.stored()
        faults = _judge(sea, rows, extra)
        label = f"seed {seed}, step {step}: {road}{' by name' if by_name else ''}"
        if faults:
            with pytest.raises(ValueError) as refusal:
                model.define(*facts)
                model.flush_pending_rules()
            text = str(refusal.value)
            assert "model.define(" in text, label
            assert any(repr(v) in text or str(v) in text for v in faults), (label, text)
            assert sea.stored() == before, label
        else:
            model.define(*facts)
            model.flush_pending_rules()
            assert sea.stored() == sea.expected(), label


# ----------------------------------------------------------------------
# Arrow and Polars frames of every DuckDB type
# ----------------------------------------------------------------------


def _text(rng: random.Random) -> str:
    return "".join(rng.choice("aé'\"; \\x\u4e2d") for _ in range(rng.randint(0, 5)))


def _decimal_type(rng: random.Random) -> tuple:
    width = rng.choice([4, 9, 18, 38])
    scale = rng.randint(0, min(width, 10))
    digits = width - scale

    def value(rng: random.Random) -> str:
        whole = (
            rng.randint(-(10 ** min(digits, 20)) + 1, 10 ** min(digits, 20) - 1) if digits else 0
        )
        frac = rng.randint(0, 10**scale - 1) if scale else 0
        return f"'{whole}.{frac:0{scale}d}'" if scale else f"'{whole}'"

    return f"DECIMAL({width},{scale})", value


# (SQL type, value as SQL literal text); each column takes a few NULLs besides
SCALARS = [
    ("BOOLEAN", lambda r: r.choice(["true", "false"])),
    ("TINYINT", lambda r: str(r.randint(-128, 127))),
    ("SMALLINT", lambda r: str(r.randint(-(2**15), 2**15 - 1))),
    ("INTEGER", lambda r: str(r.randint(-(2**31), 2**31 - 1))),
    ("BIGINT", lambda r: str(r.randint(-(2**63) + 1, 2**63 - 1))),
    ("HUGEINT", lambda r: str(r.randint(-(2**127) + 1, 2**127 - 1))),
    ("UTINYINT", lambda r: str(r.randint(0, 255))),
    ("USMALLINT", lambda r: str(r.randint(0, 2**16 - 1))),
    ("UINTEGER", lambda r: str(r.randint(0, 2**32 - 1))),
    ("UBIGINT", lambda r: str(r.randint(0, 2**64 - 1))),
    ("UHUGEINT", lambda r: str(r.randint(0, 2**127))),
    ("FLOAT", lambda r: r.choice(["1.5", "-0.0", "'inf'", "'nan'", str(r.random())])),
    ("DOUBLE", lambda r: r.choice(["1e308", "-5e-324", "'-inf'", repr(r.uniform(-1e9, 1e9))])),
    ("VARCHAR", lambda r: "'" + _text(r).replace("'", "''") + "'"),
    ("BLOB", lambda r: "'" + "".join(f"\\x{r.randint(0, 255):02X}" for _ in range(3)) + "'"),
    ("DATE", lambda r: f"'{r.randint(1, 9999):04d}-{r.randint(1, 12):02d}-{r.randint(1, 28):02d}'"),
    (
        "TIME",
        lambda r: (
            f"'{r.randint(0, 23):02d}:{r.randint(0, 59):02d}:{r.randint(0, 59):02d}.{r.randint(0, 999999):06d}'"
        ),
    ),
    (
        "TIMESTAMP",
        lambda r: (
            f"'2024-0{r.randint(1, 9)}-1{r.randint(0, 9)} 12:34:56.{r.randint(0, 999999):06d}'"
        ),
    ),
    ("TIMESTAMP_S", lambda r: f"'19{r.randint(10, 99)}-01-02 03:04:05'"),
    ("TIMESTAMP_MS", lambda r: f"'2001-02-03 04:05:06.{r.randint(0, 999):03d}'"),
    ("TIMESTAMP_NS", lambda r: f"'2001-02-03 04:05:06.{r.randint(0, 999999999):09d}'"),
    ("TIMESTAMPTZ", lambda r: f"'2024-06-0{r.randint(1, 9)} 12:00:00+0{r.randint(0, 9)}:30'"),
    ("TIMETZ", lambda r: f"'12:34:56+0{r.randint(0, 9)}:00'"),
    (
        "INTERVAL",
        lambda r: f"INTERVAL '{r.randint(0, 30)} days {r.randint(0, 10**6)} microseconds'",
    ),
    ("UUID", lambda r: f"'{r.getrandbits(128):032x}'"),
    ("ENUM('a', 'b', 'c')", lambda r: r.choice(["'a'", "'b'", "'c'"])),
    ("BIT", lambda r: "'" + "".join(r.choice("01") for _ in range(r.randint(1, 9))) + "'"),
]


def _column_type(rng: random.Random, depth: int = 0) -> tuple:
    """A random DuckDB type and a maker of one SQL literal of it."""
    roll = rng.random()
    if depth < 2 and roll < 0.3:
        inner, untyped = _column_type(rng, depth + 1)

        def value(r: random.Random, inner: str = inner, untyped=untyped) -> str:
            return f"CAST({untyped(r)} AS {inner})"  # a literal inside a list is typed by none

        kind = rng.choice(["list", "array", "struct", "map", "union"])
        if kind == "list":
            return (
                f"{inner}[]",
                lambda r: f"[{', '.join(value(r) for _ in range(r.randint(0, 3)))}]",
            )
        if kind == "array":
            return f"{inner}[2]", lambda r: f"[{value(r)}, {value(r)}]"
        if kind == "struct":
            return (
                f"STRUCT(a {inner}, b INTEGER)",
                lambda r: f"{{'a': {value(r)}, 'b': {r.randint(0, 9)}}}",
            )
        if kind == "map":
            return (
                f"MAP(VARCHAR, {inner})",
                lambda r: f"MAP {{'k{r.randint(0, 3)}': {value(r)}}}",
            )
        return (
            f"UNION(u {inner}, t VARCHAR)",
            lambda r: (
                f"union_value(u := {value(r)})"
                if r.random() < 0.5
                else f"union_value(t := 'x{r.randint(0, 9)}')"
            ),
        )
    if roll < 0.45:
        return _decimal_type(rng)
    return rng.choice(SCALARS)


def _random_frame_sql(rng: random.Random) -> tuple:
    columns = [_column_type(rng) for _ in range(rng.randint(1, 4))]
    names = [f"c{i}" for i in range(len(columns))]
    rows = [
        ", ".join(
            f"CAST({'NULL' if rng.random() < 0.2 else value(rng)} AS {sql_type})"
            for sql_type, value in columns
        )
        for _ in range(rng.randint(1, 6))
    ]
    values = ", ".join(f"({cells})" for cells in rows)
    limit = " LIMIT 0" if rng.random() < 0.1 else ""  # no rows, the types only
    sql = f"SELECT * FROM (VALUES {values}) AS v({', '.join(names)}){limit}"
    return sql, [t for t, _ in columns]


def _polars_holds(arrow_type) -> bool:
    """Whether Polars takes columns of `arrow_type`: not unions or intervals, at any depth."""
    if pa.types.is_union(arrow_type) or pa.types.is_interval(arrow_type):
        return False
    return all(_polars_holds(arrow_type.field(i).type) for i in range(arrow_type.num_fields))


def _as_read(con, frame) -> tuple:
    """The rows and column types DuckDB reads from `frame` itself."""
    con.register("__frame", frame)
    try:
        shape = [row[1] for row in con.execute("DESCRIBE SELECT * FROM __frame").fetchall()]
        return repr(con.execute("SELECT * FROM __frame").fetchall()), shape
    finally:
        con.unregister("__frame")


@pytest.mark.parametrize("seed", FRAME_SEEDS, ids=lambda s: f"seed{s}")
def test_arrow_and_polars_frames_keep_every_value_duckdb_reads_from_them(model, seed):
    rng = random.Random(seed)
    source = duckdb.connect()
    reader = duckdb.connect()
    for step in range(3):
        sql, types = _random_frame_sql(rng)
        arrow = source.sql(sql).arrow()
        arrow = arrow.read_all() if hasattr(arrow, "read_all") else arrow
        frames = [("arrow", arrow)]
        if all(_polars_holds(f.type) for f in arrow.schema):
            frames.append(("polars", pl.from_arrow(arrow)))
        for kind, frame in frames:
            expected = _as_read(reader, frame)
            wrapper = model.data(frame)
            name = wrapper._wrapper_name
            stored = (
                repr(model.con.execute(f"SELECT * FROM {name}").fetchall()),
                [row[1] for row in model.con.execute(f"DESCRIBE SELECT * FROM {name}").fetchall()],
            )
            assert stored == expected, (f"seed {seed}, step {step}, {kind}", types, sql)
