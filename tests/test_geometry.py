"""The geometry functions end to end, against shapely.

Random points and polygons (on a half-unit grid, so that boundaries touch and
points fall on edges and vertices; with holes, multipolygons, lines and empty
geometries) are stored as WKT text and asked about through DSL queries, a rule
and requirements; every answer is checked against shapely on the same
geometries. The engine's SQL functions are then called directly with each kind
of input (GEOMETRY, WKB in a BLOB, WKT text), with NULLs and with bad input,
which must be refused naming the function, never crash.
"""

from __future__ import annotations

import json
import math
import random
import struct
import sys

import duckdb
import pytest
import shapely

from korvo_duckdb import Float, Integer, String
from korvo_duckdb.compiler.ast_serializer import serialize_node
from korvo_duckdb.std.geometry import (
    st_area,
    st_asgeojson,
    st_astext,
    st_boundary,
    st_buffer,
    st_centroid,
    st_contains,
    st_distance,
    st_equals,
    st_intersects,
    st_point,
    st_x,
    st_y,
)

SEED = 7112
TOLERANCE = 1e-9


def grid(rng: random.Random, low: int = -6, high: int = 6) -> float:
    return rng.randint(low * 2, high * 2) / 2


def rectangle(x0: float, y0: float, x1: float, y1: float) -> str:
    return f"({x0} {y0}, {x1} {y0}, {x1} {y1}, {x0} {y1}, {x0} {y0})"


def star(rng: random.Random) -> str:
    """A simple polygon: vertices at growing angles around a centre."""
    cx, cy = grid(rng), grid(rng)
    count = rng.randint(3, 9)
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(count))
    ring = [
        (round(cx + r * math.cos(a), 3), round(cy + r * math.sin(a), 3))
        for a, r in ((a, rng.uniform(0.5, 4)) for a in angles)
    ]
    ring.append(ring[0])
    return "POLYGON((" + ", ".join(f"{x} {y}" for x, y in ring) + "))"


def random_shapes(seed: int) -> list[str]:
    rng = random.Random(seed)
    shapes = [
        # two squares sharing an edge, and one touching them at a corner
        "POLYGON(" + rectangle(0, 0, 2, 2) + ")",
        "POLYGON(" + rectangle(2, 0, 4, 2) + ")",
        "POLYGON(" + rectangle(4, 2, 5, 3) + ")",
        # a square with a hole, and a multipolygon whose parts touch at a vertex
        "POLYGON(" + rectangle(-4, -4, 4, 4) + ", " + rectangle(-1, -1, 1, 1) + ")",
        "MULTIPOLYGON((" + rectangle(-6, -6, -5, -5) + "), (" + rectangle(-5, -5, -4, -4) + "))",
        "LINESTRING(-3 -3, 3 3, 3 -3)",
        "MULTIPOINT((1 1), (-2 0.5))",
        "POINT(1 1)",
        "POINT EMPTY",
        "POLYGON EMPTY",
        "LINESTRING EMPTY",
    ]
    for _ in range(8):
        x0, y0 = grid(rng), grid(rng)
        shapes.append("POLYGON(" + rectangle(x0, y0, x0 + rng.randint(1, 6) / 2, y0 + 1.5) + ")")
    shapes += [star(rng) for _ in range(6)]
    return shapes


def random_sites(seed: int) -> list[tuple[float, float]]:
    rng = random.Random(seed + 1)
    # on vertices and edges of the fixed shapes, then anywhere on the grid
    sites = [(0.0, 0.0), (2.0, 1.0), (4.0, 2.0), (0.0, 0.0), (-1.0, 0.0), (0.25, 0.75)]
    return sites + [(grid(rng), grid(rng)) for _ in range(10)]


SHAPES = random_shapes(SEED)
SITES = random_sites(SEED)


@pytest.fixture
def world(model):
    """Shapes held as WKT text and sites as coordinates, with shapely's reading of each."""
    shape = model.Concept("Shape", identify_by={"id": Integer})
    shape.wkt = model.Property(f"{shape} has {String:wkt}")
    site = model.Concept("Site", identify_by={"id": Integer})
    site.x = model.Property(f"{site} has {Float:x}")
    site.y = model.Property(f"{site} has {Float:y}")
    model.define(*(shape.new(id=i, wkt=w) for i, w in enumerate(SHAPES)))
    model.define(*(site.new(id=i, x=x, y=y) for i, (x, y) in enumerate(SITES)))
    return model, shape, site


