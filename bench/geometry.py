"""The engine's geometry functions against shapely on the same geometries.

Random star-shaped polygons (8 to 24 vertices) are stored in a DuckDB table as
GEOMETRY (WKB) and as WKT text, and given to shapely as an array of the same WKB
(or WKT): a stored geometry is read on every question on both sides. Each
workload is timed on the engine (one SQL statement over the table, with one
DuckDB thread and with the machine's threads) and on shapely's vectorised
functions (one thread), median of five alternated runs after a warm-up; the
ratios are engine / shapely. The engine's work per row is the WKB check, GEOS's
read and the function; shapely's the read and the function.

1. area of every polygon;
2. the X of every centroid;
3. which polygons contain a fixed point;
4. the area of every buffer (distance 0.5), on a tenth of the rows;
5. area read from WKT text rather than WKB (parsing included on both sides).

Run: .venv/bin/python bench/geometry.py [--rows N]
"""

from __future__ import annotations

import argparse
import math
import os
import random
import statistics
import time
from collections.abc import Callable

import duckdb
import numpy as np
import shapely

from korvo_duckdb.model_connection import find_drev_extension, load_sql

REPEAT = 5


def stars(count: int, seed: int = 71) -> list[str]:
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        cx, cy = rng.uniform(-100, 100), rng.uniform(-100, 100)
        angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(rng.randint(8, 24)))
        ring = [
            (cx + r * math.cos(a), cy + r * math.sin(a))
            for a in angles
            for r in [rng.uniform(1, 5)]
        ]
        ring.append(ring[0])
        out.append("POLYGON((" + ", ".join(f"{x:.6f} {y:.6f}" for x, y in ring) + "))")
    return out


def timed(run: Callable[[], object]) -> float:
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200_000)
    rows = parser.parse_args().rows
    wkts = stars(rows)
    wkbs = shapely.to_wkb(shapely.from_wkt(np.array(wkts, dtype=object)))
    buffered_rows = rows // 10
    point = shapely.Point(0, 0)

    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
    con.execute(load_sql(find_drev_extension()))
    con.execute("CREATE TABLE shapes (id INTEGER, wkt VARCHAR)")
    con.executemany("INSERT INTO shapes VALUES (?, ?)", list(enumerate(wkts)))
    con.execute("ALTER TABLE shapes ADD COLUMN g GEOMETRY")
    con.execute("UPDATE shapes SET g = wkt::GEOMETRY")

    def engine(sql: str) -> Callable[[], object]:
        return lambda: con.execute(sql).fetchall()

    workloads = {
        "area": (
            engine("SELECT sum(drev_st_area(g)) FROM shapes"),
            lambda: shapely.area(shapely.from_wkb(wkbs)).sum(),
        ),
        "centroid x": (
            engine("SELECT sum(drev_st_x(drev_st_centroid(g))) FROM shapes"),
            lambda: shapely.get_x(shapely.centroid(shapely.from_wkb(wkbs))).sum(),
        ),
        "contains a point": (
            engine("SELECT count(*) FILTER (drev_st_contains(g, drev_st_point(0, 0))) FROM shapes"),
            lambda: shapely.contains(shapely.from_wkb(wkbs), point).sum(),
        ),
        "buffer area": (
            engine(
                "SELECT sum(drev_st_area(drev_st_buffer(g, 0.5))) FROM shapes "
                f"WHERE id < {buffered_rows}"
            ),
            lambda: shapely.area(shapely.buffer(shapely.from_wkb(wkbs[:buffered_rows]), 0.5)).sum(),
        ),
        "area from WKT": (
            engine("SELECT sum(drev_st_area(wkt)) FROM shapes"),
            lambda: shapely.area(shapely.from_wkt(np.array(wkts, dtype=object))).sum(),
        ),
    }
    threads = os.cpu_count() or 1
    print(f"{rows:,} polygons; shapely {shapely.__version__} (GEOS {shapely.geos_version_string})")
    print(
        f"{'workload':18} {'shapely':>9} {'1 thread':>9} {'ratio':>6} {threads:>3} threads {'ratio':>6}"
    )
    for name, (ours, theirs) in workloads.items():
        samples: dict[str, list[float]] = {"peer": [], "one": [], "all": []}
        for setting in ("one", "all"):  # warm-up
            con.execute(f"SET threads = {1 if setting == 'one' else threads}")
            ours()
        theirs()
        for _ in range(REPEAT):
            samples["peer"].append(timed(theirs))
            for setting in ("one", "all"):
                con.execute(f"SET threads = {1 if setting == 'one' else threads}")
                samples[setting].append(timed(ours))
        peer, one, every = (statistics.median(samples[k]) for k in ("peer", "one", "all"))
        print(
            f"{name:18} {peer:8.3f}s {one:8.3f}s {one / peer:6.2f} {every:8.3f}s     "
            f"{every / peer:6.2f}"
        )


if __name__ == "__main__":
    main()
