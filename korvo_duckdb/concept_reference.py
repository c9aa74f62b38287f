"""Variables of concepts, and the explanation of a member a concept lacks.

A variable (`ConceptReference`, made by ``Person.ref("p")``) is a node of the
query tree: it resolves its members through its concept, which it reads only
by its fields (`properties`, `extends`, `model`), so the nodes below the
declarations can build and subclass it. A member neither the concept nor its
parents declare is refused with the concepts that do declare it, and the paths
that reach them.

>>> p = Person.ref("p")  # doctest: +SKIP
>>> p.alias("who")  # the alias string names the variable in a projection
"""

from __future__ import annotations

import difflib
from collections import deque
from typing import Any, Self

from korvo_duckdb.expression import (
    AliasedExpression,
    BaseExpression,
    PropertyReference,
    check_alias_name,
)
from korvo_duckdb.node_kinds import registers_kind

__all__ = [
    "CONCEPT_ATTRIBUTE_BLOCKLIST",
    "CallableString",
    "ConceptReference",
    "UNDECLARED_PROPERTY_TAIL",
    "describe_property_reachability",
    "find_reachable_property_paths",
    "find_sibling_property_concepts",
    "undeclared_property_message",
]

# Names that attribute resolution on a concept or a variable never treats as a
# member: the library probes nodes for these, and a probe must fail at once.
CONCEPT_ATTRIBUTE_BLOCKLIST = frozenset(
    {
        "Concept", "Enum", "OriginalConcept", "Property", "Relationship",
        "active_target", "arg", "args", "children", "concept", "concept_ref",
        "define", "definition", "df", "expr", "exprs", "filters", "func",
        "get_identity_scheme", "get_pk_column", "identify_by",
        "is_concept_to_concept", "left", "lookup_fields", "model", "op",
        "original_call", "original_concept", "projections", "prop_obj",
        "prop_ref", "properties", "relationship_path", "right", "select",
        "semiring", "source_concept_name", "sync", "synced", "table",
        "table_name", "target", "target_concept_name", "target_type", "to_df",
        "to_pandas", "values", "where", "wrapper",
    }
)  # fmt: skip

UNDECLARED_PROPERTY_TAIL = (
    ". Undeclared properties are not auto-created -- declare it first (e.g. via "
    "Concept.new(...), model.data(df).to_schema(), or defining a Property "
    "explicitly) before accessing it."
)


def undeclared_property_message(concept: Any, name: str) -> str:
    """The message for a member that a concept neither declares nor inherits; a
    member of a close spelling is named (``p.nmae``: did you mean 'name'?)."""
    message = (
        f"{concept.__dict__.get('_concept_name', '?')} has no property {name!r}"
        f"{UNDECLARED_PROPERTY_TAIL}"
    )
    close = difflib.get_close_matches(name, _member_names(concept), n=1, cutoff=0.6)
    return message + (f" Did you mean {close[0]!r}?" if close else "")


def _member_names(concept: Any) -> list[str]:
    """The members a concept declares and inherits, by name."""
    names: list[str] = []
    pending = [concept]
    while pending:
        current = pending.pop()
        names.extend(str(member) for member in current.__dict__.get("properties", None) or {})
        pending.extend(current.__dict__.get("extends", None) or ())
    return list(dict.fromkeys(names))


# ----------------------------------------------------------------------
# Alias strings and variables
# ----------------------------------------------------------------------


class CallableString(str):
    """A string subclass that supports method call syntax to alias expressions."""

    ref_obj: Any

    def __new__(cls, value: Any, ref_obj: Any = None) -> Self:
        string = super().__new__(cls, value)
        string.ref_obj = ref_obj
        return string

    def __call__(self, alias_name: Any = None) -> Any:
        if alias_name is None:
            return self
        check_alias_name(alias_name)
        return AliasedExpression(self.ref_obj, alias_name)


@registers_kind
class ConceptReference(BaseExpression):
    """Represents a specific variable or alias reference of a Concept in a query.

    Allows self-joins and pairwise traversals: ``a, b = Person.ref("a"), Person.ref("b")``.
    """

    _child_fields = ()

    def __init__(self, concept: Any, alias: Any) -> None:
        self.concept = concept
        self.alias = CallableString(alias, self)
        self.is_optional = False

    def optional(self) -> ConceptReference:
        """Make this variable optional in its query; returns the same variable."""
        self.is_optional = True
        return self

    def __getattr__(self, name: str) -> Any:
        """Intercepts property access to return a PropertyReference bound to this alias."""
        return _resolve_reference_property(self, name)

    def __getitem__(self, key: str) -> Any:
        return _resolve_reference_property(self, key)

    def __repr__(self) -> str:
        return self.alias


