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

# DuckDB writes a value into its messages between plain quotes, with no escape
# for a quote inside it: the value's extent is known only from the words of the
# message around it. For these formats the value runs from the quote after the
# lead-in to the last closing quote that the format's tail follows (greedy: a
# value that holds the tail itself is cut with it).
_ENGINE_VALUE_FORMATS = (
    re.compile(r"Could not convert string '(?P<value>.*)' to [A-Z_0-9]+", re.DOTALL),
    re.compile(r"with value '(?P<value>.*)' can't be cast", re.DOTALL),
    re.compile(r'Could not parse string "(?P<value>.*)" according to', re.DOTALL),
    re.compile(r'Duplicate key "(?P<value>.*)" violates', re.DOTALL),
)
_QUOTES = "'\""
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


def _closing_quote(text: str, start: int) -> int:
    """Where the quoted text opened at `start` ends: the next quote of its kind that
    no backslash escapes (a Python repr's own escapes) and no letter or digit
    follows (an apostrophe inside a word, "John's", does not end it); -1 when it
    never ends."""
    quote = text[start]
    index = start + 1
    while index < len(text):
        char = text[index]
        if char == "\\":
            index += 2
            continue
        if char == quote and not (index + 1 < len(text) and text[index + 1].isalnum()):
            return index
        index += 1
    return -1


def _opens_a_quote(text: str, index: int) -> bool:
    """A quote that a letter or digit precedes is an apostrophe ("can't"), not an opening."""
    return text[index] in _QUOTES and not (index > 0 and text[index - 1].isalnum())


def _quoted_spans(text: str) -> list[tuple[int, int]]:
    """The (start, end) of each quoted text, quotes included: the engine's values by
    their formats, and every other quote pair; an opening quote that never closes
    runs to the end of the text, and a pair that reaches into an engine value takes
    the whole value with it."""
    engine = sorted(
        (match.start("value") - 1, match.end("value") + 1)
        for pattern in _ENGINE_VALUE_FORMATS
        for match in pattern.finditer(text)
    )
    found: list[tuple[int, int]] = []
    index = 0
    while index < len(text):
        start, end = -1, -1
        at_engine = next((span for span in engine if span[0] == index), None)
        if at_engine is not None:
            start, end = at_engine
        elif _opens_a_quote(text, index):
            close = _closing_quote(text, index)
            start, end = index, (len(text) if close < 0 else close + 1)
        if start < 0:
            index += 1
            continue
        for span_start, span_end in engine:
            if span_start < end and span_end > end:
                end = span_end
        found.append((start, end))
        index = end
    return found


# Counts in the library's own refusals: no value read from the database.
_LIBRARY_COUNTS = re.compile(
    r"\(within \d+ hops\)|takes \d+ arguments?\b|\b\d+ (?:were|was) given\b"
    r"|\b\d+ arguments? (?:were|was) given\b|\b\d+ index value\(s\)"
)


def cut_values(text: str, program: str, names: Iterable[str]) -> str:
    """`text` with each quoted text and number that the program does not hold and
    that names nothing known replaced by "…"; the counts of the library's own
    refusals ("within 3 hops", "takes 2 arguments") stay."""
    known = frozenset(names)
    numbers = _numbers_of(program)
    counts = [match.span() for match in _LIBRARY_COUNTS.finditer(text)]

    def quoted(span: str) -> str:
        quote = span[0]
        closed = len(span) > 1 and span[-1] == quote
        inner = span[1:-1] if closed else span[1:]
        if closed and (inner == "" or _written_in(inner, program) or _is_a_name(inner, known)):
            return span
        return f"{quote}{CUT}{quote}"

    def unquoted(start: int, end: int) -> str:
        def number(match: re.Match) -> str:
            at = start + match.start()
            if match.group(0) in numbers or any(a <= at < b for a, b in counts):
                return match.group(0)
            return CUT

        return _NUMBER.sub(number, text[start:end])

    pieces = []
    last = 0
    # Quoted texts first, so that a number inside one is judged with it.
    for start, end in _quoted_spans(text):
        pieces.append(unquoted(last, start))
        pieces.append(quoted(text[start:end]))
        last = end
    pieces.append(unquoted(last, len(text)))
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
