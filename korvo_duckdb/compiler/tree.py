"""The shape of a query tree, as the compiler's passes read it.

The walkers live with the nodes (`korvo_duckdb.node_tree`), so that the nodes'
own walks and the compiler's read the same child fields.
"""

from korvo_duckdb.node_tree import child_fields, children, field_value, map_children, walk

__all__ = ["child_fields", "children", "field_value", "map_children", "walk"]
