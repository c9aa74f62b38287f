"""Relationships: multi-valued members of a model, declared by readings.

A `Relationship` links a concept to further concepts, to values, or flags it
("{Concept:Person} knows {Concept:Person}", "{Concept:Item} costs
{Primitive:Float:price}", "{Concept:Person} is active"). This module declares
and names relationships, turns calls, operators and path builders on them into
expression and pattern nodes, and holds their bridge mappings: `JoinTable`,
the catalog mapping strings the engine reads, per-concept bridge lookup and
the qualification of bridge keys across concept hierarchies.

Keys of a supertype's bridge end can come from several subtypes whose keys are
assigned independently (an Item 1 and a Book 1), so such an end stores the
hierarchy-global key "<Concept>:<key>"; `bridge_endpoint_key_sql` is the one
place that key's SQL is written.

The storage itself (flag columns, key columns and bridge tables, and their
catalog registrations) is made by `korvo_duckdb.relationship_schema`; this
module keeps the pieces every bridge writer shares: index columns, key-type
realignment and the mapping strings.
"""

from __future__ import annotations

import collections
import contextlib
from collections.abc import Iterator, Sequence
from typing import Any

from korvo_duckdb.catalog_batch import queue
from korvo_duckdb.concept import model_has_subtypes
from korvo_duckdb.expression import (
    _UNION_TYPED_RPQ_MESSAGE,
    AliasedExpression,
    ArithmeticOperators,
    BaseExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PathPatternSteps,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    caller_is_internal_ast_code,
)
from korvo_duckdb.node_kinds import registers_kind
from korvo_duckdb.property import (
    ForeignKey,
    Property,
    PropertyDefinition,
    _check_member_name,
    check_reading,
    infer_name,
    parse_fstring,
    parse_fstring_placeholders,
    raise_if_weighted_binary_call_omits_value,
    refuse_ambiguous_mapping_name,
)
from korvo_duckdb.types import Boolean, resolve_primitive_type_name

__all__ = [
    "AliasedExpression",
    "BaseExpression",
    "DistinctExpression",
    "Expression",
    "ForeignKey",
    "FunctionCallExpression",
    "JoinTable",
    "NegatedExpression",
    "PresenceExpression",
    "Property",
    "PropertyDefinition",
    "PropertyReference",
    "PropertyReferenceCall",
    "Relationship",
    "RelationshipCall",
    "RelationshipName",
    "bridge_endpoint_is_qualified",
    "bridge_endpoint_key_sql",
    "bridge_key_column_cannot_be_qualified",
    "build_bridge_index_columns",
    "caller_is_internal_ast_code",
    "concept_descendants",
    "index_col_ddl",
    "index_col_keys",
    "infer_name",
    "jt_mapping_string",
    "parse_fstring",
    "queue",
    "realign_auto_named_bridge_key_types",
    "resolve_bridge_qualification",
    "settle_pending_storage",
]

_REL_CALL_SPELLING = "direct call form Rel(source, target, value)"


# --------------------------------------------------------------------------
# Bridge mappings
# --------------------------------------------------------------------------


class JoinTable:
    """A bridge table: one row per link, a key column per end, optional index columns.

    The qualification flags are tri-state: None (derive from the model), False
    (bare keys, never overridden) or True (hierarchy-global "<Concept>:<key>").
    Names may not hold ":", ",", "!", "#" or "@", the mapping strings' separators.

    >>> JoinTable("follows", "source_id", "target_id", source_qualified=True).index_keys
    []
    """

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


