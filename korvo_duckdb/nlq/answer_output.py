"""The `ask` command's answer as text, written with a cap on its length.

An answer within the sandbox's limits can still print to far more than a
terminal or a pipe wants: a long text of emoji becomes twelve characters of
JSON escape per character, and a value shared at many places prints at each.
So the text is written piece by piece as it is made, each piece as small as a
long text's slice, and the writing stops at the cap, saying so: neither the
whole text nor its time is ever spent on an answer too large to print.

>>> out = CappedOutput(io.StringIO(), 10)  # doctest: +SKIP
>>> write_json(["Ann", "Bob"], out)  # doctest: +SKIP
False
"""

from __future__ import annotations

import json
from collections.abc import Iterator
from typing import Any, TextIO

__all__ = ["DEFAULT_OUTPUT_CHARACTERS", "CappedOutput", "json_pieces", "write_json"]

# The most characters of answer the command prints: 16 MiB of text.
DEFAULT_OUTPUT_CHARACTERS = 16 * 1024 * 1024

# A long text is escaped this many characters at a time, so that no piece grows
# past a few times this size however the text escapes.
_TEXT_SLICE = 64 * 1024
_INDENT = "  "


class CappedOutput:
    """Writes to `stream` until `cap` characters are written; then it writes the part
    of the piece that fits and refuses the rest (`cut` turns true)."""

    def __init__(self, stream: TextIO, cap: int) -> None:
        self._stream = stream
        self._left = cap
        self.cap = cap
        self.cut = False

    def write(self, text: str) -> bool:
        """Write `text`; False once the cap is reached (nothing more is written)."""
        if self.cut:
            return False
        if len(text) > self._left:
            self._stream.write(text[: self._left])
            self._left = 0
            self.cut = True
            return False
        self._stream.write(text)
        self._left -= len(text)
        return True


def _key_text(key: Any) -> str:
    """A mapping key as JSON writes it: texts as they are, numbers, flags and None in
    their JSON spelling, anything else (which JSON refuses) by its `str`."""
    if isinstance(key, str):
        return key
    if key is None or isinstance(key, (bool, int, float)):
        return json.dumps(key)
    return str(key)


def _text_pieces(text: str) -> Iterator[str]:
    if len(text) <= _TEXT_SLICE:
        yield json.dumps(text)
        return
    yield '"'
    for start in range(0, len(text), _TEXT_SLICE):
        yield json.dumps(text[start : start + _TEXT_SLICE])[1:-1]
    yield '"'


def json_pieces(value: Any, level: int = 0) -> Iterator[str]:
    """The text of `json.dumps(value, indent=2, default=str)`, in pieces, each made
    only when the one before it was taken."""
    if isinstance(value, str):
        yield from _text_pieces(value)
        return
    if isinstance(value, dict):
        if not value:
            yield "{}"
            return
        inner = "\n" + _INDENT * (level + 1)
        yield "{"
        for index, (key, item) in enumerate(value.items()):
            yield ("," if index else "") + inner
            yield from _text_pieces(_key_text(key))
            yield ": "
            yield from json_pieces(item, level + 1)
        yield "\n" + _INDENT * level + "}"
        return
    if isinstance(value, (list, tuple)):
        if not value:
            yield "[]"
            return
        inner = "\n" + _INDENT * (level + 1)
        yield "["
        for index, item in enumerate(value):
            yield ("," if index else "") + inner
            yield from json_pieces(item, level + 1)
        yield "\n" + _INDENT * level + "]"
        return
    if value is None or isinstance(value, (bool, int, float)):
        yield json.dumps(value)
        return
    # What JSON cannot write stands as its `str` text, as `default=str` would have it.
    yield from _text_pieces(str(value))


def write_json(value: Any, out: CappedOutput) -> bool:
    """Write `value` as indented JSON; False when the cap cut it."""
    for piece in json_pieces(value):
        if not out.write(piece):
            return False
    return True
