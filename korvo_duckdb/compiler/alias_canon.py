"""One text for structurally identical rebuilds of a query, whatever aliases they drew.

Every reference the user did not name draws a generated alias from the model's
counter, and so does every union, so two builds of one query serialise to
different texts. `canonical_plan_cache_key` renames those aliases in place while
it serialises (references by their position in a fixed walk, unions by a digest
of their own text), puts every alias back and returns the text. Literals,
property names and user-chosen aliases stay as written, so queries that differ
in them get different texts. `canonical_signature` is the same text, for
callers that want a rebuild-stable identity of a (sub-)query rather than a key.

The serialiser is a parameter: the caller decides which text the key is made
of. No clone is taken: the caller's own objects carry the canonical
names for the duration of the call only.

    >>> canonical_signature(query, serialize_query)  # doctest: +SKIP
    'c [9,,,[10,,,[1,age,__drevck0]]...'
"""

from __future__ import annotations

import hashlib
import re
from collections.abc import Callable
from typing import Any

from korvo_duckdb import node_kinds
from korvo_duckdb.compiler.nesting import with_room
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_helpers import CallableString, ConceptReference
from korvo_duckdb.member_reads import declared_members_only
from korvo_duckdb.path import PathTraversal, RpqPathResult
from korvo_duckdb.property import ForeignKey, Property
from korvo_duckdb.query import Query
from korvo_duckdb.relationship import Relationship
from korvo_duckdb.rpq import RpqQuery
from korvo_duckdb.types import Type
from korvo_duckdb.union_query import UnionQuery
from korvo_duckdb.wrapper import DataFrameWrapper

__all__ = [
    "_walk",
    "canonical_plan_cache_key",
    "canonical_signature",
    "plan_cache_key",
    "structural_plan_key",
]

_CANON_PREFIX = "__drevck"
_UNION_PREFIX = _CANON_PREFIX + "u"
_CANON_TAG = "c "
_RAW_TAG = "r "

# Model objects: never entered (their graphs are large and hold no query
# variables). Matched by exact class, as are the classes below.
_STOP_CLASSES = frozenset(
    {
        Concept,
        Property,
        ForeignKey,
        Relationship,
        Type,
        DataFrameWrapper,
        RpqQuery,
        PathTraversal,
        RpqPathResult,
    }
)
_SKIP_ATTRS = frozenset(
    {
        "model",
        "_model",
        "con",
        "concept",
        "properties",
        "prop_obj",
        "rel",
        "type_obj",
        "ref_obj",
        "pattern",
        "traversal",
    }
)
_TRAVERSAL_CLASSES = frozenset({PathTraversal, RpqPathResult})
_SCALARS = (str, bytes, bytearray, int, float, complex)


def _walk(
    obj: Any, seen: set[int], out: list, unions: list, traversals: list | None = None
) -> None:
    """Collect, depth first and each once, the concept references, unions and
    (when `traversals` is a list) path traversals reachable from `obj`.

    Attribute dictionaries are read directly, never by attribute lookup: a
    property reference resolves a traversal as a side effect of looking up a
    name it lacks.
    """
    if obj is None or isinstance(obj, _SCALARS):
        return
    if id(obj) in seen:
        return
    seen.add(id(obj))
    if isinstance(obj, (list, tuple, set, frozenset)):
        for item in obj:
            _walk(item, seen, out, unions, traversals)
        return
    if isinstance(obj, dict):
        for value in list(obj.values()):
            _walk(value, seen, out, unions, traversals)
        return
    cls = type(obj)
    if not (getattr(cls, "__module__", "") or "").startswith("korvo_duckdb"):
        return
    if cls in _STOP_CLASSES or cls is node_kinds.Model:
        if traversals is not None and cls in _TRAVERSAL_CLASSES:
            traversals.append(obj)
        return
    if cls is ConceptReference:
        out.append(obj)
    elif cls is UnionQuery:
        unions.append(obj)
    fields = getattr(obj, "__dict__", None)
    if not isinstance(fields, dict):
        return
    for attribute, value in list(fields.items()):
        if attribute not in _SKIP_ATTRS:
            _walk(value, seen, out, unions, traversals)
        elif traversals is not None and type(value) in _TRAVERSAL_CLASSES and id(value) not in seen:
            seen.add(id(value))
            traversals.append(value)