def concept_descendants(concept: Any) -> list:
    """Every concept of the model whose `extends` chain reaches `concept`, in registry order.

    A parent matches by identity or by concept name (a redeclared concept
    leaves older objects in `extends`); cyclic `extends` end the walk.
    """
    model = getattr(concept, "model", None)
    if model is None or not model_has_subtypes(model):
        return []
    name = getattr(concept, "_concept_name", None)
    candidates = list(model._concepts.values())
    # Most models have few subtypes: without any, there is nothing to walk.
    try:
        any_parents = any([candidate.__dict__.get("extends") for candidate in candidates])
    except AttributeError:  # a stand-in without instance fields: walk it
        any_parents = True
    if not any_parents:
        return []
    found = []
    for candidate in candidates:
        if candidate is concept:
            continue
        queue = collections.deque(getattr(candidate, "extends", None) or [])
        visited: set[int] = set()
        while queue:
            ancestor = queue.popleft()
            if ancestor is concept or getattr(ancestor, "_concept_name", None) == name:
                found.append(candidate)
                break
            if id(ancestor) in visited:
                continue
            visited.add(id(ancestor))
            queue.extend(getattr(ancestor, "extends", None) or [])
    return found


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
    from korvo_duckdb.concept_schema import _resolve_concept_identity_sql_type
    from korvo_duckdb.loader_helpers import validate_sql_type_name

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
    """
    from korvo_duckdb.proxy import statement_lock_of

    with statement_lock_of(con):
        owned = not _inside_transaction(con)
        if owned:
            con.execute("BEGIN TRANSACTION;").fetchall()
        try:
            yield
        except BaseException:
            if owned:
                with contextlib.suppress(Exception):
                    con.execute("ROLLBACK;").fetchall()
            raise
        if owned:
            con.execute("COMMIT;").fetchall()


def _inside_transaction(con: Any) -> bool:
    """Whether `con` is inside an explicit transaction.

    A failed BEGIN would abort the caller's transaction, so it is never tried:
    in autocommit every statement runs in a transaction of its own, inside an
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
    from korvo_duckdb import column_cache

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
    from korvo_duckdb.loader_helpers import quote_identifier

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
    from korvo_duckdb.loader_helpers import validate_sql_type_name
    from korvo_duckdb.types import resolve_sql_type

    roles = list(getattr(declaration, "extra_primitive_roles", None) or [])
    taken = {str(name).lower() for name in (reserved or ()) if name}
    columns: list[tuple[str, str]] = []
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


# --------------------------------------------------------------------------
# Storage that waits for the relationship's name
# --------------------------------------------------------------------------

# Model field: id of a relationship -> (the relationship, the concept its
# deferred storage is for).
_PENDING_STORAGE_ATTR = "_pending_relationship_storage"


def _defer_storage(rel: Any, source_concept: Any) -> None:
    model = rel.model
    model._schema_dirty = True
    # Membership of the subtypes is no storage: it is there at once, as it was.
    rel._propagate_to_descendants(source_concept)
    rel.__dict__["_storage_pending_on"] = source_concept
    fields = getattr(model, "__dict__", None)
    if isinstance(fields, dict):
        fields.setdefault(_PENDING_STORAGE_ATTR, {})[id(rel)] = (rel, source_concept)


def settle_pending_storage(model: Any) -> None:
    """Make the storage of every relationship whose declaration deferred it.

    A bridge between concepts waits for the relationship to be bound, so that it
    is made once, under the name it is bound to; anything that reads its mapping,
    the next declaration and the next statement through the model's connection
    make it first.
    """
    fields = getattr(model, "__dict__", None)
    pending = fields.get(_PENDING_STORAGE_ATTR) if isinstance(fields, dict) else None
    while pending:
        rel, _source = pending.pop(next(iter(pending)))
        rel._settle_pending_storage()


# --------------------------------------------------------------------------
# Names
# --------------------------------------------------------------------------


class RelationshipName(str):
    """A relationship's name: a plain string that explains a misplaced attribute access.

    ``Order.placed_by.name`` is the relationship's own name, not the target
    concept's `name` property; asking that string for `.alias` says so.
    """

    def __new__(cls, value: Any, relationship: Any = None) -> RelationshipName:
        name = super().__new__(cls, value)
        name._relationship = relationship
        return name

    def __getattr__(self, attr: str) -> Any:
        if attr.startswith("_"):
            raise AttributeError(attr)
        relationship = self.__dict__.get("_relationship")
        concept = None
        if relationship is not None:
            concept = getattr(relationship, "source_concept_name", None) or getattr(
                relationship, "target_concept_name", None
            )
        if not concept:
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{attr}'")
        text = str.__str__(self)
        raise AttributeError(
            f"'{text}.name' is the relationship's OWN name (the string '{text}'), so it has "
            f"no '.{attr}' -- it is not {concept}'s 'name' property, which is the usual "
            "intent. A Relationship has no projectable properties of its own; bind the "
            "concept to a reference and project from that instead:\n"
            f"    customer = {concept}.ref()\n"
            f"    ....where({text}(customer)).select(customer.name.alias('customer'))"
        )


