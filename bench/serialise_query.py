"""Cloning and serialising a query: microseconds per query, against copy.deepcopy.

Builds a ten-variable join query (relationship calls between ten people, a
filter on each, grouped aggregates and a ranking window), then 1,000 times
clones it with `clone_query` and writes its AST text, and, as the baseline,
copies the same tree with `copy.deepcopy` (model objects shared, as the clone
shares them). The four are timed in turn, slice by slice, so a busy machine
slows them alike. Serialisation is checked to be byte-deterministic on the way.

Run: .venv/bin/python bench/serialise_query.py
"""

from __future__ import annotations

import copy
import statistics
import time
from typing import Any

from korvo_duckdb import Integer, Model, String
from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.ast_clone import clone_query
from korvo_duckdb.compiler.ast_serializer_query import serialize_query
from korvo_duckdb.std.aggregates import RankExpression, SortKey

ROUNDS = 1000
VARIABLES = 10


def build_query(model: Any) -> Any:
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    person.knows = model.Relationship(f"{person} knows {person}")
    people = [person.ref(f"p{i}") for i in range(VARIABLES)]
    filters: list = []
    for i, (a, b) in enumerate(zip(people, people[1:], strict=False)):
        filters.append(person.knows(a, b))
        filters.append((a.age > i) & (a.name != f"name {i}"))
    query = model.where(*filters)
    total = AggregateExpression("SUM", people[-1].age).per(people[0])
    count = AggregateExpression("COUNT", people[5]).per(people[0]).where(people[5].age < 90)
    rank = RankExpression((SortKey(people[0].age, "DESC"),), "dense_rank").per(people[1])
    return query.select(people[0].name, total.alias("total"), count.alias("n"), rank.alias("r"))


def shared_model_objects(model: Any) -> dict:
    """A deepcopy memo that shares what the clone shares: the model and its members."""
    memo: dict = {id(model): model}
    for concept in model._concepts.values():
        memo[id(concept)] = concept
        for member in concept.properties.values():
            memo[id(member)] = member
    return memo


def timed(fns: dict[str, Any], slices: int = 25) -> dict[str, float]:
    """Microseconds per call of each function: ROUNDS calls each, cut into
    `slices` slices run in turn, the median slice taken, so that a machine
    whose load moves slows every function alike."""
    per_slice = ROUNDS // slices
    times: dict[str, list] = {name: [] for name in fns}
    for _ in range(slices):
        for name, fn in fns.items():
            start = time.perf_counter()
            for _ in range(per_slice):
                fn()
            times[name].append((time.perf_counter() - start) / per_slice * 1e6)
    return {name: statistics.median(values) for name, values in times.items()}


def main() -> None:
    model = Model("bench")
    query = build_query(model)
    text = serialize_query(clone_query(query))
    assert serialize_query(clone_query(query)) == text, "serialisation is not deterministic"

    figures = timed(
        {
            "clone": lambda: clone_query(query),
            "serialise": lambda: serialize_query(query),
            "both": lambda: serialize_query(clone_query(query)),
            "deepcopy": lambda: copy.deepcopy(query, shared_model_objects(model)),
        }
    )
    clone_us, serialise_us = figures["clone"], figures["serialise"]
    both_us, deepcopy_us = figures["both"], figures["deepcopy"]

    print(f"query of {VARIABLES} variables, {len(query.filters)} filters, {len(text)} bytes of AST")
    print(f"clone_query            {clone_us:8.1f} us   {clone_us / deepcopy_us:5.2f}x deepcopy")
    print(f"serialize_query        {serialise_us:8.1f} us")
    print(f"clone + serialise      {both_us:8.1f} us   {both_us / deepcopy_us:5.2f}x deepcopy")
    print(f"copy.deepcopy baseline {deepcopy_us:8.1f} us")


if __name__ == "__main__":
    main()