def geometries(wkts) -> dict[int, shapely.Geometry]:
    return {i: shapely.from_wkt(w) for i, w in enumerate(wkts)}


def containing_pairs() -> list[tuple[int, int]]:
    """(shape, site) for each site that a shape contains, as shapely judges."""
    return sorted(
        (i, j)
        for i, geometry in geometries(SHAPES).items()
        for j, xy in enumerate(SITES)
        if shapely.contains(geometry, shapely.Point(xy))
    )


def number(value) -> float | None:
    """An answer as shapely gives it: NaN for no value."""
    return None if value is None or (isinstance(value, float) and math.isnan(value)) else value


def same_number(got, want, rel: float = TOLERANCE) -> bool:
    got, want = number(got), number(want)
    if got is None or want is None:
        return got is None and want is None
    return math.isclose(got, want, rel_tol=rel, abs_tol=TOLERANCE)


def coordinate(point: shapely.Geometry, axis: int) -> float | None:
    """A point's coordinate; none for the empty point."""
    return None if point.is_empty else (point.x, point.y)[axis]


def same_geometry(got: shapely.Geometry, want: shapely.Geometry) -> bool:
    if got.is_empty or want.is_empty:
        return got.is_empty and want.is_empty
    return shapely.equals_exact(shapely.normalize(got), shapely.normalize(want), tolerance=1e-9)


def rows(query) -> list[tuple]:
    frame = query.to_df()
    return sorted(
        tuple(None if v is None or (isinstance(v, float) and math.isnan(v)) else v for v in row)
        for row in frame.itertuples(index=False)
    )


# ---- queries ------------------------------------------------------------------


def test_measures_and_derived_geometries_agree_with_shapely(world):
    model, shape, _ = world
    answers = rows(
        model.select(
            shape.id,
            st_area(shape.wkt).alias("area"),
            st_astext(st_centroid(shape.wkt)).alias("centroid"),
            st_x(st_centroid(shape.wkt)).alias("cx"),
            st_y(st_centroid(shape.wkt)).alias("cy"),
            st_astext(st_boundary(shape.wkt)).alias("boundary"),
            st_area(st_buffer(shape.wkt, 0.5)).alias("buffered"),
            st_asgeojson(shape.wkt).alias("geojson"),
            st_astext(shape.wkt).alias("wkt"),
        )
    )
    want = geometries(SHAPES)
    assert [r[0] for r in answers] == sorted(want)
    for i, area, centroid, cx, cy, boundary, buffered, geojson, wkt in answers:
        geometry = want[i]
        reference_centroid = shapely.centroid(geometry)
        assert same_number(area, shapely.area(geometry)), SHAPES[i]
        assert same_geometry(shapely.from_wkt(centroid), reference_centroid), SHAPES[i]
        assert same_number(cx, coordinate(reference_centroid, 0)), SHAPES[i]
        assert same_number(cy, coordinate(reference_centroid, 1)), SHAPES[i]
        assert same_geometry(shapely.from_wkt(boundary), shapely.boundary(geometry)), SHAPES[i]
        # the library releases differ in a buffer's last bits, not in its vertices
        assert same_number(buffered, shapely.area(shapely.buffer(geometry, 0.5)), rel=1e-7)
        assert same_geometry(shapely.from_geojson(geojson), geometry), SHAPES[i]
        assert json.loads(geojson)["type"] == geometry.geom_type
        assert shapely.equals_exact(shapely.from_wkt(wkt), geometry) or geometry.is_empty


def test_predicates_and_distances_between_shapes_and_sites_agree_with_shapely(world):
    model, shape, site = world
    where = st_point(site.x, site.y)
    answers = rows(
        model.select(
            shape.id,
            site.id,
            st_intersects(shape.wkt, where).alias("meets"),
            st_contains(shape.wkt, where).alias("holds"),
            st_distance(shape.wkt, where).alias("apart"),
            # the distance between a point and a boundary
            st_distance(where, st_boundary(shape.wkt)).alias("to_edge"),
        ).cross_join()
    )
    shapes = geometries(SHAPES)
    assert len(answers) == len(SHAPES) * len(SITES)
    for i, j, meets, holds, apart, to_edge in answers:
        geometry, point = shapes[i], shapely.Point(SITES[j])
        case = (SHAPES[i], SITES[j])
        assert meets == shapely.intersects(geometry, point), case
        assert holds == shapely.contains(geometry, point), case
        assert same_number(apart, shapely.distance(geometry, point)), case
        assert same_number(to_edge, shapely.distance(point, shapely.boundary(geometry))), case


