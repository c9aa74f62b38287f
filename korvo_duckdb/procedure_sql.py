"""The SQL of a procedure's writes: the frozen right-hand side and the statements.

Every assign and upsert first materialises its right-hand side into a
temporary table, computed from the state before the write, so that a
self-referential write (``p.assign(Iter(Iter + 1))``) reads the old values
throughout and never rows that its own clearing or updating has changed. The
statement lists that follow read only that table.
"""

from __future__ import annotations

import itertools
from typing import Any

from korvo_duckdb.connection_lock import statement_lock_of
from korvo_duckdb.expression import (
    AliasedExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from korvo_duckdb.key_columns import get_pk_column
from korvo_duckdb.procedure_storage import Physical, resolve_relation_physical
from korvo_duckdb.query import Query
from korvo_duckdb.sql_text import quote_identifier

__all__ = [
    "TMP_TABLE_PREFIX",
    "build_assign_sql",
    "build_empty_sql",
    "build_source_select",
    "build_upsert_sql",
    "extract_consequence",
]

TMP_TABLE_PREFIX = "__wendle_src_"
# Shared by every model and thread; `next` on a count is atomic under the GIL.
_tmp_name_counter = itertools.count()

_CONSTRAINTS_SQL = (
    "SELECT constraint_type, constraint_column_names FROM duckdb_constraints() "
    "WHERE table_name = ? AND constraint_type IN ('PRIMARY KEY', 'UNIQUE')"
)


def _shown_name(relation: Any) -> Any:
    name = getattr(relation, "name", relation)
    return str(name) if isinstance(name, str) else name


# --------------------------------------------------------------------------
# Consequences and row sources
# --------------------------------------------------------------------------


def extract_consequence(cons: Any) -> tuple[Any, Any, Any]:
    """(relation, source variable, value) of a write's consequence.

    For a weighted-binary relation the value is the pair (target variable,
    value expression).
    """
    if isinstance(cons, PropertyReferenceCall):
        ref = cons.prop_ref
        if not isinstance(ref, PropertyReference):
            raise ValueError(
                "Bare (concept-less) Property calls must be declared inside a "
                "`with model.procedure(...) as p:` block, which auto-anchors them to a "
                "hidden singleton concept."
            )
        relation = ref.prop_obj
        target = cons.target
        if (
            isinstance(target, tuple)
            and len(target) == 2
            and getattr(relation, "is_concept_to_concept", False)
            and getattr(relation, "target_type", None) is not None
        ):
            return relation, ref.concept_ref, (target[0], target[1])
        return relation, ref.concept_ref, target
    if isinstance(cons, RelationshipCall):
        relation, args = cons.rel, tuple(cons.args)
        if (
            len(args) == 3
            and getattr(relation, "is_concept_to_concept", False)
            and getattr(relation, "value_type", None) is not None
        ):
            return relation, args[0], (args[1], args[2])
        if len(args) == 2:
            return relation, args[0], args[1]
        raise ValueError(
            f"Unsupported arity {len(args)} for relationship consequence "
            f"{_shown_name(relation)!r} in the procedural DML layer -- flag/scalar relations "
            "need an explicit value (e.g. `Frontier(node, True)`); a weighted-binary relation "
            "needs (source, target, value); higher-arity edge-properties are not yet supported."
        )
    raise ValueError(f"Unsupported consequence type for procedural DML: {type(cons).__name__}")


def _key_of(variable: Any) -> Any:
    return getattr(variable, get_pk_column(variable))


def build_source_select(model: Any, filters: Any, cons: Any) -> tuple[Any, Physical, str, str]:
    """(relation, descriptor, create statement, temporary-table name) of one write.

    The create statement fills the table with the right-hand-side rows in the
    columns c0 (the key of the row written: the source's, or the target's for a
    foreign key kept on the target's table), c1 and, for a weighted relation,
    c2. Nothing is executed here.
    """
    relation, source, value = extract_consequence(cons)
    phys = resolve_relation_physical(relation, model)
    projections = [_key_of(source)]
    if phys.kind == "weighted_join_table":
        target, weight = value
        projections += [_key_of(target), weight]
    elif phys.kind in ("flag_column", "scalar_column", "value_join_table"):
        projections.append(value)
    elif phys.row_is_target:
        projections.insert(0, _key_of(value))
    else:
        projections.append(_key_of(value))
    query = Query(model, list(filters))
    query.select(*(AliasedExpression(p, f"c{i}") for i, p in enumerate(projections)))
    query._allow_cross_join = True
    name = f"{TMP_TABLE_PREFIX}{next(_tmp_name_counter)}"
    sql = query.to_sql().strip().rstrip(";")
    return relation, phys, f"CREATE OR REPLACE TEMP TABLE {quote_identifier(name)} AS {sql};", name


# --------------------------------------------------------------------------
# Statement lists
# --------------------------------------------------------------------------


def _clear_default_literal(phys: Physical) -> str:
    return "FALSE" if getattr(phys, "is_boolean", False) else "NULL"


def _cleared(phys: Physical) -> str:
    return _clear_default_literal(phys) if phys.kind == "flag_column" else "NULL"


def _flag_rows_only(phys: Physical) -> str:
    """The filter of a flag's bridge rows: a flag that does not hold has no row."""
    return " WHERE c1 IS TRUE" if phys.holds_flag else ""


def build_empty_sql(phys: Physical, model: Any = None) -> list[str]:
    """The one statement that clears the whole relation."""
    table = quote_identifier(phys.table)
    if phys.kind in ("join_table", "value_join_table", "weighted_join_table"):
        return [f"DELETE FROM {table};"]
    return [f"UPDATE {table} SET {quote_identifier(phys.value_col)} = {_cleared(phys)};"]


def _update_from_source(phys: Physical, tmp: str) -> str:
    table, value = quote_identifier(phys.table), quote_identifier(phys.value_col)
    key = quote_identifier(phys.pk_col)
    return (
        f"UPDATE {table} SET {value} = __src.c1 FROM {tmp} AS __src WHERE {table}.{key} = __src.c0;"
    )


def build_assign_sql(phys: Physical, create_stmt: str, tmp_name: str) -> list[str]:
    """Statements leaving the relation holding exactly the right-hand-side rows.

    A bridge is a set of rows under a key on its ends, and a right-hand side
    joined through a third variable repeats its pairs: they go in once.
    """
    table, tmp = quote_identifier(phys.table), quote_identifier(tmp_name)
    if phys.kind == "weighted_join_table":
        src, tgt = quote_identifier(phys.src_col), quote_identifier(phys.tgt_col)
        value = quote_identifier(phys.value_col)
        return [
            create_stmt,
            f"DELETE FROM {table};",
            f"INSERT INTO {table} ({src}, {tgt}, {value}) SELECT DISTINCT c0, c1, c2 FROM {tmp};",
        ]
    if phys.kind in ("join_table", "value_join_table"):
        src, tgt = quote_identifier(phys.src_col), quote_identifier(phys.tgt_col)
        return [
            create_stmt,
            f"DELETE FROM {table};",
            f"INSERT INTO {table} ({src}, {tgt}) SELECT DISTINCT c0, c1 FROM {tmp}"
            f"{_flag_rows_only(phys)};",
        ]
    value = quote_identifier(phys.value_col)
    return [
        create_stmt,
        f"UPDATE {table} SET {value} = {_cleared(phys)};",
        _update_from_source(phys, tmp),
    ]


def _validate_conflict_key(model: Any, table: str, key_cols: list[str]) -> None:
    """Refuse a merge unless `table` has a PRIMARY KEY or UNIQUE on exactly `key_cols`."""
    con = model.con
    with statement_lock_of(con):
        rows = con.execute(_CONSTRAINTS_SQL, [table]).fetchall()
    for _kind, columns in rows:
        if list(columns) == list(key_cols):
            return
    raise ValueError(
        f"upsert(with_arity={len(key_cols)}) on {table!r} requires a UNIQUE/PRIMARY KEY "
        f"constraint on exactly the columns {list(key_cols)!r}; none was found. Declare that "
        "constraint on the relation's backing table before upserting into it."
    )


def build_upsert_sql(
    phys: Physical, create_stmt: str, tmp_name: str, arity: Any, model: Any
) -> list[str]:
    """Statements merging the right-hand side in; unmatched existing rows stay."""
    table, tmp = quote_identifier(phys.table), quote_identifier(tmp_name)
    if phys.kind == "weighted_join_table":
        src, tgt = quote_identifier(phys.src_col), quote_identifier(phys.tgt_col)
        value = quote_identifier(phys.value_col)
        if arity != 2:
            raise ValueError(
                f"upsert on a weighted-binary relation ({phys.table!r}) must use with_arity(2) "
                f"(keyed on its (src, tgt) pair) -- got arity {arity}."
            )
        _validate_conflict_key(model, phys.table, [phys.src_col, phys.tgt_col])
        return [
            create_stmt,
            f"INSERT INTO {table} ({src}, {tgt}, {value}) SELECT DISTINCT c0, c1, c2 FROM {tmp} "
            f"ON CONFLICT ({src}, {tgt}) DO UPDATE SET {value} = EXCLUDED.{value} "
            f"WHERE {value} IS DISTINCT FROM EXCLUDED.{value};",
        ]
    if phys.kind in ("join_table", "value_join_table"):
        src, tgt = quote_identifier(phys.src_col), quote_identifier(phys.tgt_col)
        if arity != 0:
            raise NotImplementedError(
                "Keyed (arity>0) upsert on a plain (unweighted) join table isn't supported -- "
                "declare the relation as a weighted-binary Property/Relationship (2 concepts + "
                "1 value) instead if you need a keyed value merge."
            )
        _validate_conflict_key(model, phys.table, [phys.src_col, phys.tgt_col])
        # A flag merged in as false no longer holds: its row goes, as its column would clear.
        cleared = (
            [f"DELETE FROM {table} WHERE {src} IN (SELECT c0 FROM {tmp} WHERE c1 IS NOT TRUE);"]
            if phys.holds_flag
            else []
        )
        return [
            create_stmt,
            *cleared,
            f"INSERT INTO {table} ({src}, {tgt}) SELECT DISTINCT c0, c1 FROM {tmp}"
            f"{_flag_rows_only(phys)} ON CONFLICT ({src}, {tgt}) DO NOTHING;",
        ]
    return [create_stmt, _update_from_source(phys, tmp)]
