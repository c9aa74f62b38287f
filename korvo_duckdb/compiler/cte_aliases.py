"""One CTE-concept alias per structurally identical sub-query, per model and namespace.

An embedded query becomes a concept named after its alias, and every build of a
query mints fresh aliases. `_stable_cte_alias` hands a sub-query the alias that
the first sub-query of the same structure claimed on the same model, so the
concept registered for that one is found and reused instead of a new one being
declared on every run. The registry (``model._cte_alias_registry``, created on
first use, never pruned) is keyed by namespace, a NUL and the sub-query's
canonical signature. Namespaces keep callers that register differently shaped
concepts for the same text apart: "cte" (columns col_0, col_1, ...) and
"to_concept" (columns named after the projections).

    >>> _stable_cte_alias(model, embedded_union)  # doctest: +SKIP
    'union_12'
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb import union_concept
from korvo_duckdb.compiler.alias_canon import canonical_signature
from korvo_duckdb.compiler.ast_serializer_query import serialize_query

__all__ = ["_stable_cte_alias"]

_REGISTRY_ATTR = "_cte_alias_registry"


def _stable_cte_alias(model: Any, sub_query: Any, namespace: str = "cte") -> str | None:
    """The alias to register `sub_query`'s concept under, or None when no key can be computed.

    Either the alias a structurally identical sub-query claimed before in this
    namespace, or the sub-query's own, claimed by this call. `sub_query` itself
    is never changed; the caller decides whether to adopt the answer.
    """
    alias = getattr(sub_query, "alias", None)
    if not isinstance(alias, str):
        return None
    try:
        key = namespace + "\x00" + canonical_signature(sub_query, serialize_query)
    except Exception:  # noqa: BLE001 - a sub-query without a key keeps its own alias
        return None
    fields = model.__dict__
    registry = fields.get(_REGISTRY_ATTR)
    if registry is None:
        registry = fields[_REGISTRY_ATTR] = {}
    claimed = registry.get(key)
    if claimed is not None:
        return claimed
    plain = str.__str__(alias)
    registry[key] = plain
    return plain


# A union turned into a concept (`union(...).to_concept()`) shares its concept
# with structurally identical unions the same way, in a namespace of its own.
union_concept.install_shared_alias(_stable_cte_alias)
