"""Refusals of call shapes that a property's roles cannot bind.

Calling a property, a relationship or a reference to either with the wrong
number or kind of arguments would otherwise read as another call form and
compile to a query that answers something else. Property, relationship and
reference calls share these checks; they read only the property's own
fields, so the nodes below the declarations can run them too.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb import node_kinds

__all__ = [
    "in_stored_order",
    "raise_if_argument_of_another_concept",
    "raise_if_extra_index_roles_called",
    "raise_if_index_role_in_target_position",
    "raise_if_weighted_binary_call_omits_value",
]


def _display_name(prop: Any) -> str:
    return repr(getattr(prop, "name", "?"))


def _index_roles(prop: Any) -> list:
    return list(getattr(prop, "extra_primitive_roles", None) or [])


def _is_weighted_binary(prop: Any) -> bool:
    return bool(getattr(prop, "is_concept_to_concept", False)) and (
        getattr(prop, "target_type", None) is not None
        or getattr(prop, "value_type", None) is not None
    )


def _is_concept_like(value: Any) -> bool:
    return isinstance(value, (node_kinds.Concept, node_kinds.ConceptReference))


def raise_if_extra_index_roles_called(
    prop: Any, arg_count: int, expected: int, spelling: str
) -> None:
    """Refuse more arguments than a weighted-binary property's roles can bind."""
    roles = _index_roles(prop)
    expected += len(roles)
    if arg_count <= expected or not _is_weighted_binary(prop):
        return
    name = _display_name(prop)
    if roles:
        role_names = ", ".join(str(role[1]) for role in roles)
        raise TypeError(
            f"Property {name} is a weighted-binary relation indexed by {role_names}, "
            f"so the {spelling} takes {expected} arguments (its concepts, one value "
            f"per index role, then the value); {arg_count} were given."
        )
    raise TypeError(
        f"Property {name} is a weighted-binary property (2 concepts + 1 value), so "
        f"the {spelling} takes {expected} arguments; {arg_count} were given. To "
        "index the value by something in addition to its two concepts -- a quantity "
        "that also varies by day -- declare the extra role in the reading itself, "
        'e.g. f"{A} to {B} on day {Integer:t} has {Float:qty}".'
    )


def raise_if_index_role_in_target_position(prop: Any, args: Any) -> None:
    """Refuse a primitive where a 3-argument call expects the target concept."""
    if len(args) < 2 or not isinstance(args[1], node_kinds.PrimitiveReference):
        return
    if _index_roles(prop) or not _is_weighted_binary(prop):
        return
    raise TypeError(
        f"Property {_display_name(prop)} is a weighted-binary property (2 concepts + "
        "1 value), and the second argument of a 3-argument call is its TARGET "
        "CONCEPT -- a primitive was given instead, which reads as the dotted call "
        "form with an extra index role (a.prop(b, index, value)). A value indexed by "
        "something in addition to its two concepts isn't representable yet; its "
        "bridge table has exactly (source_key, target_key, value) columns. Use the "
        "3-argument direct form Prop(source, target, value), or declare a concept "
        "for the extra index."
    )


def raise_if_weighted_binary_call_omits_value(prop: Any, args: Any, spelling: str) -> None:
    """Refuse a weighted-binary call given two concepts and no value."""
    if len(args) != 2 or not _is_weighted_binary(prop) or not _is_concept_like(args[1]):
        return
    name = _display_name(prop)
    roles = _index_roles(prop)
    if roles:
        n_index = len(roles)
        role_names = ", ".join(str(role[1]) for role in roles)
        raise TypeError(
            f"{name} is a weighted-binary relation indexed by {role_names}, so the "
            f"{spelling} takes {n_index + 3} arguments (source, target, {n_index} "
            "index value(s), value); 2 were given, both concepts, leaving no index "
            "or value argument."
        )
    raise TypeError(
        f"{name} is a weighted-binary relationship (2 concepts + 1 value), so the "
        f"{spelling} takes 3 arguments; 2 were given, both concepts, leaving no value "
        "argument. Pass the value too -- Prop(source, target, value) -- or use the "
        "dotted form source.prop(target, value). Reading the pairs without the value "
        "is not a supported spelling: it used to compile to a query that silently "
        "returned no rows."
    )