def canonical_plan_cache_key(query: Any, serialize_query: Callable[[Any], str]) -> str:
    """The plan-cache key of `query`: its serialisation with generated aliases made canonical.

    "c " and the canonical text (then one space and the signature of each
    renamed union), or "r " and the plain text when there is nothing to rename
    or an alias already uses the canonical prefix. Every alias changed is put
    back before returning, also when the serialiser raises.
    """
    refs: list = []
    unions: list = []
    _walk(query, set(), refs, unions)

    eligible: dict[str, bool] = {}
    by_alias: dict[str, list] = {}
    for ref in refs:
        alias = ref.__dict__.get("alias")
        if not isinstance(alias, str):
            continue
        text = str.__str__(alias)  # the plain text of a CallableString
        if text not in eligible:
            eligible[text] = True
            by_alias[text] = []
        by_alias[text].append(ref)
        if not ref.__dict__.get("_auto_alias"):
            eligible[text] = False
    union_aliases = [
        alias
        for alias in (getattr(union, "alias", None) for union in unions)
        if isinstance(alias, str)
    ]
    if any(text.startswith(_CANON_PREFIX) for text in (*eligible, *union_aliases)):
        return _RAW_TAG + serialize_query(query)

    renames = []
    next_index = 0
    for text, is_eligible in eligible.items():
        if not is_eligible:
            continue
        canonical = f"{_CANON_PREFIX}{next_index}"
        next_index += 1
        renames.extend((ref, ref.__dict__["alias"], canonical) for ref in by_alias[text])
    if not renames and not unions:
        return _RAW_TAG + serialize_query(query)

    restore: list = []
    signatures: list[str] = []
    try:
        for ref, previous, canonical in renames:
            restore.append((ref, previous))
            ref.alias = CallableString(canonical, ref)
        # Nested unions are met after the union holding them: signing in
        # reverse gives the outer signature the inner ones' canonical names.
        for union in reversed(unions):
            previous = getattr(union, "alias", None)
            if not isinstance(previous, str):
                continue
            try:
                signature = serialize_query(union)
            except Exception:  # noqa: BLE001 - that union keeps its own alias
                continue
            digest = hashlib.blake2b(signature.encode("utf-8"), digest_size=16).hexdigest()
            restore.append((union, previous))
            union.alias = _UNION_PREFIX + digest
            signatures.append(signature)
        text = serialize_query(query)
    finally:
        for obj, previous in restore:
            obj.alias = previous
    return _CANON_TAG + text + "".join(" " + signature for signature in signatures)


def canonical_signature(query: Any, serialize_query: Callable[[Any], str]) -> str:
    """A rebuild-stable structural identity of `query`: the text of its plan-cache key."""
    return canonical_plan_cache_key(query, serialize_query)


# ----------------------------------------------------------------------
# The structural key: the same identity without serialising
# ----------------------------------------------------------------------

_KEY_TAG = "s"
_DECLARED_KEY_TAG = "d"
# The alias a query or union draws from the model's counter when not named.
_GENERATED_QUERY_ALIAS_RE = re.compile(r"query_[0-9]+")


def _model_of(query: Any) -> Any:
    """The model a query or a set operation (its first member's) compiles against."""
    members = query.__dict__.get("queries")
    return members[0].model if members else getattr(query, "model", None)


class _Unkeyable(Exception):
    """Raised inside the structural walk for a value it cannot identify safely."""


def plan_cache_key(query: Any, serialize_query: Callable[[Any], str]) -> Any:
    """The plan-cache key of `query`, built from its object structure where that is safe.

    Serialising a query runs the serialiser's analyses, which costs more than
    a compiled plan saves on a small answer. The structural key is a tuple of
    every field of every node reachable from the query, in a fixed walk:
    scalars by type and value, model objects (concepts, properties, ...) by
    identity (the cache is emptied whenever the schema moves), generated
    aliases by the order they are met, nodes met again by the position of
    their first visit. Two queries get one key only when their trees are equal
    node for node, so a change anywhere in the query changes the key. A query
    holding anything the walk cannot identify (path walks, data frames, ...)
    falls back to `canonical_plan_cache_key`.
    """
    key = structural_plan_key(query)
    return key if key is not None else canonical_plan_cache_key(query, serialize_query)


def structural_plan_key(query: Any) -> tuple | None:
    """The structural key of `plan_cache_key`, or None when the query needs the text key.

    None whenever a path walk is reachable, so a structural key never depends
    on traversal names.
    """
    return with_room(query, _structural_key, query)