def test_predicates_between_two_shapes_agree_with_shapely(world):
    model, shape, _ = world
    a, b = shape.ref(), shape.ref()
    answers = rows(
        model.select(
            a.id,
            b.id,
            st_intersects(a.wkt, b.wkt).alias("meets"),
            st_contains(a.wkt, b.wkt).alias("holds"),
            st_equals(a.wkt, b.wkt).alias("same"),
            st_distance(a.wkt, b.wkt).alias("apart"),
        ).cross_join()
    )
    shapes = geometries(SHAPES)
    assert len(answers) == len(SHAPES) ** 2
    for i, j, meets, holds, same, apart in answers:
        first, second = shapes[i], shapes[j]
        case = (SHAPES[i], SHAPES[j])
        assert meets == shapely.intersects(first, second), case
        assert holds == shapely.contains(first, second), case
        assert same == shapely.equals(first, second), case
        assert same_number(apart, shapely.distance(first, second)), case


def test_a_filter_on_a_geometry_predicate_keeps_shapelys_rows(world):
    model, shape, site = world
    got = rows(
        model.where(st_contains(shape.wkt, st_point(site.x, site.y))).select(shape.id, site.id)
    )
    want = containing_pairs()
    assert want and got == want


def test_points_built_from_properties_compose_with_every_function(world):
    model, _, site = world
    where = st_point(site.x, site.y)
    answers = rows(
        model.select(
            site.id,
            st_x(where).alias("x"),
            st_y(where).alias("y"),
            st_equals(where, st_point(site.y, site.x)).alias("diagonal"),
            st_area(st_buffer(where, 2)).alias("disc"),
            st_astext(where).alias("wkt"),
            where.alias("wkb"),
        )
    )
    disc = shapely.area(shapely.buffer(shapely.Point(0, 0), 2))
    for j, x, y, diagonal, area, wkt, wkb in answers:
        # a geometry answers as its WKB, which a DataFrame holds as a bytearray
        assert shapely.from_wkb(bytes(wkb)).equals(shapely.Point(SITES[j]))
        assert (x, y) == SITES[j]
        assert diagonal == (SITES[j][0] == SITES[j][1])
        assert same_number(area, disc, rel=1e-7)
        assert shapely.equals_exact(shapely.from_wkt(wkt), shapely.Point(SITES[j]))


# ---- rules and requirements ---------------------------------------------------------


def test_a_rule_relates_each_site_to_the_shapes_that_contain_it(world):
    model, shape, site = world
    site.within = model.Relationship(f"{site} lies within {shape:region}")
    model.where(st_contains(shape.wkt, st_point(site.x, site.y))).define(site.within(shape))
    got = rows(model.select(site.id, site.within.id))
    want = sorted((j, i) for i, j in containing_pairs())
    assert got == want


def test_a_rule_sets_a_measured_value(world):
    model, shape, _ = world
    shape.reach = model.Property(f"{shape} has {Float:reach}")
    model.where(st_area(shape.wkt) > 1).define(shape.reach(st_area(st_buffer(shape.wkt, 1))))
    got = {
        i: reach for i, reach in rows(model.where(shape.reach > 0).select(shape.id, shape.reach))
    }
    shapes = geometries(SHAPES)
    want = {i: shapely.area(shapely.buffer(g, 1)) for i, g in shapes.items() if shapely.area(g) > 1}
    assert got.keys() == want.keys()
    assert all(same_number(got[i], want[i], rel=1e-7) for i in want)


def test_requirements_over_geometry_hold_or_are_violated_as_shapely_says(world):
    model, shape, _ = world
    # a buffer holds its geometry, so it is never smaller
    model.require(st_area(st_buffer(shape.wkt, 1)) >= st_area(shape.wkt), name="buffer_grows")
    assert rows(model.select(shape.id))
    # an empty geometry's buffer is empty: the fixture has three
    assert sum(shapely.from_wkt(w).is_empty for w in SHAPES) == 3
    model.require(st_area(st_buffer(shape.wkt, 1)) > 3, name="every_shape_has_room")
    with pytest.raises(ValueError, match="every_shape_has_room"):
        model.check_requirements()


