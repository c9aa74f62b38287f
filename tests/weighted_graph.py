"""A weighted graph of Node and Edge concepts, shared by the rule tests that fold over edges."""

from __future__ import annotations

from typing import Any

from korvo_duckdb.types import Float, Integer


def declare_weighted_graph(model: Any, nodes: int, edges: list) -> tuple:
    """Node(id) 1..`nodes` and Edge(id) with src, dst and weight w, one per (src, dst, w) of `edges`."""
    N = model.Concept("Node", identify_by={"id": Integer})
    E = model.Concept("Edge", identify_by={"id": Integer})
    E.src = model.Property(f"{E} starts at {N:src}")
    E.dst = model.Property(f"{E} ends at {N:dst}")
    E.w = model.Property(f"{E} weighs {Float:w}")
    model.define(*(N.new(id=i) for i in range(1, nodes + 1)))
    model.define(
        *(
            E.new(id=i, src=N.lookup(id=s), dst=N.lookup(id=d), w=w)
            for i, (s, d, w) in enumerate(edges, 1)
        )
    )
    return N, E