def _structural_key(query: Any) -> tuple | None:
    # A compile where whole entities give their declared members only is another plan.
    declared = declared_members_only(_model_of(query))
    tokens: list = [_DECLARED_KEY_TAG if declared else _KEY_TAG]
    try:
        _key_walk(query, tokens, {}, {})
    except _Unkeyable:
        return None
    return tuple(tokens)


# The key is a flat tuple read as a prefix code: a class object opens every
# value but a text, None, True and False, and says what follows it (a node's
# field names and values, a number, a list's items up to `_END`, ...). Texts
# stand as themselves, so no token is built for them; a class object, the
# end mark and the names tuples never equal a text, and a number never stands
# where a text or a flag could, so `1` and `True` cannot be confused.


class _End:
    """Closes a list, a mapping or a node."""


_END = _End


class _Seen:
    """Opens a reference to the node first met at the index that follows."""


class _Alias:
    """Opens a generated alias, by the order its text was first met."""


class _UserAlias:
    """Opens an alias the user chose (the text, or the repr of a value that is not one)."""


class _ModelObject:
    """Opens a model object (concept, property, ...): its class, then its identity."""


# Fields that point back at an object already being walked or at engine state.
_BACK_POINTERS = frozenset({"ref_obj", "con"})
# What a run sets on a query it answered, copied back from the plan-cache entry.
_RESULT_FLAGS = frozenset({"is_contradiction", "is_unsolvable"})
# The fields each kind of node leaves out of its key (besides the back
# pointers, whose names stay): a reference's alias is keyed first, and so is
# a query's or union's when generated.
_REF_LEFT_OUT = frozenset({"alias"})
_QUERY_LEFT_OUT = _RESULT_FLAGS
_QUERY_LEFT_OUT_NO_CTES = _RESULT_FLAGS | {"_graph_ctes"}
_QUERY_LEFT_OUT_ALIAS = _RESULT_FLAGS | {"alias"}
_QUERY_LEFT_OUT_ALIAS_NO_CTES = _RESULT_FLAGS | {"alias", "_graph_ctes"}
# Each of those sets with the back pointers, whose values are skipped too.
_SKIPPED = {
    left_out: left_out | _BACK_POINTERS
    for left_out in (
        _REF_LEFT_OUT,
        _QUERY_LEFT_OUT,
        _QUERY_LEFT_OUT_NO_CTES,
        _QUERY_LEFT_OUT_ALIAS,
        _QUERY_LEFT_OUT_ALIAS_NO_CTES,
    )
}

_NONE_OR_BOOL = 0
_TEXT = 1
_ALIAS_TEXT = 2
_INTEGER = 3
_BY_REPR = 4
_LIST = 5
_DICT = 6
_NODE = 7
_REFERENCE = 8
_QUERY = 9
_UNION = 10
_MODEL_OBJECT = 11
_UNKEYABLE = 12

# How the walk treats the values of one class, decided once per class: the
# walk runs on every query, so it dispatches on the exact type.
_KINDS: dict[type, int] = {
    type(None): _NONE_OR_BOOL,
    bool: _NONE_OR_BOOL,
    str: _TEXT,
    int: _INTEGER,
    float: _BY_REPR,
    list: _LIST,
    tuple: _LIST,
    dict: _DICT,
}
_NODE_KINDS = {ConceptReference: _REFERENCE, Query: _QUERY, UnionQuery: _UNION}


def _kind_of(cls: type) -> int:
    kind = _KINDS.get(cls)
    if kind is not None:
        return kind
    module = getattr(cls, "__module__", "") or ""
    if issubclass(cls, str):
        kind = _ALIAS_TEXT if cls is CallableString else _BY_REPR
    elif issubclass(cls, int) and not issubclass(cls, bool):
        kind = _INTEGER
    elif issubclass(cls, (float, complex, bytes)):
        kind = _BY_REPR
    elif issubclass(cls, (list, tuple)):
        kind = _LIST
    elif issubclass(cls, dict):
        kind = _DICT
    elif module in ("datetime", "decimal", "uuid"):
        kind = _BY_REPR
    elif not module.startswith("korvo_duckdb"):
        kind = _UNKEYABLE
    elif cls in _TRAVERSAL_CLASSES or cls is DataFrameWrapper:
        kind = _UNKEYABLE
    elif cls in _STOP_CLASSES or cls is node_kinds.Model:
        kind = _MODEL_OBJECT
    else:
        kind = _NODE_KINDS.get(cls, _NODE)
    _KINDS[cls] = kind
    return kind