def test_a_refusal_while_a_query_runs_names_the_function(world):
    model, shape, _ = world
    # whichever non-point the engine meets first
    with pytest.raises(duckdb.Error, match=r"drev: st_x: takes a point, got a (Multi|Line|Poly)"):
        model.select(shape.id, st_x(shape.wkt)).to_df()
    # the model still answers
    assert len(rows(model.select(shape.id))) == len(SHAPES)


# ---- the engine's SQL functions ----------------------------------------------------


@pytest.fixture
def con(engine):
    return engine


def one(con, sql: str, *params):
    return con.execute(sql, list(params)).fetchone()[0]


def wkb_header(kind: int, count: int | None = None, order: str = "<") -> bytes:
    head = struct.pack(f"{order}BI", 1 if order == "<" else 0, kind)
    return head if count is None else head + struct.pack(f"{order}I", count)


def answer(con, node):
    """The value of one DSL node, compiled by the engine as a one-column query."""
    frame = "[11,,,][12,,,][13,,,][15,,,]"
    text = f"[9,,,[10,,,[7,v,,{serialize_node(node)}]]{frame}]"
    return one(con, one(con, "SELECT drev_compile_ast(?)", text))


def test_the_builders_edge_cases_answer_in_the_engine(con):
    square, inner = "POLYGON((0 0, 4 0, 4 4, 0 4, 0 0))", st_point(1, 1)
    assert answer(con, st_astext(st_point(1.5, -2))) == "POINT (1.5 -2)"
    # the containing geometry comes first
    assert answer(con, st_contains(square, inner)) is True
    assert answer(con, st_contains(inner, square)) is False
    assert answer(con, st_area(st_buffer(square, 0))) == 16.0
    assert answer(con, st_astext(st_buffer(inner, 0))) == "POLYGON EMPTY"
    assert answer(con, st_buffer(square, None)) is None
    by_keyword = st_area(st_buffer(distance=1, geom_expr=inner))
    assert answer(con, by_keyword) == answer(con, st_area(st_buffer(inner, 1)))


def test_each_encoding_of_a_geometry_gives_the_same_answers(con):
    for wkt in SHAPES:
        geometry = shapely.from_wkt(wkt)
        wkb = shapely.to_wkb(geometry)
        areas = {
            one(con, "SELECT drev_st_area(?)", wkt),
            one(con, "SELECT drev_st_area(?::BLOB)", wkb),
            one(con, "SELECT drev_st_area(?::GEOMETRY)", wkt),
            # big-endian WKB
            one(con, "SELECT drev_st_area(?::BLOB)", shapely.to_wkb(geometry, byte_order=0)),
        }
        assert len(areas) == 1 and same_number(areas.pop(), geometry.area), wkt


def test_answers_are_duckdbs_geometry_type_and_read_back_by_shapely(con):
    assert one(con, "SELECT typeof(drev_st_buffer(drev_st_point(1, 2), 1))") == "GEOMETRY"
    point = one(con, "SELECT drev_st_point(1.5, -2)")
    assert shapely.from_wkb(point).equals(shapely.Point(1.5, -2))
    # DuckDB's own functions read them too
    assert one(con, "SELECT st_astext(drev_st_centroid('LINESTRING(0 0, 4 0)'))") == "POINT (2 0)"


def test_wkt_keeps_every_number_whole(con):
    for x, y in [(0.1, 1e-20), (1e300, -2.5e-300), (123456789.123456789, 1 / 3)]:
        text = one(con, "SELECT drev_st_astext(drev_st_point(?, ?))", x, y)
        assert shapely.get_coordinates(shapely.from_wkt(text)).tolist() == [[x, y]], text
    assert one(con, "SELECT drev_st_astext('POINT Z (1 2 3)')") == "POINT Z (1 2 3)"
    # M values come only from WKB (GEOS 3.11 reads a text's M as Z), and are written back
    assert (
        one(con, "SELECT drev_st_astext(?::GEOMETRY)", "POINT ZM (1 2 3 4)") == "POINT ZM (1 2 3 4)"
    )
    assert one(con, "SELECT drev_st_astext(?::GEOMETRY)", "LINESTRING M (0 0 1, 1 1 2)") == (
        "LINESTRING M (0 0 1, 1 1 2)"
    )
    assert one(con, "SELECT drev_st_astext('MULTIPOINT(1 1, 2 2)')") == "MULTIPOINT ((1 1), (2 2))"


