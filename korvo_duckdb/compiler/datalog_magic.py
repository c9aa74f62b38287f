"""Goal-directed rewriting of rules for the constants a query binds.

When a query pins a concept's ``id`` to literals (``a.id == 17``), a component
of rules writing that concept's properties only needs the entities from which
values can reach the pinned ones. For each such property `apply_magic_sets`
builds a magic table of relevant identities (seeded with the constants, grown
to a fixpoint along the walks `datalog_magic_edges.plan_growth` proved
necessary), stands a magic concept on it, and appends to every rule writing
the property a join filter ``magic.id == head.id``. `cleanup_magic_sets`
takes all of it away after the evaluation.

A restriction that could change an answer is never made: `plan_growth`
refuses it and the component evaluates whole. Growth that fails or does not
settle within `MAX_GROWTH_ITERATIONS` undoes everything this call made and
warns; the component then evaluates whole too.

    >>> state = apply_magic_sets(model, {Node.reach}, rules, {"Node": {17}}, query)  # doctest: +SKIP
    >>> cleanup_magic_sets(model, *state)  # doctest: +SKIP
"""

from __future__ import annotations

import contextlib
import re
import warnings
from typing import Any

from korvo_duckdb import column_cache
from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler.datalog_catalog_sync import RESTRICTION_SHAPE_ATTR
from korvo_duckdb.compiler.datalog_helpers import get_dest_table
from korvo_duckdb.compiler.datalog_magic_edges import (
    BACKWARD,
    _consequence_head,
    _consequence_prop,
    plan_growth,
)
from korvo_duckdb.expression import Expression
from korvo_duckdb.sql_text import first_row, quote_identifier
from korvo_duckdb.types import String

_PLAIN_SQL_TYPE = re.compile(r"[A-Z]+(\(\d+,\d+\))?")

__all__ = [
    "KEPT_SETS_ATTR",
    "MAX_GROWTH_ITERATIONS",
    "BoundConstants",
    "apply_magic_sets",
    "cleanup_magic_sets",
    "forget_kept_goal_sets",
    "is_goal_set_ddl",
    "planned_restrictions",
    "restriction_signature",
]

# The two table statements a goal-directed set's life takes, as written below.
# Its table holds ids alone and no key of the engine's runs over it, so
# neither can break a foreign key: the connection need not judge every key again.
_GOAL_SET_DDL_RE = re.compile(
    r'(?:CREATE OR REPLACE TABLE "magic_(?:[^"]|"")+_temp" AS SELECT DISTINCT v AS id FROM '
    r"\(SELECT TRY_CAST\(unnest\(\?::VARCHAR\[\]\) AS [A-Z]+(?:\(\d+,\d+\))?\) AS v\) "
    r'WHERE v IS NOT NULL|DROP TABLE IF EXISTS "magic_(?:[^"]|"")+_temp")'
)

# Where a model keeps the goal-directed sets left standing after a question:
# table name to (key type, seeds, the connection's table-shape generation).
KEPT_SETS_ATTR = "_kept_goal_sets"

# Growth ends at its fixpoint; this bound only stops a runaway (it is a
# restriction given up, never an incomplete one).
MAX_GROWTH_ITERATIONS = 10_000


class BoundConstants(dict):
    """Concept name to bound identity values, carrying the query that bound them.

    The query decides whether a restriction is safe: it must read restricted
    properties only at entities the magic set holds.
    """

    def __init__(self, constants: dict, query: Any = None) -> None:
        super().__init__(constants)
        self.query = query


class _GrowthFailed(Exception):
    """Growth could not reach its fixpoint: the restriction is given up."""


def apply_magic_sets(
    model: Any, scc_props: Any, scc_rules: Any, bound_constants: dict
) -> tuple[list, list, list]:
    """Restrict the component's rules to the entities the bound constants can observe.

    `bound_constants` carries its query as `BoundConstants`; a plain map has
    none, and nothing is restricted without one. Returns (magic tables, magic
    concept names, (rule, join filter) pairs) for `cleanup_magic_sets`; three
    empty lists when nothing is restricted. Any failure undoes what this call
    made before it propagates.
    """
    tables: list = []
    concepts: list = []
    filters: list = []
    try:
        for prop, c_name, growth in planned_restrictions(
            model, scc_props, scc_rules, bound_constants
        ):
            _restrict(
                model,
                prop,
                c_name,
                bound_constants[c_name],
                growth,
                scc_rules,
                tables,
                concepts,
                filters,
            )
    except _GrowthFailed as failure:
        cleanup_magic_sets(model, tables, concepts, filters)
        warnings.warn(
            f"drev: goal-directed evaluation was given up ({failure}); the rules are "
            "evaluated over every entity instead",
            RuntimeWarning,
            stacklevel=2,
        )
        return [], [], []
    except BaseException:
        with contextlib.suppress(Exception):
            cleanup_magic_sets(model, tables, concepts, filters)
        raise
    return tables, concepts, filters