def _key_walk(obj: Any, out: list, seen: dict[int, int], aliases: dict[str, int]) -> None:
    # One call per value: a node's fields are walked here, and its text and
    # flag fields appended without a call. The walk runs on every warm query.
    cls = type(obj)
    kind = _KINDS.get(cls)
    if kind is None:
        kind = _kind_of(cls)
    if kind <= _TEXT:
        out.append(obj)
        return
    if kind == _INTEGER:
        out += (cls, int(obj))
        return
    if kind == _ALIAS_TEXT:
        out += (_Alias, _alias_index(obj, aliases))
        return
    if kind == _UNKEYABLE:
        raise _Unkeyable
    if kind == _MODEL_OBJECT:
        out += (_ModelObject, cls, id(obj))
        return
    marker = seen.get(id(obj))
    if marker is not None:
        out += (_Seen, marker)
        return
    seen[id(obj)] = len(seen)
    if kind >= _NODE:
        fields = getattr(obj, "__dict__", None)
        if type(fields) is not dict:
            raise _Unkeyable
        out.append(cls)
        if kind == _NODE:
            out.append(tuple(fields))
            left_out = _BACK_POINTERS
        else:
            left_out = _left_out_keyed(kind, fields, out, aliases)
            out.append(tuple([name for name in fields if name not in left_out]))
            left_out = _SKIPPED[left_out]
        kinds = _KINDS
        for attribute, value in fields.items():
            if attribute in left_out:
                continue
            value_cls = type(value)
            value_kind = kinds.get(value_cls)
            # The commonest leaves, without a call: texts, flags and model
            # objects (never entered, so never marked as seen).
            if value_kind is not None and value_kind <= _TEXT:
                out.append(value)
            elif value_kind == _MODEL_OBJECT:
                out += (_ModelObject, value_cls, id(value))
            else:
                _key_walk(value, out, seen, aliases)
        out.append(_END)
    elif kind == _LIST:
        out.append(cls)
        for item in obj:
            _key_walk(item, out, seen, aliases)
        out.append(_END)
    elif kind == _DICT:
        if any(type(name) is not str for name in obj):
            raise _Unkeyable
        out += (cls, tuple(obj))
        for value in obj.values():
            _key_walk(value, out, seen, aliases)
        out.append(_END)
    else:
        out += (cls, str.__str__(obj) if isinstance(obj, str) else repr(obj))


def _left_out_keyed(kind: int, fields: dict, out: list, aliases: dict[str, int]) -> frozenset:
    """The fields of a reference, query or union the key leaves out, its alias keyed first.

    A generated alias is keyed by the order it is met; a reference's alias
    chosen by the user, as itself. A run's result flags are what compiling
    found, not what it read: a query run again with its flags set is the same
    query. An empty `_graph_ctes` reads as an absent one.
    """
    alias = fields.get("alias")
    if kind == _REFERENCE:
        if isinstance(alias, str) and fields.get("_auto_alias"):
            out += (_Alias, _alias_index(alias, aliases))
        else:
            out += (_UserAlias, str.__str__(alias) if isinstance(alias, str) else repr(alias))
        return _REF_LEFT_OUT
    no_ctes = "_graph_ctes" in fields and fields["_graph_ctes"] == {}
    # A union's alias never reaches its statement (the text key renames
    # every one); a query's does only when the user chose it.
    if isinstance(alias, str) and (kind == _UNION or _GENERATED_QUERY_ALIAS_RE.fullmatch(alias)):
        out += (_Alias, _alias_index(alias, aliases))
        return _QUERY_LEFT_OUT_ALIAS_NO_CTES if no_ctes else _QUERY_LEFT_OUT_ALIAS
    return _QUERY_LEFT_OUT_NO_CTES if no_ctes else _QUERY_LEFT_OUT


def _alias_index(alias: str, aliases: dict[str, int]) -> int:
    """A generated alias by the order its text is first met, so rebuilds agree."""
    text = str.__str__(alias)
    if text.startswith(_CANON_PREFIX):
        raise _Unkeyable
    return aliases.setdefault(text, len(aliases))