FUNCTIONS = {
    "drev_st_point": ("1", "2"),
    "drev_st_x": ("'POINT(1 2)'",),
    "drev_st_y": ("'POINT(1 2)'",),
    "drev_st_distance": ("'POINT(1 2)'", "'POINT(1 3)'"),
    "drev_st_area": ("'POINT(1 2)'",),
    "drev_st_intersects": ("'POINT(1 2)'", "'POINT(1 2)'"),
    "drev_st_contains": ("'POINT(1 2)'", "'POINT(1 2)'"),
    "drev_st_equals": ("'POINT(1 2)'", "'POINT(1 2)'"),
    "drev_st_centroid": ("'POINT(1 2)'",),
    "drev_st_boundary": ("'POINT(1 2)'",),
    "drev_st_buffer": ("'POINT(1 2)'", "1"),
    "drev_st_astext": ("'POINT(1 2)'",),
    "drev_st_asgeojson": ("'POINT(1 2)'",),
}


@pytest.mark.parametrize(
    ("function", "position"),
    [(f, p) for f, args in FUNCTIONS.items() for p in range(len(args))],
)
def test_null_in_any_argument_gives_null(con, function, position):
    args = list(FUNCTIONS[function])
    assert one(con, f"SELECT {function}({', '.join(args)})") is not None
    args[position] = "NULL"
    assert one(con, f"SELECT {function}({', '.join(args)})") is None
    # and a NULL among other rows stays in its row
    args[position] = "v"
    column = "'POINT(1 2)'" if FUNCTIONS[function][position].startswith("'") else "1"
    got = con.execute(
        f"SELECT {function}({', '.join(args)}) IS NULL FROM (VALUES ({column}), (NULL)) t(v)"
    ).fetchall()
    assert got == [(False,), (True,)]


def test_empty_geometries_answer_as_shapely_does(con):
    for wkt in ["POINT EMPTY", "POLYGON EMPTY", "LINESTRING EMPTY", "GEOMETRYCOLLECTION EMPTY"]:
        empty = shapely.from_wkt(wkt)
        assert one(con, "SELECT drev_st_area(?)", wkt) == 0.0
        assert one(con, "SELECT drev_st_distance(?, 'POINT(0 0)')", wkt) is None
        assert one(con, "SELECT drev_st_intersects(?, 'POINT(0 0)')", wkt) is False
        assert one(con, "SELECT drev_st_contains('POLYGON((0 0, 1 0, 1 1, 0 0))', ?)", wkt) is False
        centroid = one(con, "SELECT drev_st_astext(drev_st_centroid(?))", wkt)
        assert shapely.from_wkt(centroid).is_empty and shapely.centroid(empty).is_empty
        assert one(con, "SELECT drev_st_astext(drev_st_buffer(?, 1))", wkt) == "POLYGON EMPTY"
        assert one(con, "SELECT drev_st_astext(?)", wkt) == wkt
    assert one(con, "SELECT drev_st_x('POINT EMPTY')") is None


FORGED_LINE = wkb_header(2, 2**31) + struct.pack("<dd", 0, 0)
DEEP_COLLECTION = b"".join(wkb_header(7, 1) for _ in range(40)) + wkb_header(1) + bytes(16)

