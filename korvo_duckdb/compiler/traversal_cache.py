"""Forgetting the target a property call bound on its concept reference.

A property call (``p.friend(f)``) records its target on the reference it
starts from, so a chain through the same property reaches the same variable.
Once a rule or a fact is built from the call, the record is dropped, so a
later chain makes a fresh variable.

    >>> reset_traversal_cache(call.prop_ref)  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

__all__ = ["reset_traversal_cache"]


def reset_traversal_cache(prop_ref: Any) -> None:
    """Forget the target a property call bound, so a later chain makes a fresh variable.

    Both records are set to None rather than removed: the reference's lookup
    then takes its branch for a missing bound target.
    """
    concept_ref = getattr(prop_ref, "concept_ref", None)
    name = getattr(prop_ref, "_name", None)
    if concept_ref is not None and name is not None:
        targets = getattr(concept_ref, "_traversed_targets", None)
        if targets is not None:
            targets[name] = None
    fields = getattr(prop_ref, "__dict__", None)
    if fields is not None and "active_target" in fields:
        fields["active_target"] = None
