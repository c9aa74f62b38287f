"""Where members are stored: one key column or a bridge table, and what bridges share.

A concept-valued member keeps its target's key in a column (`ForeignKey`) or
its pairs in a bridge table (`JoinTable`). The engine reads either from a
mapping string (`jt_mapping_string`), whose separators no mapped name may hold.
Every writer of a bridge, a property's or a relationship's, shares the rest:
the key types of its ends and whether they hold hierarchy-global keys
("<Concept>:<key>", written by `bridge_endpoint_key_sql` alone), its index
columns, and the rebuild of an empty automatic bridge whose key format changed.

>>> jt_mapping_string(JoinTable("follows", "s", "t"))
'JT:follows:s:t'
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator, Sequence
from typing import Any

import duckdb

from korvo_duckdb import column_cache
from korvo_duckdb.concept_helpers import concept_descendants
from korvo_duckdb.concept_schema import _resolve_concept_identity_sql_type
from korvo_duckdb.connection_lock import statement_lock_of
from korvo_duckdb.expression import is_ternary_relationship
from korvo_duckdb.interrupts import CommittedInterrupt, interrupt_requests, is_interrupt
from korvo_duckdb.keyword_options import checked_options
from korvo_duckdb.sql_text import quote_identifier, validate_sql_type_name
from korvo_duckdb.types import resolve_sql_type

# The bridge column of a ternary relationship that holds its middle participant's key.
TERNARY_MIDDLE_COLUMN = "field_1"

__all__ = [
    "TERNARY_MIDDLE_COLUMN",
    "MAPPING_NAME_SEPARATORS",
    "ForeignKey",
    "JoinTable",
    "asked_inside_transaction",
    "bridge_endpoint_is_qualified",
    "bridge_endpoint_key_sql",
    "bridge_key_column_cannot_be_qualified",
    "bridge_key_types",
    "build_bridge_index_columns",
    "index_col_ddl",
    "index_col_keys",
    "inside_transaction",
    "jt_mapping_string",
    "locked_transaction",
    "realign_auto_named_bridge_key_types",
    "refuse_ambiguous_mapping_name",
    "resolve_bridge_qualification",
]

# --------------------------------------------------------------------------
# Key columns and bridges
# --------------------------------------------------------------------------

# The engine's relationship mapping strings ("JT:<table>:<src>:<tgt>!<idx>,..#<v>@qq",
# "FK:<column>") use these characters as separators and have no escape for them.
MAPPING_NAME_SEPARATORS = (":", ",", "!", "#", "@")


def refuse_ambiguous_mapping_name(name: Any, what: str) -> None:
    """Raise ValueError when `name` cannot travel inside a relationship mapping string.

    `what` names the argument at fault, e.g. "JoinTable table_name".

    >>> refuse_ambiguous_mapping_name("orders_items", "JoinTable table_name")
    """
    text = str(name)
    if not text:
        raise ValueError(f"{what} must be a non-empty name, got {name!r}.")
    if "\x00" in text:
        # The statements that create and check the mapped table would be cut at it.
        raise ValueError(
            f"{what} {text!r} holds a NUL byte (\\x00), which no database name can "
            "carry. Remove it from the name."
        )
    for separator in MAPPING_NAME_SEPARATORS:
        if separator in text:
            safe = "".join("_" if char in MAPPING_NAME_SEPARATORS else char for char in text)
            raise ValueError(
                f"{what} {text!r} contains {separator!r}, which the engine's relationship "
                "mapping strings use as a separator (none of ':', ',', '!', '#', '@' may "
                f"appear in a mapped table, column or index name). Rename it, e.g. {safe!r}."
            )


class ForeignKey:
    """A member stored in one key column: ``mapped_to=ForeignKey("customer_id")``.

    For 1:N / N:1 links such as orders.customer_id referencing customer.id.
    """

    @checked_options()
    def __init__(self, column_name: str) -> None:
        refuse_ambiguous_mapping_name(column_name, "ForeignKey column_name")
        self.column_name = column_name


class JoinTable:
    """A bridge table: one row per link, a key column per end, optional index columns.

    The qualification flags are tri-state: None (derive from the model), False
    (bare keys, never overridden) or True (hierarchy-global "<Concept>:<key>").
    Names may not hold ":", ",", "!", "#" or "@", the mapping strings' separators.

    >>> JoinTable("follows", "source_id", "target_id", source_qualified=True).index_keys
    []
    """

    @checked_options()
    def __init__(
        self,
        table_name: str,
        source_key: str,
        target_key: str,
        source_qualified: bool | None = None,
        target_qualified: bool | None = None,
        index_keys: list[str] | None = None,
    ) -> None:
        refuse_ambiguous_mapping_name(table_name, "JoinTable table_name")
        refuse_ambiguous_mapping_name(source_key, "JoinTable source_key")
        refuse_ambiguous_mapping_name(target_key, "JoinTable target_key")
        keys = list(index_keys or [])
        for key in keys:
            refuse_ambiguous_mapping_name(key, "JoinTable index key")
        self.table_name = table_name
        self.source_key = source_key
        self.target_key = target_key
        self.source_qualified = source_qualified
        self.target_qualified = target_qualified
        self.index_keys = keys

    def __repr__(self) -> str:
        return (
            f"JoinTable({self.table_name!r}, {self.source_key!r}, {self.target_key!r}, "
            f"source_qualified={self.source_qualified!r}, "
            f"target_qualified={self.target_qualified!r}, index_keys={self.index_keys!r})"
        )


def jt_mapping_string(mapping: Any, prefix: str = "JT", value_col: str | None = None) -> str:
    """The engine's mapping string of a bridge: ``JT:<table>:<src>:<tgt>[!idx,..][#value][@qq]``.

    The engine cuts "@" off the end first, then splits at "#", then at "!", so
    the parts are written in exactly this order, and nothing may be appended.

    >>> jt_mapping_string(JoinTable("follows", "s", "t", True, index_keys=["day"]), value_col="w")
    'JT:follows:s:t!day#w@q-'
    """
    text = f"{prefix}:{mapping.table_name}:{mapping.source_key}:{mapping.target_key}"
    index_keys = getattr(mapping, "index_keys", None) or []
    if index_keys:
        text += "!" + ",".join(str(key) for key in index_keys)
    if value_col:
        text += f"#{value_col}"
    source_qualified = getattr(mapping, "source_qualified", None) is True
    target_qualified = getattr(mapping, "target_qualified", None) is True
    if source_qualified or target_qualified:
        text += "@" + ("q" if source_qualified else "-") + ("q" if target_qualified else "-")
    return text


def bridge_endpoint_is_qualified(model: Any, declared_concept_name: str | None) -> bool:
    """Whether a bridge end declared with this concept stores hierarchy-global keys.

    True for an abstract concept with subtypes, or for one with subtypes of
    which some declares its own identity (its keys are assigned independently).
    """
    if not declared_concept_name:
        return False
    concept = model._concepts.get(declared_concept_name)
    if concept is None:
        return False
    descendants = concept_descendants(concept)
    if not descendants:
        return False
    if not concept.get_identity_scheme():
        return True
    return any(getattr(descendant, "identify_by", None) for descendant in descendants)


_KEY_COLUMN_TYPE_SQL = (
    "SELECT data_type FROM information_schema.columns WHERE table_name = ? AND column_name = ?"
)


def bridge_key_column_cannot_be_qualified(model: Any, table_name: str, key_column: str) -> bool:
    """Whether the key column exists with a type that cannot hold "<Concept>:<key>".

    Only a non-string column proves it (a table someone else loaded with integer
    keys); a missing column or a failed lookup knows nothing and answers False.
    """
    if not table_name or not key_column:
        return False
    try:
        rows = model.con.execute(_KEY_COLUMN_TYPE_SQL, [table_name, key_column]).fetchall()
    except Exception:
        return False
    if not rows:
        return False
    data_type = (rows[0][0] or "").upper()
    return not any(word in data_type for word in ("CHAR", "TEXT", "STRING"))


def _end_is_qualified(model: Any, concept_name: Any, table_name: str, key: str) -> bool:
    return bridge_endpoint_is_qualified(
        model, concept_name
    ) and not bridge_key_column_cannot_be_qualified(model, table_name, key)


def resolve_bridge_qualification(
    model: Any, mapping: Any, source_concept_name: Any, target_concept_name: Any
) -> Any:
    """The mapping with both qualification flags decided; the mapping handed in is never changed.

    Flags stated on the mapping stand; unset ones are derived from the model
    now. A copy remembers what was stated, so resolving it again re-derives.
    """
    if not isinstance(mapping, JoinTable):
        return mapping
    stated = getattr(mapping, "_stated_qualification", None)
    if stated is None:
        stated = (
            getattr(mapping, "source_qualified", None),
            getattr(mapping, "target_qualified", None),
        )
    source_flag, target_flag = stated
    if source_flag is not None and target_flag is not None:
        return mapping
    table = mapping.table_name
    if source_flag is None:
        source_flag = _end_is_qualified(model, source_concept_name, table, mapping.source_key)
    if target_flag is None:
        target_flag = _end_is_qualified(model, target_concept_name, table, mapping.target_key)
    resolved = JoinTable(
        table,
        mapping.source_key,
        mapping.target_key,
        source_qualified=source_flag,
        target_qualified=target_flag,
        index_keys=list(getattr(mapping, "index_keys", None) or []),
    )
    resolved._stated_qualification = stated
    return resolved


def bridge_key_types(mapping: Any, source_concept: Any, target_concept: Any) -> tuple[str, str]:
    """The SQL types of a bridge's source and target key columns, validated.

    An end that stores hierarchy-global keys ("<Concept>:<key>") is text whatever
    the concept's key type; a bare end takes the concept's identity type.
    """
    types = []
    for qualified, concept, key in (
        (getattr(mapping, "source_qualified", False), source_concept, mapping.source_key),
        (getattr(mapping, "target_qualified", False), target_concept, mapping.target_key),
    ):
        sql_type = "VARCHAR" if qualified else _resolve_concept_identity_sql_type(concept)
        validate_sql_type_name(sql_type, context=f"{mapping.table_name}.{key}")
        types.append(sql_type)
    return types[0], types[1]


def bridge_endpoint_key_sql(expr_sql: str, concept_name: Any, qualified: bool) -> str:
    """The SQL of the key a bridge end stores: bare, or ``concat('<Concept>:', <expr>)``.

    The engine builds the same `concat` call when it reads or writes a
    qualified end, so this form (never `||`) must stay byte-identical.

    >>> bridge_endpoint_key_sql("t.source_id", "Person", True)
    "concat('Person:', t.source_id)"
    """
    if not qualified:
        return expr_sql
    name = str(concept_name).replace("'", "''")
    return f"concat('{name}:', {expr_sql})"


# --------------------------------------------------------------------------
# Statements that must not interleave with other writers
# --------------------------------------------------------------------------


@contextlib.contextmanager
def locked_transaction(con: Any) -> Iterator[None]:
    """Run the block's statements under one hold of `con`'s statement lock, in one transaction.

    A check and the change it justifies (count the rows, then drop the table)
    must see the same table: no other statement through the connection runs in
    between, and the transaction keeps writers on other connections out of the
    snapshot. An error in the block rolls back and propagates. Inside a
    transaction the caller already opened, the block joins it.

    A Ctrl-C at the COMMIT leaves the transaction wholly undone when the COMMIT
    did not take effect, and raises `CommittedInterrupt` when it did: DuckDB
    runs a COMMIT to its end, and the signal's KeyboardInterrupt comes after.
    A request counted while the block ran undoes it instead of committing,
    though no statement of the block reported it (one that ran on to its end
    and took the signal with it).
    """
    with statement_lock_of(con):
        owned = not _inside_transaction(con)
        requests = interrupt_requests()
        if owned:
            con.execute("BEGIN TRANSACTION;").fetchall()
        try:
            yield
            if owned and interrupt_requests() != requests:
                raise KeyboardInterrupt("interrupted: the transaction was undone before its commit")
        except BaseException:
            if owned:
                with contextlib.suppress(Exception):
                    con.execute("ROLLBACK;").fetchall()
            raise
        if owned:
            try:
                con.execute("COMMIT;").fetchall()
            except KeyboardInterrupt as interrupt:
                _settle_interrupted_commit(con, interrupt)


def _settle_interrupted_commit(con: Any, interrupt: KeyboardInterrupt) -> None:
    """Raise `interrupt`, the transaction it came at the COMMIT of undone, or as a
    `CommittedInterrupt` when that COMMIT took effect."""
    raw = getattr(con, "_con", con)
    if asked_inside_transaction(raw):
        # Raised before DuckDB ran the COMMIT: the transaction is still open.
        with contextlib.suppress(Exception):
            raw.execute("ROLLBACK;").fetchall()
        raise interrupt
    cause = interrupt.__cause__
    if isinstance(cause, duckdb.Error) and not is_interrupt(cause):
        raise interrupt  # the COMMIT itself failed, and DuckDB rolled the transaction back
    # DuckDB runs a COMMIT to its end: an interrupt reported at it came around it.
    raise CommittedInterrupt(
        f"{str(interrupt) or 'interrupted'}: the stop came as the transaction committed, "
        "so what it wrote stands in full"
    ) from interrupt


def inside_transaction(con: Any) -> bool:
    """Whether `con` is inside an explicit transaction, asked as `locked_transaction`
    asks it: a block run there joins that transaction.

    >>> inside_transaction(model.con)  # doctest: +SKIP
    False
    """
    return _inside_transaction(con)


def _inside_transaction(con: Any) -> bool:
    """Whether `con` is inside an explicit transaction.

    A failed BEGIN would abort the caller's transaction, so it is never tried.
    A model's connection follows its transactions itself and asks DuckDB only
    when it must; any other connection is asked.
    """
    follows = getattr(type(con), "_inside_transaction", None)
    if callable(follows):
        return bool(follows(con))
    return asked_inside_transaction(con)


def asked_inside_transaction(con: Any) -> bool:
    """Whether DuckDB says `con` is inside an explicit transaction.

    In autocommit every statement runs in a transaction of its own, inside an
    explicit one both statements share its id. Unknown counts as inside.
    """
    try:
        first = con.execute("SELECT txid_current()").fetchall()[0][0]
        second = con.execute("SELECT txid_current()").fetchall()[0][0]
    except Exception:  # noqa: BLE001 - joining is the choice that cannot abort anything
        return True
    return first == second


# --------------------------------------------------------------------------
# Bridge key types and index columns
# --------------------------------------------------------------------------

_TABLE_COLUMN_TYPES_SQL = (
    "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = ?"
)


def _is_string(sql_type: Any) -> bool:
    text = str(sql_type or "").upper()
    return any(word in text for word in ("CHAR", "TEXT", "STRING"))


class _CountFailed(Exception):
    """The row count of a bridge could not be taken: nothing is dropped or refused."""


def realign_auto_named_bridge_key_types(
    model: Any, table_name: str, wanted: dict, concept_names: dict
) -> bool:
    """Drop an empty bridge whose key columns must now hold "<Concept>:<key>" text.

    `wanted` maps key column to the SQL type the model now requires, in the
    order messages list them; `concept_names` maps the same columns to the
    concept whose bare keys they hold. Returns True when the table was dropped
    (the caller's CREATE TABLE IF NOT EXISTS then rebuilds it). A populated
    table is refused with ValueError: its primary-key columns cannot be retyped.
    Only bridges the library named itself may be passed: a user's table is
    never dropped.

    >>> realign_auto_named_bridge_key_types(model, "rel_item_tags_tag",
    ...     {"source_id": "VARCHAR"}, {"source_id": "Item"})  # doctest: +SKIP
    True
    """
    if not table_name:
        return False
    con = model.con
    # A bridge the library created is known without asking the database.
    created = column_cache.created_column_types(model, table_name)
    if created is not None:
        rows = list(created.items())
    elif not column_cache.table_exists(model, table_name):
        return False
    else:
        rows = con.execute(_TABLE_COLUMN_TYPES_SQL, [table_name]).fetchall()
    if not rows:
        return False
    have = {str(column).lower(): str(data_type or "").upper() for column, data_type in rows}
    mismatched = [
        column
        for column, sql_type in wanted.items()
        if str(column).lower() in have
        and _is_string(sql_type)
        and not _is_string(have[str(column).lower()])
    ]
    if not mismatched:
        return False
    quoted = _quote(table_name)
    try:
        with locked_transaction(con):
            try:
                count = con.execute(f"SELECT count(*) FROM {quoted}").fetchall()[0][0]
            except Exception as error:
                raise _CountFailed from error
            if count:
                raise ValueError(
                    _populated_bridge_message(
                        table_name, count, mismatched, have, wanted, concept_names
                    )
                )
            con.execute(f"DROP TABLE {quoted};").fetchall()
    except _CountFailed:
        return False
    return True


def _populated_bridge_message(
    table_name: str, count: Any, mismatched: list, have: dict, wanted: dict, concept_names: dict
) -> str:
    current = ", ".join(f"{column} {have[str(column).lower()]}" for column in mismatched)
    required = ", ".join(f"{column} {wanted[column]}" for column in mismatched)
    concept = concept_names.get(mismatched[0])
    concept_text = repr(str(concept)) if concept else "the endpoint concept"
    return (
        f"drev: the bridge table {table_name!r} already holds {count} row(s) with {current}, "
        f"but {required} is now required -- declaring a subtype of {concept_text} after "
        'this relationship changed its key format to the hierarchy-global "<Concept>:<pk>". '
        "DuckDB cannot retype a primary-key column, so this needs the rows rewritten: "
        "declare the subtype before the relationship, or state the format outright with "
        "mapped_to=JoinTable(..., source_qualified=...)."
    )


def _quote(name: Any) -> str:
    return quote_identifier(name)


def build_bridge_index_columns(
    declaration: Any,
    table_name: str,
    mapping: Any = None,
    reserved: Sequence[Any] | None = None,
) -> list[tuple[str, str]]:
    """The (column name, SQL type) index columns of a bridge, from the reading's index roles.

    The one producer of index columns: the bridge's CREATE TABLE, its
    PRIMARY KEY and the mapping's `index_keys` (set here on `mapping`, also to
    an empty list) must name the same columns. A role named like a `reserved`
    column or an earlier role (ignoring case) is refused with ValueError before
    `mapping` is touched.

    >>> build_bridge_index_columns(rel, "rel_a_ships_b", reserved=("source_id",))  # doctest: +SKIP
    [('day', 'BIGINT')]
    """
    roles = list(getattr(declaration, "extra_primitive_roles", None) or [])
    taken = {str(name).lower() for name in (reserved or ()) if name}
    columns: list[tuple[str, str]] = []
    if is_ternary_relationship(declaration):
        # The middle participant's key, as text: the engine reads it as an index column.
        columns.append((TERNARY_MIDDLE_COLUMN, "VARCHAR"))
        taken.add(TERNARY_MIDDLE_COLUMN)
    for type_name, role in roles:
        if not role:
            continue
        if str(role).lower() in taken:
            name = getattr(declaration, "name", None)
            shown = str(name) if name else "?"
            raise ValueError(
                f"Relationship {shown!r} declares an index role {str(role)!r}, but its bridge "
                f"table {str(table_name)!r} already has a column of that name (an endpoint key "
                "or the value). Index roles become real columns beside them, so the name has "
                "to be distinct -- rename the role in the reading."
            )
        taken.add(str(role).lower())
        sql_type = resolve_sql_type(type_name)
        validate_sql_type_name(sql_type, context=f"{table_name}.{role}")
        columns.append((role, sql_type))
    if mapping is not None:
        mapping.index_keys = [name for name, _ in columns]
    return columns


def index_col_ddl(columns: Sequence[tuple[str, str]]) -> str:
    """Index column definitions, each followed by ", ": they stand just before the value column."""
    return "".join(f"{_quote(name)} {sql_type}, " for name, sql_type in columns)


def index_col_keys(columns: Sequence[tuple[str, str]]) -> str:
    """Index columns for a PRIMARY KEY, each preceded by ", ": they follow the key columns."""
    return "".join(f", {_quote(name)}" for name, _ in columns)
