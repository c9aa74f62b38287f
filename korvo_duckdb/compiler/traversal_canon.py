"""Traversal variables that are unique within a query and stable across rebuilds.

A path walk (`PathTraversal`) and a regular-path result (`RpqPathResult`) each
carry a variable that names their stub concept, their alias and the common
table expression the engine builds for them. `canonicalize_traversal_vars`
keeps the name of every traversal that no earlier traversal of the query
holds, and gives each other traversal the lowest free name of its kind
(prefix, "_q" and an index), in the order the plan-cache walk meets them. Equal
queries then serialise to equal text and share a plan, and no two walks of
one query share a name.

The renaming is for good, unlike the alias renaming of the plan-cache key: the
name has to reach the compiled SQL. Afterwards the model's generator of
provisional names restarts at 0, so the next build reuses the same names and
stub concepts rather than declaring new ones (every new concept would empty
the plan cache).

    >>> canonicalize_traversal_vars(query)  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.compiler.alias_canon import _walk

__all__ = ["canonicalize_traversal_vars"]


def canonicalize_traversal_vars(query: Any) -> None:
    """Give every traversal of `query` a name unique in the query, in place."""
    traversals: list = []
    _walk(query, set(), [], [], traversals)
    if not traversals:
        return
    taken: set[str] = set()
    pending = []
    for traversal in traversals:
        name = traversal.__dict__.get("_var_name")
        if isinstance(name, str) and name not in taken:
            taken.add(name)
        else:
            pending.append(traversal)
    for traversal in pending:
        prefix = type(traversal)._var_prefix
        index = 0
        while True:
            candidate = f"{prefix}_q{index}"
            index += 1
            if candidate in taken:
                continue
            traversal._rebind_traversal_var(candidate)
            if traversal.__dict__.get("_var_name") == candidate:
                taken.add(candidate)
                break
    model = traversals[0].__dict__.get("model")
    if model is not None:
        model.__dict__["_traversal_var_gen"] = {}