def _resolve_reference_property(variable: ConceptReference, name: str) -> Any:
    """The member `name` seen through `variable`, or an AttributeError.

    A module function rather than a method: every member of the class would
    shadow a property of the same name.
    """
    fields = variable.__dict__
    if name.startswith("_") or name in CONCEPT_ATTRIBUTE_BLOCKLIST:
        raise AttributeError(
            f"ConceptReference '{fields.get('alias', '?')}' has no attribute '{name}'"
        )
    concept = fields.get("concept")
    if concept is None:
        raise AttributeError(f"ConceptReference without a concept has no attribute '{name}'")
    properties = concept.properties
    if name == "id" and "id" not in properties:
        scheme = concept.get_identity_scheme()
        if len(scheme) == 1 and "id" not in scheme:
            return getattr(variable, next(iter(scheme)))
        if "id" not in properties:
            concept.id  # noqa: B018 - the concept declares its "id" on first access
    if name not in properties:
        try:
            getattr(concept, name)
        except AttributeError:
            pass
    if name in properties:
        return PropertyReference(variable, name, properties[name])
    # Parents before the sibling diagnostic: a member declared on a parent
    # after this concept was made is found, as it is on the concept itself.
    for parent in concept.extends:
        try:
            inherited = getattr(parent, name)
            if isinstance(inherited, PropertyReference):
                return PropertyReference(variable, name, inherited.prop_obj)
        except AttributeError:
            continue
    siblings = find_sibling_property_concepts(concept.model, concept, name)
    if siblings:
        raise AttributeError(
            f"{concept._concept_name} has no property {name!r}."
            + describe_property_reachability(concept.model, concept._concept_name, name, siblings)
        )
    raise AttributeError(undeclared_property_message(concept, name))


# ----------------------------------------------------------------------
# Missing-property diagnostics
# ----------------------------------------------------------------------


def _registered_concepts(model: Any) -> list:
    # The registry itself, which `Model.concepts` copies: every model-like
    # owner has it, and a copy is all these readers need.
    return list(model._concepts.values())


def _is_cte_backed(concept: Any) -> bool:
    return bool(getattr(concept, "_is_cte_backed", False))


def find_sibling_property_concepts(model: Any, requesting_concept: Any, name: str) -> list[str]:
    """Names of the other concepts that declare a member `name`, in registry order."""
    if name == "id" or _is_cte_backed(requesting_concept):
        return []
    return [
        concept._concept_name
        for concept in _registered_concepts(model)
        if concept is not requesting_concept
        and not _is_cte_backed(concept)
        and name in (getattr(concept, "properties", None) or {})
    ]


def find_reachable_property_paths(
    model: Any, start_concept_name: str, prop_name: str, max_hops: int = 3
) -> list[list[str]]:
    """Every shortest chain of concept-valued members from the start to an owner of `prop_name`.

    An owner is a concept with a plain (not concept-valued) member of that name;
    the search never continues through an owner and stops after `max_hops` hops.
    """
    own: dict[str, set[str]] = {}
    fks: dict[str, list[tuple[str, str]]] = {}
    for concept in _registered_concepts(model):
        key = concept._concept_name
        own[key] = set()
        fks[key] = []
        for member_name, prop in (getattr(concept, "properties", None) or {}).items():
            if getattr(prop, "is_concept_to_concept", False):
                target = getattr(prop, "target_concept_name", None)
                if target:
                    fks[key].append((member_name, target))
            else:
                own[key].add(member_name)
    if start_concept_name not in own:
        return []
    found: list[list[str]] = []
    depth_of: dict[str, int] = {start_concept_name: 0}
    pending: deque[tuple[str, list[str]]] = deque([(start_concept_name, [])])
    while pending:
        node, path = pending.popleft()
        if len(path) >= max_hops:
            continue
        for member_name, target in fks.get(node, ()):
            step = [*path, member_name]
            if prop_name in own.get(target, ()):
                found.append(step)
                continue
            previous_depth = depth_of.get(target)
            if previous_depth is not None and previous_depth != len(step):
                continue
            depth_of[target] = len(step)
            pending.append((target, step))
    if not found:
        return []
    shortest = min(len(path) for path in found)
    return [path for path in found if len(path) == shortest]


def _walk_to_target_concept_name(model: Any, start_concept_name: str, path: list[str]) -> str:
    """The concept reached by following `path` from the start; a broken step stays put."""
    node = start_concept_name
    for member_name in path:
        concept = model._concepts.get(node)
        prop = concept.properties.get(member_name) if concept is not None else None
        target = getattr(prop, "target_concept_name", None) if prop is not None else None
        if target:
            node = target
    return node


def describe_property_reachability(
    model: Any, start_concept_name: str, prop_name: str, siblings: list[str]
) -> str:
    """The text appended to a missing-property error: where the name is declared and how to get there."""
    if not siblings:
        return ""
    paths = find_reachable_property_paths(model, start_concept_name, prop_name)
    if not paths:
        return (
            f"\n\nNot reachable from {start_concept_name} (within 3 hops). "
            f"Defined on: {', '.join(siblings)}"
        )
    reached = [
        (path, _walk_to_target_concept_name(model, start_concept_name, path)) for path in paths
    ]
    dotted = [".".join([start_concept_name, *path, prop_name]) for path, _ in reached]
    width = max(len(text) for text in dotted)
    lines = [
        f"    {text.ljust(width)}    ({target})"
        for text, (_, target) in zip(dotted, reached, strict=True)
    ]
    result = f"\n\nReachable from {start_concept_name}:\n" + "\n".join(lines)
    reached_names = {target for _, target in reached}
    unreachable = [name for name in siblings if name not in reached_names]
    if unreachable:
        result += f"\n\nAlso defined on, but not reachable from {start_concept_name}: " + ", ".join(
            unreachable
        )
    return result
