"""Companions of concepts: query variables over a concept and their alias strings.

This is the start of the concept layer's helper module; it holds so far what
expressions need of it. Entity creation, identity dicts, the automatic
declaration of members and the missing-property diagnostics arrive with the
concept layer.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import AliasedExpression, BaseExpression, PropertyReference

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


def undeclared_property_message(concept: Any, name: str) -> str:
    """The message for a member that a concept neither declares nor inherits."""
    return (
        f"{getattr(concept, '_concept_name', '?')} has no property {name!r}. "
        "Undeclared properties are not auto-created -- declare it first (e.g. via "
        "Concept.new(...), model.data(df).to_schema(), or defining a Property "
        "explicitly) before accessing it."
    )


class CallableString(str):
    """A string subclass that supports method call syntax to alias expressions."""

    ref_obj: Any

    def __new__(cls, value: Any, ref_obj: Any = None) -> CallableString:
        string = super().__new__(cls, value)
        string.ref_obj = ref_obj
        return string

    def __call__(self, alias_name: Any = None) -> Any:
        if alias_name is None:
            return self
        return AliasedExpression(self.ref_obj, alias_name)


class ConceptReference(BaseExpression):
    """Represents a specific variable or alias reference of a Concept in a query.

    Allows self-joins and pairwise traversals: ``a, b = Person.ref("a"), Person.ref("b")``.
    """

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
        fields = self.__dict__
        if name.startswith("_") or name in CONCEPT_ATTRIBUTE_BLOCKLIST:
            raise AttributeError(
                f"ConceptReference '{fields.get('alias', '?')}' has no attribute '{name}'"
            )
        concept = fields.get("concept")
        properties = getattr(concept, "properties", None) or {}
        if name in properties:
            return PropertyReference(self, name, properties[name])
        inherited = getattr(concept, name)
        if isinstance(inherited, PropertyReference):
            return PropertyReference(self, name, inherited.prop_obj)
        raise AttributeError(undeclared_property_message(concept, name))

    def __repr__(self) -> str:
        return self.alias