def planned_restrictions(
    model: Any, scc_props: Any, scc_rules: Any, bound_constants: dict
) -> list[tuple[Any, str, Any]]:
    """(property, concept name, growth) of each restriction `apply_magic_sets` makes for
    the component, in the order it makes them; nothing runs SQL."""
    plans: dict[str, Any] = {}
    query = getattr(bound_constants, "query", None)
    planned = []
    for prop in sorted(scc_props, key=_sort_key):
        c_name = getattr(prop, "source_concept_name", None)
        if not c_name or c_name not in bound_constants:
            continue
        if c_name not in plans:
            plans[c_name] = plan_growth(model, scc_props, scc_rules, c_name, query)
        growth = plans[c_name]
        if growth is None or not _writers(prop, scc_rules):
            continue
        planned.append((prop, c_name, growth))
    return planned


def restriction_signature(
    model: Any, scc_props: Any, scc_rules: Any, bound_constants: dict
) -> tuple:
    """What the component's restriction for `bound_constants` and their query is made of:
    per restricted property its seeds and the walks its set grows along.

    Two questions whose signatures are equal derive the same rows: the seeds,
    the walks and the rules restricted decide them. Questions binding the same
    constants at other places (``reach(a, b)`` with ``a.id == 3``, then with
    ``b.id == 3``) walk differently, or cannot be restricted at all.
    """
    signature = []
    for prop, c_name, growth in planned_restrictions(model, scc_props, scc_rules, bound_constants):
        walks = tuple((id(rel), direction) for rel, direction in growth.walks)
        seeds = tuple(sorted({str(value) for value in bound_constants[c_name]}))
        signature.append((id(prop), seeds, walks, tuple(growth.equalities)))
    return tuple(signature)


def is_goal_set_ddl(statement: str) -> bool:
    """Whether `statement` is this module's making or dropping of a goal-directed set's table."""
    return _GOAL_SET_DDL_RE.fullmatch(statement) is not None


def _sort_key(prop: Any) -> tuple:
    return (str(getattr(prop, "source_concept_name", "") or ""), str(getattr(prop, "name", "")))


def _writers(prop: Any, rules: list) -> list:
    return [rule for rule in rules if any(_consequence_prop(c) is prop for c in rule.consequences)]


def _restrict(
    model: Any,
    prop: Any,
    c_name: str,
    values: Any,
    growth: Any,
    rules: list,
    tables: list,
    concepts: list,
    filters: list,
) -> None:
    """Build, seed and grow the property's magic table, then inject the join filters.

    Each object is recorded the moment it exists, so an undo finds it.
    """
    con = model.con
    magic_tbl = f"magic_{c_name}_{prop.name}_temp"
    quoted = quote_identifier(magic_tbl)
    key_type = _identity_type(model, c_name)
    sql_type = key_type.sql_type
    tables.append(magic_tbl)
    try:
        statements = _growth_statements(model, quoted, sql_type, growth)
    except Exception as error:
        raise _GrowthFailed(f"no growth statement for {magic_tbl}: {error}") from error
    seeds = sorted({str(v) for v in values})
    # A set that does not grow holds its seeds alone: the table a question
    # of the same constants made before still holds them, unless a table's
    # shape changed since (a DROP or CREATE through the model's connection).
    kept = model.__dict__.setdefault(KEPT_SETS_ATTR, {})
    signature = (sql_type, tuple(seeds), column_cache.generation(model))
    if statements or kept.get(magic_tbl) != signature:
        kept.pop(magic_tbl, None)
        # Seeds are cast as the head's key would be compared with them; one that
        # is no value of the key's type names no entity. Two constants with one
        # value (17 and "17") are one seed. Made with its rows in one statement
        # (a leftover of an earlier question is replaced); growth adds only ids
        # it lacks, so each id stays once.
        con.execute(
            f"CREATE OR REPLACE TABLE {quoted} AS SELECT DISTINCT v AS id FROM "
            f"(SELECT TRY_CAST(unnest(?::VARCHAR[]) AS {sql_type}) AS v) WHERE v IS NOT NULL",
            [seeds],
        )
    magic_concept_name = f"Magic_{c_name}_{prop.name}"
    if magic_concept_name in model._concepts:
        del model._concepts[magic_concept_name]
    concepts.append(magic_concept_name)
    # Declared for this evaluation alone: the driver registers it with the
    # restricted rules (`register_restriction`), not the whole model again.
    with compile_state_of(model).schema_flag_kept():
        magic_concept = model.Concept(
            magic_concept_name, table_name=magic_tbl, identify_by={"id": key_type}, sync=False
        )
    _grow(model, magic_tbl, statements)
    if not statements:
        kept[magic_tbl] = signature
    for rule in rules:
        head_var_ref = next(
            (_consequence_head(c) for c in rule.consequences if _consequence_prop(c) is prop),
            None,
        )
        if head_var_ref is None:
            continue
        magic_ref = magic_concept.ref(f"magic_ref_{id(rule)}")
        join_filter = Expression(magic_ref.id, "==", head_var_ref.id)
        join_filter.__dict__[RESTRICTION_SHAPE_ATTR] = (
            magic_concept_name,
            magic_tbl,
            sql_type,
            id(head_var_ref),
        )
        rule.query.filters.append(join_filter)
        filters.append((rule, join_filter))