def _value_between_ends(prop: Any) -> bool:
    """Whether the reading names the value between its two concepts:
    ``f"{Town} is {Float:d} km from {Town}"``."""
    reading = getattr(prop, "fstring", None)
    if not isinstance(reading, str) or _index_roles(prop) or not _is_weighted_binary(prop):
        return False
    first = reading.find("{Concept:")
    second = reading.find("{Concept:", first + 1)
    value = reading.find("{Primitive:", first + 1)
    return 0 <= first < value < second


def in_stored_order(prop: Any, args: tuple, dotted: bool = False) -> tuple:
    """`args` as the call reads them, (source, target, value), when they follow a reading
    that names the value between the two concepts; otherwise unchanged.

    ``dist(a, km, b)`` over ``f"{Town} is {Float:d} km from {Town}"`` is
    ``dist(a, b, km)``, and ``a.dist(km, b)`` is ``a.dist(b, km)``: a value
    where the target concept is read would otherwise be refused, or taken
    as the target. `dotted` says the source is the reference called on.
    """
    if not _value_between_ends(prop):
        return args
    start = 0 if dotted else 1
    if len(args) != start + 2:
        return args
    value, target = args[start], args[start + 1]
    if _is_concept_like(value) or not _is_concept_like(target):
        return args
    return (*args[:start], target, value)


def _concept_of(value: Any) -> Any:
    if isinstance(value, node_kinds.ConceptReference):
        return value.concept
    return value


def _lineage(concept: Any) -> set[int]:
    """The identities of `concept` and every concept it extends, transitively."""
    seen: set[int] = set()
    stack = [concept]
    while stack:
        current = stack.pop()
        if current is None or id(current) in seen:
            continue
        seen.add(id(current))
        stack.extend(getattr(current, "extends", None) or ())
    return seen


def _union_members(concept: Any) -> tuple:
    if getattr(concept, "_is_concept_union", False) is not True:
        return ()
    return tuple(getattr(concept, "_union_members", None) or ())


def _fits_role(given: Any, wanted: Any) -> bool:
    """Whether a variable of `given` may stand where the reading names `wanted`.

    A subconcept stands for its parent and a parent for its subconcept (the
    join keeps the rows that are both); a union takes any of its members.
    """
    if given is wanted:
        return True
    if id(wanted) in _lineage(given) or id(given) in _lineage(wanted):
        return True
    return any(_fits_role(given, member) for member in _union_members(wanted)) or any(
        _fits_role(member, wanted) for member in _union_members(given)
    )


def _article(name: str) -> str:
    return "an" if name[:1].lower() in "aeiou" else "a"


def raise_if_argument_of_another_concept(prop: Any, args: Any, from_source: bool = False) -> None:
    """Refuse a concept or variable of an unrelated concept where the reading names another.

    Such a call would compile to a join of unrelated keys (each employee paired
    with the employee whose id equals their department's), an answer reported
    as success. The concept arguments are matched to the reading's concept
    places in order: from the source for a member called directly
    (`from_source`); otherwise all of them when the call names the source too,
    the places after the source when it is called on one.
    """
    places = [name for name, _ in getattr(prop, "concepts_and_roles", None) or ()]
    given = [arg for arg in args if _is_concept_like(arg)]
    if not places or not given:
        return
    if from_source:
        # A member called directly names its concepts first, in the reading's
        # order, and its values after them; a None stands in its own place.
        pairs = zip(places, args[: len(places)], strict=False)
    elif len(given) == len(places):
        pairs = zip(places, given, strict=True)
    elif len(given) == len(places) - 1:
        pairs = zip(places[1:], given, strict=True)
    else:
        return
    registry = getattr(getattr(prop, "model", None), "_concepts", None) or {}
    for place, arg in pairs:
        if not _is_concept_like(arg):
            continue
        wanted = registry.get(place)
        concept = _concept_of(arg)
        if wanted is None or not isinstance(concept, node_kinds.Concept) or _union_members(wanted):
            # A union's place is judged where its members are known, in its own words.
            continue
        if _fits_role(concept, wanted):
            continue
        owner = getattr(prop, "source_concept_name", None)
        label = f"{owner}.{prop.name}" if owner else str(prop.name)
        given_name = str(concept.__dict__.get("_concept_name", "?"))
        what = "reference" if isinstance(arg, node_kinds.ConceptReference) else "concept"
        raise TypeError(
            f"{label} takes {_article(str(place))} {place}, not {_article(given_name)} "
            f"{given_name} {what}: pass {_article(str(place))} {place} variable (e.g. "
            f"{place}.ref()) in that place, or follow a link from the {given_name} that "
            f"leads to {_article(str(place))} {place}."
        )
