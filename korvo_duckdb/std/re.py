# The regular-expression builders under the familiar short name: ``from
# korvo_duckdb.std.re import search``. A wildcard import yields the five
# matcher names only; the `regexp_` builders are members all the same.

from korvo_duckdb.std.regex import *  # noqa: F403
from korvo_duckdb.std.regex import findall, fullmatch, match, search, sub

__all__ = ["findall", "fullmatch", "match", "search", "sub"]