# (SQL call, argument, message)
REFUSALS = [
    ("drev_st_area(?)", "POLYGON((0 0, 1 1", r"drev: st_area: argument 1 is not well-formed WKT"),
    (
        "drev_st_area(?)",
        "POLYGON((0 0, 1 0, 1 1))",
        r"drev: st_area: argument 1 is not well-formed WKT",
    ),
    ("drev_st_area(?)", "POINT(1 2)\x00junk", r"drev: st_area: .* holds a NUL character"),
    ("drev_st_area(?)", "POINT(inf 2)", r"drev: st_area: .* not a finite number"),
    ("drev_st_astext(?)", "POINT M (1 2 3)", r"drev: st_astext: .* is WKT with M values"),
    ("drev_st_area(?)", "LINESTRINGZM (0 0 1 2, 1 1 2 3)", r"WKT with M values"),
    ("drev_st_area(?)", "GEOMETRYCOLLECTION(" * 60 + "POINT(1 2)" + ")" * 60, r"nests more than"),
    ("drev_st_x(?)", "POLYGON((0 0, 1 0, 1 1, 0 0))", r"drev: st_x: takes a point, got a Polygon"),
    ("drev_st_y(?)", "LINESTRING(0 0, 1 1)", r"drev: st_y: takes a point, got a LineString"),
    ("drev_st_x(?::BLOB)", b"\x01\x01", r"drev: st_x: argument 1 is not well-formed WKB: it ends"),
    ("drev_st_area(?::BLOB)", FORGED_LINE, r"drev: st_area: .* claims 2147483648 items"),
    ("drev_st_area(?::BLOB)", DEEP_COLLECTION, r"drev: st_area: .* nests collections more than"),
    ("drev_st_area(?::BLOB)", wkb_header(1) + bytes(17), r"1 bytes after the end"),
    ("drev_st_area(?::BLOB)", wkb_header(17, 0), r"none of point, line string"),
    ("drev_st_area(?::BLOB)", b"\x07" + bytes(20), r"byte-order mark of 7"),
    (
        "drev_st_area(?::BLOB)",
        wkb_header(1) + struct.pack("<dd", math.inf, 0),
        r"not a finite number",
    ),
    (
        "drev_st_distance('POINT(0 0)', ?::BLOB)",
        b"\x01\x01",
        r"drev: st_distance: argument 2 is not well-formed WKB",
    ),
    ("drev_st_buffer('POINT(0 0)', ?)", -1.0, r"drev: st_buffer: the distance must be .* got -1"),
    ("drev_st_buffer('POINT(0 0)', ?)", math.inf, r"drev: st_buffer: .* got inf"),
    ("drev_st_buffer('POINT(0 0)', ?)", math.nan, r"drev: st_buffer: .* got nan"),
    ("drev_st_point(?, 0)", math.inf, r"drev: st_point: the coordinates must be finite"),
    (
        "drev_st_boundary(?)",
        "GEOMETRYCOLLECTION(POINT(0 1))",
        r"drev: st_boundary: a geometry collection has no boundary",
    ),
    (
        "drev_st_buffer(?, 1e308)",
        "LINESTRING(0 0, 1e308 1e308)",
        r"drev: st_buffer: its result .* too large for a double",
    ),
    (
        "drev_st_distance('POINT(-1e308 0)', ?)",
        "POINT(1e308 0)",
        r"drev: st_distance: the distance is too large for a double",
    ),
    ("drev_st_area(?)", "POLYGON((0 0, 1e200 0, 1e200 1e200, 0 0))", r"area is too large"),
    ("drev_st_area(?)", 42, r"drev: st_area takes a geometry as argument 1 .* got an integer"),
    ("drev_st_contains('POINT(0 0)', ?)", [1], r"drev: st_contains takes a geometry as argument 2"),
]


# Powers of two, by which scaling is exact: the answers over scaled shapes are the unit
# answers scaled, however far the coordinates lie from 1 (their squares overflow from about
# 1e154 and vanish below about 1e-154).
FAR_SCALES = [2.0**520, 2.0**1000, 2.0**-520, 2.0**-900]


def scaled(geometry: shapely.Geometry, factor: float) -> bytes:
    return shapely.to_wkb(shapely.transform(geometry, lambda xy: xy * factor))


def at_unit(con, sql: str, unit, factor: float, power: int, *params) -> bool:
    """Whether the answer at `factor`, brought back to scale 1, is the unit answer `unit`;
    refused exactly where no double holds the answer."""
    fits = float(unit)
    for _ in range(power):
        fits *= factor  # a float product overflows to inf, where a power raises
    try:
        got = one(con, sql, *params)
    except duckdb.Error as error:
        return "too large for a double" in str(error) and math.isinf(fits)
    if math.isinf(fits):
        return False  # an answer no double holds
    if abs(fits) < sys.float_info.min:
        return abs(got - fits) < 1e-320  # below the normal doubles, as near as they come
    for _ in range(power):
        got /= factor  # exact: the factor is a power of two
    return same_number(got, unit, rel=1e-7)


