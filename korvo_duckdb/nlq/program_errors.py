"""Failures of generated code, told without the values the code read.

An error that generated code ran into is text for the next prompt, for the
caller's log and for the `ask` command's error stream: none of them may carry
what the code read from the database. The text is the error's kind and its own
message with every quoted text and every number cut out, except where the same
text stands in the program itself or names something of the schema or a type.

>>> describe_program_failure(ValueError("invalid literal for int(): 'secret-7'"), "x = 1", set())
"ValueError: invalid literal for int(): '…'"
"""

from __future__ import annotations

import builtins
import re
from collections.abc import Iterable

__all__ = ["CUT", "cut_values", "describe_program_failure"]

CUT = "…"

_QUOTED = re.compile(r"'([^'\n]*)'|\"([^\"\n]*)\"")
_NUMBER = re.compile(r"(?<![\w.])(?:0[xX][0-9a-fA-F]+|\d+(?:\.\d+)?(?:[eE][-+]?\d+)?)(?![\w])")
_NAME_CHAIN = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*")
# A table alias of a compiled query: a concept's name and a number.
_ALIAS_STEM = re.compile(r"_\d+$")

# The names of the kinds of values an error may name ('int' and 'str', say).
_TYPE_NAMES = frozenset(
    {name for name, value in vars(builtins).items() if isinstance(value, type)}
    | {
        "NoneType",
        "function",
        "method",
        "builtin_function_or_method",
        "generator",
        "DataFrame",
        "Series",
        "Query",
        "UnionQuery",
        "Concept",
        "PropertyReference",
        "ConceptReference",
    }
)


def _written_in(text: str, program: str) -> bool:
    """Whether `text` stands in the program as a whole, not as part of a longer word."""
    return re.search(r"(?<!\w)" + re.escape(text) + r"(?!\w)", program) is not None


def _numbers_of(program: str) -> frozenset[str]:
    return frozenset(_NUMBER.findall(program))


def _is_a_name(text: str, names: set[str] | frozenset[str]) -> bool:
    """Whether `text` is a name of the schema or a type, or a dotted chain of them
    (a compiled query's alias counts as its concept's name)."""
    if not _NAME_CHAIN.fullmatch(text):
        return False
    return all(
        part in names or part in _TYPE_NAMES or _ALIAS_STEM.sub("", part) in names
        for part in text.split(".")
    )


# Counts in the library's own refusals: no value read from the database.
_LIBRARY_COUNTS = re.compile(
    r"\(within \d+ hops\)|takes \d+ arguments?\b|\b\d+ (?:were|was) given\b"
    r"|\b\d+ arguments? (?:were|was) given\b|\b\d+ index value\(s\)"
)


def cut_values(text: str, program: str, names: Iterable[str]) -> str:
    """`text` with each quoted text and number that the program does not hold and
    that names nothing known replaced by "…"; the counts of the library's own
    refusals ("within 3 hops", "takes 2 arguments") stay."""
    pieces = []
    last = 0
    for match in _LIBRARY_COUNTS.finditer(text):
        pieces.append(_cut_values(text[last : match.start()], program, names))
        pieces.append(match.group(0))
        last = match.end()
    pieces.append(_cut_values(text[last:], program, names))
    return "".join(pieces)


def _cut_values(text: str, program: str, names: Iterable[str]) -> str:
    known = frozenset(names)
    numbers = _numbers_of(program)

    def quoted(match: re.Match) -> str:
        inner = match.group(1) if match.group(1) is not None else match.group(2)
        if inner == "" or _written_in(inner, program) or _is_a_name(inner, known):
            return match.group(0)
        quote = match.group(0)[0]
        return f"{quote}{CUT}{quote}"

    def number(match: re.Match) -> str:
        return match.group(0) if match.group(0) in numbers else CUT

    pieces = []
    last = 0
    # Quoted texts first, so that a number inside one is judged with it.
    for match in _QUOTED.finditer(text):
        pieces.append(_NUMBER.sub(number, text[last : match.start()]))
        pieces.append(quoted(match))
        last = match.end()
    pieces.append(_NUMBER.sub(number, text[last:]))
    return "".join(pieces)


def describe_program_failure(error: BaseException, program: str, names: Iterable[str]) -> str:
    """The error's kind and its message with the values cut."""
    kind = type(error).__name__
    if isinstance(error, AssertionError):
        # Its message is whatever value the program put after the condition.
        message = str(error) if _written_in(str(error), program) else ""
    else:
        message = cut_values(str(error), program, names)
    return f"{kind}: {message}"
