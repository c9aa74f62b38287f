from __future__ import annotations

from collections.abc import Iterable

COMPOSITE_KEY_SEPARATOR = "_"

# Backslashes are doubled before underscores are escaped, so a part ending in a
# backslash can never pass for an escaped separator: distinct tuples of parts
# always give distinct key texts.
_ESCAPE_TAIL = " AS VARCHAR), '\\', '\\\\'), '_', '\\_')"


def escaped_key_part_sql(part_sql: object) -> str:
    """The SQL of one key part cast to VARCHAR and escaped for joining.

    The cast happens here, not at the callers, so that every site renders a
    number or a date the same way.
    """
    return "replace(replace(CAST(" + str(part_sql) + _ESCAPE_TAIL


def composite_key_sql(part_sqls: Iterable[object]) -> str:
    """The SQL text of a composite identity: the escaped parts joined by "_".

    Every place that computes a composite identity must produce this exact
    text, so that it matches the generated "id" column of the concept's table.
    """
    parts = ", ".join(escaped_key_part_sql(part) for part in part_sqls)
    return "CONCAT_WS('" + COMPOSITE_KEY_SEPARATOR + "', " + parts + ")"
