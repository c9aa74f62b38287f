"""How large a value generated code is about to make, judged before it is made.

Some of the operations a program may write build their whole result in one
call of the interpreter: a repeat (`"x" * n`, `[0] * n`), a concatenation, a
power or a shift of integers, padding to a width, a join, a replace, a list of
a range. No time limit stops such a call half-way and no memory budget sampled
from outside catches it before it has taken the memory. So the size of the
result is worked out first, from the operands, and the operation is refused when
it passes `MAX_VALUE_BYTES` (or `MAX_INT_BITS` for an integer): statically where
the operands are written in the program, at run time by the guard otherwise.

>>> repeat_size("ab", 3)
6
>>> binary_result_size("*", "x", 10**10) > MAX_VALUE_BYTES
True
"""

from __future__ import annotations

import operator
import re
from typing import Any

from korvo_duckdb.nlq.answer_checks import rendered_bytes

__all__ = [
    "MAX_INT_BITS",
    "MAX_ITEMS",
    "MAX_VALUE_BYTES",
    "binary_result_size",
    "call_result_size",
    "format_widths",
    "repeat_size",
    "spec_widths",
    "text_size",
]

# The largest text, bytes or list one operation may make; as large as an answer may be.
MAX_VALUE_BYTES = 256 * 1024**2
# A list's items are pointers.
_ITEM_BYTES = 8
MAX_ITEMS = MAX_VALUE_BYTES // _ITEM_BYTES
# The largest integer one operation may make, in bits (some 315,000 digits): beyond
# that a single multiplication runs for seconds where nothing can stop it.
MAX_INT_BITS = 1 << 20

_SEQUENCES = (str, bytes, bytearray, list, tuple)

# printf-style fields: flags, then a width and a precision, each written or '*'.
_PRINTF_FIELD = re.compile(r"%(?:\([^)]*\))?[-#0 +]*(\*|\d+)?(?:\.(\*|\d+))?")
# A format spec's width and precision.
_SPEC_NUMBERS = re.compile(r"\d+")


def _unit(sequence: Any) -> int:
    return _ITEM_BYTES if isinstance(sequence, (list, tuple)) else 1


def repeat_size(sequence: Any, times: int) -> int:
    """Bytes of `sequence` repeated `times` times."""
    return len(sequence) * max(times, 0) * _unit(sequence)


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _int_bits(op: str, left: int, right: int) -> int:
    if op == "*":
        return left.bit_length() + right.bit_length()
    if op == "**":
        if right <= 0 or abs(left) <= 1:
            return 1
        return right * left.bit_length()
    if op == "<<":
        return left.bit_length() + max(right, 0)
    return max(left.bit_length(), right.bit_length()) + 1


def format_widths(text: Any) -> list[int | None]:
    """The widths and precisions a printf-style format asks for; None for a '*'."""
    if not isinstance(text, (str, bytes)):
        return []
    source = text.decode("latin-1") if isinstance(text, bytes) else text
    widths: list[int | None] = []
    for match in _PRINTF_FIELD.finditer(source):
        for group in match.groups():
            if group is not None:
                widths.append(None if group == "*" else int(group))
    return widths


def binary_result_size(op: str, left: Any, right: Any) -> int | None:
    """Bytes of `left op right` when they can be told before computing it, else None.
    `op` is the operator's text: "*", "+", "**", "<<" or "%"."""
    if _is_int(left) and _is_int(right):
        if op in ("*", "**", "<<"):
            bits = _int_bits(op, left, right)
            # Past the integer limit counts as past the byte limit.
            return MAX_VALUE_BYTES + 1 if bits > MAX_INT_BITS else bits // 8
        return None
    if op == "*":
        if isinstance(left, _SEQUENCES) and _is_int(right):
            return repeat_size(left, right)
        if isinstance(right, _SEQUENCES) and _is_int(left):
            return repeat_size(right, left)
        return None
    if op == "+":
        if isinstance(left, _SEQUENCES) and isinstance(right, _SEQUENCES):
            return (len(left) + len(right)) * _unit(left)
        return None
    if op == "%" and isinstance(left, (str, bytes)):
        widths = format_widths(left)
        if any(width is None for width in widths):
            return MAX_VALUE_BYTES + 1  # a width computed at run time: unknowable
        written = len(left) + sum(width for width in widths if width is not None)
        return written + (text_size(right) or 0)
    return None


_CONTAINERS = (list, tuple, dict, set, frozenset)


def text_size(value: Any) -> int | None:
    """Bytes of the text of a list, tuple, dict or set (its repr, built in one call);
    None for other values, whose text is their own affair."""
    if not isinstance(value, _CONTAINERS):
        return None
    return rendered_bytes(value, MAX_VALUE_BYTES)


_PADDING = frozenset({"ljust", "rjust", "center", "zfill"})


def _text_method_size(owner: Any, name: str, args: tuple) -> int | None:
    if name in _PADDING and args and _is_int(args[0]):
        return max(args[0], len(owner))
    if name == "expandtabs":
        tab = args[0] if args and _is_int(args[0]) else 8
        return len(owner) + owner.count("\t" if isinstance(owner, str) else b"\t") * max(tab, 0)
    if name == "replace" and len(args) >= 2:
        old, new = args[0], args[1]
        if not isinstance(old, type(owner)) or not isinstance(new, type(owner)):
            return None
        found = len(owner) + 1 if not old else owner.count(old)
        if len(args) >= 3 and _is_int(args[2]) and args[2] >= 0:
            found = min(found, args[2])
        return len(owner) + found * max(len(new) - len(old), 0)
    if name == "join" and args and isinstance(args[0], (list, tuple)):
        parts = args[0]
        total = len(owner) * max(len(parts) - 1, 0)
        for part in parts:
            if isinstance(part, (str, bytes, bytearray)):
                total += len(part)
                if total > MAX_VALUE_BYTES:
                    break
        return total
    if name in ("split", "rsplit") and args and isinstance(args[0], type(owner)) and args[0]:
        return (owner.count(args[0]) + 1) * _ITEM_BYTES
    return None


# The built-in makers of a collection from an iterable: they take it all in one call.
_COLLECTING = (list, tuple, set, frozenset, sorted)


def call_result_size(function: Any, args: tuple, kwargs: dict) -> int | None:
    """Bytes of what calling `function` will make, where the arguments tell it
    before the call, else None."""
    owner = getattr(function, "__self__", None)
    name = getattr(function, "__name__", "")
    if function is str and args:
        return text_size(args[0])
    # By identity: a DSL callable's `==` builds an expression, and some cannot be hashed.
    if any(function is maker for maker in _COLLECTING) or (owner is dict and name == "fromkeys"):
        if args:
            return operator.length_hint(args[0], 0) * _ITEM_BYTES
        return None
    if isinstance(owner, (str, bytes, bytearray)):
        return _text_method_size(owner, name, args)
    if isinstance(owner, list) and name == "extend" and args:
        return (len(owner) + operator.length_hint(args[0], 0)) * _ITEM_BYTES
    return None


def spec_widths(spec: str) -> list[int]:
    """The numbers a written format spec holds (its width and precision)."""
    return [int(number) for number in _SPEC_NUMBERS.findall(spec)]
