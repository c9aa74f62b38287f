"""A query's pairs read as whole arrays, through the graph the engine keeps.

A query selecting two key columns (a graph's edges, a relationship's pairs)
is compiled by the engine into one statement whose answer is a single row of
three arrays: the distinct keys in the order of their values, and each pair's
source and target as positions among them, the pairs ordered by source, then
target. The statement computes a key of the rows it would read, in the
caller's own snapshot; while the engine holds the list built under that key,
no row is read again. Nothing of the rows travels as Python tuples.

    >>> keys, sources, targets = read_pairs(query, "BIGINT")  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

import numpy as np

from korvo_duckdb.compiler.ast_clone import clone_query
from korvo_duckdb.compiler.ast_serializer_query import serialize_query
from korvo_duckdb.compiler.catalog_sync import sync_catalog_to_cpp
from korvo_duckdb.compiler.main import FAST_ROAD, model_of
from korvo_duckdb.compiler.nesting import with_room
from korvo_duckdb.sql_text import first_row

__all__ = ["PAIR_KEY_TYPES", "edge_read_sql", "read_pairs"]

# What both ends of every pair are cast to: the engine interns one or the other.
PAIR_KEY_TYPES = ("BIGINT", "VARCHAR")

_COMPILE_EDGE_READ_SQL = "SELECT drev_compile_edge_read(?, ?)"


def edge_read_sql(query: Any, key_type: str) -> str:
    """The engine's statement answering `query`'s pairs as arrays (see the module)."""
    if key_type not in PAIR_KEY_TYPES:
        raise ValueError(
            f"edge_read_sql: key_type must be one of {PAIR_KEY_TYPES}, not {key_type!r}"
        )
    return with_room(query, _edge_read_sql, query, key_type)


def _edge_read_sql(query: Any, key_type: str) -> str:
    clone = clone_query(query)
    for compile_pass in FAST_ROAD.passes:
        compile_pass(clone)
    model = model_of(clone)
    sync_catalog_to_cpp(model)
    row = first_row(model.con.execute(_COMPILE_EDGE_READ_SQL, [serialize_query(clone), key_type]))
    return row[0]


def read_pairs(query: Any, key_type: str) -> tuple[list, np.ndarray, np.ndarray]:
    """(keys, sources, targets) of the pairs `query` selects, its two columns cast to `key_type`.

    `keys` is a list of the distinct ends (Python ints or strings), `sources`
    and `targets` int32 arrays of positions in it, one entry per pair.
    """
    sql = edge_read_sql(query, key_type)
    answer = model_of(query).con.execute(sql).fetchnumpy()
    keys, sources, targets = (answer[name][0] for name in ("keys", "sources", "targets"))
    return (
        list(keys.tolist()),
        np.asarray(sources, dtype=np.int64),
        np.asarray(targets, dtype=np.int64),
    )
