"""Reading the engine's catalog back, and queries the engine compiles over it."""

from __future__ import annotations

import json
from typing import Any


def engine_catalog(con: Any) -> dict:
    """The engine's catalog of `con`'s database, with its entries as sets of tuples.

    concepts: (name, table, keys, parents, synthetic); properties: (concept,
    name, column); relationships: (source, name, target, mapping); views and
    constraints: name to SQL; counts: the entries listed by number only.
    """
    data = json.loads(con.execute("SELECT drev_catalog_json()").fetchall()[0][0])
    return {
        "concepts": {
            (c["name"], c["table"], ",".join(c["keys"]), ",".join(c["parents"]), c["synthetic"])
            for c in data["concepts"]
        },
        "properties": {(p["concept"], p["name"], p["column"]) for p in data["properties"]},
        "relationships": {
            (r["source"], r["name"], r["target"], r["mapping"]) for r in data["relationships"]
        },
        "views": data["views"],
        "constraints": data["constraints"],
        "counts": data["counts"],
    }


def concept_names(con: Any) -> set:
    return {entry[0] for entry in engine_catalog(con)["concepts"]}


def query_over(concept: str, column: str = "id") -> str:
    """The AST of ``SELECT x.<column> FROM <concept> x``, compiled through the catalog."""
    return f"[9,,,[10,,,[1,{column},x]][11,,,][12,,,][13,,,[0,x,{concept}]][15,,,]]"


def rows_through_engine(con: Any, concept: str, column: str = "id") -> list:
    """The sorted values of `column` of every `concept` entity, as the engine answers."""
    found = con.execute(f'SELECT * FROM "drev_query_{query_over(concept, column)}"').fetchall()
    return sorted(row[0] for row in found)