# --------------------------------------------------------------------------
# The member
# --------------------------------------------------------------------------


def _value_placeholder(primitives: list) -> tuple[Any, list]:
    """The value placeholder (type name, role) and the index roles before it.

    The value is the last named primitive, else the first primitive; named ones
    before it are index roles; unnamed ones play no other part.
    """
    named = [(name, role) for name, role in primitives if role is not None]
    if not named:
        return primitives[0], []
    return named[-1], named[:-1]


@registers_kind
class Relationship(PathPatternSteps, ArithmeticOperators):
    """Represents a multi-valued (many-to-many) relationship between two concepts.

    >>> Person.knows = model.Relationship(f"{Person} knows {Person:friend}")  # doctest: +SKIP
    >>> model.Relationship(f"{Item} costs {Float:price}")  # doctest: +SKIP
    """

    def __init__(
        self,
        model: Any,
        fstring: str,
        mapped_to: Any = None,
        required: bool = False,
        inverse: Any = None,
        short_name: str | None = None,
        fk_on_source: bool = False,
    ) -> None:
        check_reading(fstring, "Relationship")
        self.model = model
        self.fstring = fstring
        self.mapped_to = mapped_to
        self._custom_mapping = mapped_to is not None
        self.required = required
        self.inverse = inverse
        self.fk_on_source = fk_on_source
        self.name: Any = None
        self.source_concept_name: Any = None
        self.target_concept_name: Any = None
        self.is_concept_to_concept = True
        self.is_primitive_valued = False
        self.value_type: Any = None
        self.value_column_name: Any = None
        self.extra_primitive_roles: list = []

        placeholders = parse_fstring_placeholders(fstring)
        self.concepts_and_roles = [
            (record["name"], record["role"])
            for record in placeholders
            if record["type"] == "Concept"
        ]
        concepts = self.concepts_and_roles
        if concepts:
            self.source_concept_name = concepts[0][0]
        if len(concepts) > 1:
            self.target_concept_name = concepts[-1][0]
            if not short_name:
                self.name = concepts[-1][1] or infer_name(fstring)

        self._is_union_typed = False
        registry = getattr(model, "_concepts", None) or {}
        target = registry.get(self.target_concept_name) if self.target_concept_name else None
        if target is not None and getattr(target, "_is_concept_union", False) is True:
            self._is_union_typed = True
            self.fk_on_source = True
            self._union_members = target._union_members

        if short_name is not None:
            self.name = short_name
        if not self.name:
            self.name = infer_name(fstring)
        if not self.name:
            self.name = f"rel_anon_{hash(self)}"

        self.properties: dict = {}
        self.target_type: Any = None
        primitives = [
            (record["name"], record["role"])
            for record in placeholders
            if record["type"] == "Primitive"
        ]
        if self.target_concept_name is None:
            self.is_concept_to_concept = False
            self.column_name = self.name
            if primitives:
                self.is_primitive_valued = True
                (type_name, role), self.extra_primitive_roles = _value_placeholder(primitives)
                self.target_type = resolve_primitive_type_name(type_name)
                if role is not None:
                    self.name = role
                    self.column_name = self.name
            else:
                self.target_type = Boolean
        elif len(concepts) == 2 and primitives:
            (type_name, role), self.extra_primitive_roles = _value_placeholder(primitives)
            self.value_type = type_name
            self.value_column_name = role or "value"

        if self.source_concept_name and self.name:
            source = registry.get(self.source_concept_name)
            if source is not None:
                name = str(self.name)
                _check_member_name(name, source)
                source.properties[name] = self
                setattr(source, name, PropertyReference(source, name, self))
                if self._bridge_is_named_after_binding():
                    _defer_storage(self, source)
                else:
                    self._sync_schema(source)

    def __setattr__(self, field: str, value: Any) -> None:
        if field == "name" and type(value) is str:
            value = RelationshipName(value, self)
        object.__setattr__(self, field, value)

    @property
    def mapped_to(self) -> Any:
        """The storage of the relationship: a `JoinTable`, a `ForeignKey`, or None."""
        if "_storage_pending_on" in self.__dict__:
            self._settle_pending_storage()
        return self.__dict__.get("mapped_to")

    @mapped_to.setter
    def mapped_to(self, value: Any) -> None:
        self.__dict__["mapped_to"] = value

    @property
    def _concept_bridges(self) -> Any:
        # Per-concept automatic bridges; read through here so a bridge still
        # waiting for its name is made first.
        if "_storage_pending_on" in self.__dict__:
            self._settle_pending_storage()
        try:
            return self.__dict__["_concept_bridges"]
        except KeyError:
            raise AttributeError("_concept_bridges") from None

    @_concept_bridges.setter
    def _concept_bridges(self, value: Any) -> None:
        self.__dict__["_concept_bridges"] = value

    @property
    def table_name(self) -> Any:
        """The bridge table of the relationship's mapping, or None."""
        mapped_to = self.mapped_to
        return None if mapped_to is None else getattr(mapped_to, "table_name", None)

    def _bridge_is_named_after_binding(self) -> bool:
        """Whether the declaration waits to make its storage: an automatic bridge
        between two concepts is named after the relationship, and the usual
        ``Item.tags = model.Relationship(f"{Item} has {Tag}")`` renames it at once."""
        return (
            self.target_concept_name is not None
            and len(self.concepts_and_roles) == 2
            and self.value_type is None
            and not self.extra_primitive_roles
            and not self._custom_mapping
            and not self._is_union_typed
            and getattr(self.model, "con", None) is not None
        )

    def _settle_pending_storage(self) -> None:
        """Make the storage the declaration deferred, under the name it has now."""
        source = self.__dict__.pop("_storage_pending_on", None)
        if source is None:
            return
        pending = getattr(self.model, "__dict__", {}).get(_PENDING_STORAGE_ATTR)
        if pending:
            pending.pop(id(self), None)
        self._sync_schema(source)

    def __call__(self, *args: Any) -> RelationshipCall:
        """The call node asserting the relationship between its arguments: ``knows(a, b)``.

        A relationship to a value indexed by roles takes the source, one value
        per index role, then the value.
        """
        raise_if_weighted_binary_call_omits_value(self, args, _REL_CALL_SPELLING)
        roles = getattr(self, "extra_primitive_roles", None) or []
        n_index = len(roles)
        concept_to_concept = getattr(self, "is_concept_to_concept", True)
        if n_index and not concept_to_concept and len(args) != n_index + 2:
            role_names = ", ".join(str(role[1]) for role in roles)
            raise TypeError(
                f"{self.name!r} is indexed by {role_names}, so it takes {n_index + 2} "
                f"arguments (source, {n_index} index value(s), value); {len(args)} were given."
            )
        return RelationshipCall(self, args)

    def __str__(self) -> str:
        name = self.__dict__.get("name")
        return str.__str__(name) if name else ""

    def __format__(self, format_spec: str) -> str:
        name = self.__dict__.get("name")
        if format_spec:
            return f"{{Concept:{name}:{format_spec}}}"
        return f"{{Concept:{name}}}"

    @property
    def subject(self) -> Any:
        """The name of the source concept."""
        return self.source_concept_name

    @property
    def target(self) -> Any:
        """The name of the target concept, or None."""
        return self.target_concept_name

    def bind_name(self, source_concept: Any, name: str) -> None:
        """Attach the relationship to `source_concept` under `name`; bring its storage up to date.

        A relationship to a value moves from its previous name; other kinds stay
        registered under both.
        """
        _check_member_name(name, source_concept)
        if self.__dict__.get("_storage_pending_on", source_concept) is not source_concept:
            self._settle_pending_storage()  # it belongs to the concept it was declared on
        previous = self.__dict__.get("name")
        self.name = name
        self.source_concept_name = getattr(source_concept, "_concept_name", None)
        if getattr(self, "is_primitive_valued", False) and previous and previous != name:
            properties = source_concept.properties
            if properties.get(previous) is self:
                del properties[previous]
                if isinstance(vars(source_concept).get(previous), PropertyReference):
                    delattr(source_concept, previous)
        source_concept.properties[name] = self
        setattr(source_concept, name, PropertyReference(source_concept, name, self))
        if getattr(self, "target_concept_name", None) is None:
            self.column_name = self.name
        self._sync_schema(source_concept)

    # -- bridges -------------------------------------------------------------

    def bridge_for(self, concept_name: str | None = None) -> Any:
        """The bridge `JoinTable` of this relationship on a concept, else `mapped_to`.

        Subtypes keep their rows in bridges of their own; always ask with the
        concept at hand rather than reading `mapped_to`.
        """
        if "_storage_pending_on" in self.__dict__:
            self._settle_pending_storage()
        if concept_name:
            for bridges in (
                self.__dict__.get("_concept_bridges"),
                self.__dict__.get("_primitive_bridges"),
            ):
                entry = (bridges or {}).get(concept_name)
                if entry is not None:
                    return entry
        return self.__dict__.get("mapped_to")

    def primitive_bridge_mapping(self, concept_name: str | None = None) -> str | None:
        """The "JV:" mapping string of a concept's bridge to a primitive value, or None."""
        bridges = self.__dict__.get("_primitive_bridges")
        if not bridges:
            return None
        entry = bridges.get(concept_name or self.source_concept_name)
        if entry is None:
            return None
        return jt_mapping_string(entry, prefix="JV")

    def _sync_primitive_bridge(self, source_concept: Any) -> None:
        """Create, move and register this relationship's value bridge on one concept."""
        from korvo_duckdb.relationship_schema import sync_primitive_bridge

        sync_primitive_bridge(self, source_concept)

    def _propagate_to_descendants(self, source_concept: Any) -> None:
        """Make the relationship a member of every existing subtype that lacks one of its name."""
        from korvo_duckdb.relationship_schema import propagate_to_descendants

        propagate_to_descendants(self, source_concept)

    def _sync_schema(self, source_concept: Any) -> None:
        """Give the relationship its storage on `source_concept` and queue its registration.

        A flag column, a key column or a bridge table, by the relationship's
        shape; safe to run again. The model's schema is marked dirty first.
        """
        from korvo_duckdb.relationship_schema import sync_relationship_schema

        if self.__dict__.get("_storage_pending_on") is source_concept:
            del self.__dict__["_storage_pending_on"]
            pending = getattr(self.model, "__dict__", {}).get(_PENDING_STORAGE_ATTR)
            if pending:
                pending.pop(id(self), None)
        sync_relationship_schema(self, source_concept)

    def _column_exists(self, table_name: str, column_name: str) -> bool:
        """Whether the table has the column now (ignoring case), from the shared column cache."""
        from korvo_duckdb.column_cache import column_exists

        if not column_name:
            return False
        try:
            return column_exists(self.model, table_name, column_name)
        except Exception:  # noqa: BLE001 - an unreadable table has no such column
            return False

    # -- path patterns -------------------------------------------------------

    def _reject_union_typed_rpq(self, method_name: str) -> None:
        if getattr(self, "_is_union_typed", False):
            raise NotImplementedError(
                _UNION_TYPED_RPQ_MESSAGE.format(name=str(self.name), method_name=method_name)
            )

    def __rshift__(self, other: Any) -> Any:
        return self.label() >> other

    def __rrshift__(self, other: Any) -> Any:
        return other >> self.label()

    # -- equality and operators ----------------------------------------------

    def __eq__(self, other: Any) -> Any:  # type: ignore[override]
        # Inside the library members compare by identity; in user code `==`
        # builds a condition.
        if isinstance(other, (Relationship, Property)) and caller_is_internal_ast_code():
            return other is self
        if other is self:
            return True
        return Expression(self, "==", other)

    def __ne__(self, other: Any) -> Any:  # type: ignore[override]
        if isinstance(other, (Relationship, Property)) and caller_is_internal_ast_code():
            return other is not self
        if other is self:
            return False
        return Expression(self, "!=", other)

    def __hash__(self) -> int:
        return id(self)

    def __lt__(self, other: Any) -> Expression:
        return Expression(self, "<", other)

    def __le__(self, other: Any) -> Expression:
        return Expression(self, "<=", other)

    def __gt__(self, other: Any) -> Expression:
        return Expression(self, ">", other)

    def __ge__(self, other: Any) -> Expression:
        return Expression(self, ">=", other)
