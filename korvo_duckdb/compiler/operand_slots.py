"""The operand slots the query serialiser's analyses read and walk.

The aggregate walks and the structural comparison look only at the fields
`expr`, `exprs`, `arg`, `args`, `left` and `right` (the comparison adds an
aggregate's `_filters` and `_per`). They are read from the instance's own
fields: concepts, concept references and property references have none of
them, and probing those for a missing member would declare a property or start
a traversal.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_helpers import ConceptReference
from korvo_duckdb.expression import PropertyReference

__all__ = [
    "COMPARED_SLOTS",
    "WALKED_SLOTS",
    "own_fields",
    "property_reference_class",
    "slot_children",
    "variable_classes",
]

WALKED_SLOTS = ("expr", "exprs", "arg", "args", "left", "right")
COMPARED_SLOTS = (*WALKED_SLOTS, "_filters", "_per")
_NO_FIELDS: dict = {}


_VARIABLE_CLASSES = (Concept, ConceptReference)
# Nodes with no operand slots of their own: probing them would declare a
# property or start a traversal.
_SLOTLESS_CLASSES = (Concept, ConceptReference, PropertyReference)


def variable_classes() -> tuple[type, type]:
    """`Concept` and `ConceptReference`: the classes of a query's variables."""
    return _VARIABLE_CLASSES


def property_reference_class() -> type:
    """`PropertyReference`, the class of a read of a property."""
    return PropertyReference


def own_fields(node: Any) -> dict:
    """The fields of `node` a slot may be read from; none for variables and property references."""
    if isinstance(node, _SLOTLESS_CLASSES):
        return _NO_FIELDS
    return getattr(node, "__dict__", None) or _NO_FIELDS


def slot_children(node: Any) -> Iterator[Any]:
    """The operands of `node` in slot order: `expr`, each of `exprs`, `arg`,
    each of `args` (a list among them stands for its items), `left`, `right`.

    None operands are yielded too; the walkers skip them.
    """
    fields = own_fields(node)
    if not fields:
        return
    if "expr" in fields:
        yield fields["expr"]
    yield from fields.get("exprs") or ()
    if "arg" in fields:
        yield fields["arg"]
    for item in fields.get("args") or ():
        if isinstance(item, list):
            yield from item
        else:
            yield item
    if "left" in fields:
        yield fields["left"]
    if "right" in fields:
        yield fields["right"]