def _growth_statements(model: Any, quoted: str, sql_type: str, growth: Any) -> list[str]:
    """One statement per walk: the ids one step from the set that it lacks yet.

    Identities are compared as values of the set's type; a missing value (an
    unset pointer), or one no value of that type, names no one.
    """
    walks = []
    for rel, direction in growth.walks:
        grow, test = (
            ("source_id", "target_id") if direction == BACKWARD else ("target_id", "source_id")
        )
        walks.append((get_dest_table(model, rel), grow, test))
    walks.extend(growth.equalities)
    statements = []
    for table, grow_col, filter_col in walks:
        grow = f"TRY_CAST({quote_identifier(grow_col)} AS {sql_type})"
        test = f"TRY_CAST({quote_identifier(filter_col)} AS {sql_type})"
        statements.append(
            f"INSERT INTO {quoted} (id) SELECT DISTINCT {grow} FROM "
            f"{quote_identifier(table)} WHERE {grow} IS NOT NULL AND {test} "
            f"IN (SELECT id FROM {quoted}) EXCEPT SELECT id FROM {quoted}"
        )
    return statements


def _identity_type(model: Any, c_name: str) -> Any:
    """The type of the concept's ``id``: the magic set holds values the head's key equals.

    A key of a type beyond the plain primitives (a concept, a type of an
    unusual spelling) is held as text, as SQL then compares it.
    """
    concept = model._concepts.get(c_name)
    key_type = concept.get_identity_scheme().get("id") if concept is not None else None
    sql_type = getattr(key_type, "sql_type", None)
    if isinstance(sql_type, str) and _PLAIN_SQL_TYPE.fullmatch(sql_type):
        return key_type
    return String


def _grow(model: Any, magic_tbl: str, statements: list[str]) -> None:
    """Run the growth statements until an iteration adds nothing."""
    if not statements:
        return
    for _ in range(MAX_GROWTH_ITERATIONS):
        added = False
        for sql in statements:
            try:
                added = _grow_magic_set(model, magic_tbl, sql) or added
            except Exception as error:
                raise _GrowthFailed(f"growing {magic_tbl} failed: {error}") from error
        if not added:
            return
    raise _GrowthFailed(f"{magic_tbl} still grew after {MAX_GROWTH_ITERATIONS} iterations")


def _grow_magic_set(model: Any, magic_tbl: str, sql: str) -> bool:
    """Run one growth statement; whether it added a row to the magic table.

    The statement adds only ids the table lacks, so the rows it reports
    inserted are the growth (no count of the table before and after).
    """
    inserted = first_row(model.con.execute(sql))
    return bool(inserted and inserted[0])


def cleanup_magic_sets(
    model: Any, magic_tbls_to_cleanup: list, magic_concepts_to_cleanup: list, filters: list
) -> None:
    """Undo what `apply_magic_sets` made: filters first, then concepts, then tables."""
    for rule, join_filter in filters:
        entries = rule.query.filters
        for i, existing in enumerate(entries):
            if existing is join_filter:
                del entries[i]
                break
    for name in magic_concepts_to_cleanup:
        if name in model._concepts:
            del model._concepts[name]
    kept = model.__dict__.get(KEPT_SETS_ATTR) or {}
    for table in magic_tbls_to_cleanup:
        if table in kept:
            continue  # the next question of the same constants reads it again
        with contextlib.suppress(Exception):
            model.con.execute(f"DROP TABLE IF EXISTS {quote_identifier(table)}")


def forget_kept_goal_sets(model: Any) -> None:
    """Drop the goal-directed sets' tables kept between questions.

    After a failed evaluation nothing says a kept table still stands as it
    was recorded (a raw connection may have dropped it): the next question
    makes its set again.
    """
    kept = model.__dict__.pop(KEPT_SETS_ATTR, None) or {}
    for table in kept:
        with contextlib.suppress(Exception):
            model.con.execute(f"DROP TABLE IF EXISTS {quote_identifier(table)}")