@pytest.mark.parametrize("factor", FAR_SCALES, ids=lambda f: f"2^{math.frexp(f)[1] - 1}")
def test_answers_far_from_one_are_the_unit_answers_scaled(con, factor):
    shapes = [g for g in geometries(SHAPES).values() if not g.is_empty]
    for i, a in enumerate(shapes):
        wa = scaled(a, factor)
        area = "SELECT drev_st_area(?::GEOMETRY)"
        assert at_unit(con, area, shapely.area(a), factor, 2, wa), a
        buffered = "SELECT drev_st_area(drev_st_buffer(?::GEOMETRY, ?))"
        unit = shapely.area(shapely.buffer(a, 0.5))
        assert at_unit(con, buffered, unit, factor, 2, wa, factor / 2), a
        got = one(con, "SELECT drev_st_astext(drev_st_centroid(?::GEOMETRY))", wa)
        back = shapely.transform(shapely.from_wkt(got), lambda xy: xy / factor)
        assert same_geometry(back, shapely.centroid(a)), a
        for b in shapes[i : i + 4]:
            wb = scaled(b, factor)
            distance = "SELECT drev_st_distance(?::GEOMETRY, ?::GEOMETRY)"
            assert at_unit(con, distance, shapely.distance(a, b), factor, 1, wa, wb), (a, b)
            for name in ("intersects", "contains", "equals"):
                truth = one(con, f"SELECT drev_st_{name}(?::GEOMETRY, ?::GEOMETRY)", wa, wb)
                assert truth == getattr(shapely, name)(a, b), (name, a, b)


def test_a_distance_past_1e154_is_finite(con):
    got = one(con, "SELECT drev_st_distance('POINT(0 0)', 'POINT(1e154 1e154)')")
    assert got == pytest.approx(math.sqrt(2) * 1e154, rel=1e-15)
    got = one(con, "SELECT drev_st_distance('POINT(0 0)', 'POINT(3e-200 4e-200)')")
    assert got == pytest.approx(5e-200, rel=1e-15)


@pytest.mark.parametrize(("call", "argument", "message"), REFUSALS)
def test_bad_input_is_refused_naming_the_function(con, call, argument, message):
    with pytest.raises(duckdb.Error, match=message):
        con.execute(f"SELECT {call}", [argument]).fetchall()


def test_mutated_input_is_answered_or_refused_never_crashes(con):
    """Bytes and text of valid geometries, cut, flipped and spliced at random."""
    rng = random.Random(SEED)
    seeds = [shapely.from_wkt(w) for w in SHAPES if "EMPTY" not in w]
    cases = []
    for _ in range(1500):
        geometry = rng.choice(seeds)
        wkb, wkt = bytearray(shapely.to_wkb(geometry)), shapely.to_wkt(geometry)
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(len(wkb))
            wkb[at] = rng.randrange(256)
        cut = rng.randrange(len(wkb) + 1)
        cases.append(("drev_st_astext(?::BLOB)", bytes(wkb[: cut if rng.random() < 0.3 else None])))
        at = rng.randrange(len(wkt))
        cases.append(("drev_st_area(?)", wkt[:at] + rng.choice("(),. -1eE") + wkt[at + 1 :]))
    answered = 0
    for call, argument in cases:
        try:
            con.execute(f"SELECT {call}", [argument]).fetchall()
            answered += 1
        except duckdb.Error as error:
            assert "drev: st_" in str(error), (call, argument, error)
    assert 0 < answered < len(cases)


def test_many_threads_each_use_their_own_context(con):
    con.execute("SET threads = 8")
    count = 100_000
    got = one(
        con,
        "SELECT sum(drev_st_area(drev_st_buffer(drev_st_point(i % 100, i // 100), 1))) "
        f"FROM range({count}) t(i)",
    )
    disc = shapely.area(shapely.buffer(shapely.Point(0, 0), 1))
    assert math.isclose(got, count * disc, rel_tol=1e-9)
    # a constant argument beside a column, over many chunks
    inside = one(
        con,
        "SELECT count(*) FILTER (drev_st_contains(drev_st_buffer(drev_st_point(i % 100, 0), 1.5), "
        f"'POINT(50 0)')) FROM range({count}) t(i)",
    )
    assert inside == count // 100 * 3
