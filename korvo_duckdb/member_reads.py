"""Whether reading a member that a concept does not declare may declare it.

A concept declares a member the first time it is read where its table has such
a column (or under a name that differs from a declared one by case only). A
caller that must read a model without changing it, the sandbox of generated
code, refuses that on one thread for one model while it runs: the member is
refused where it is read, with the caller's own exception, before any value
of it is fetched.

>>> with undeclared_reads_refused(model, lambda concept, member: KeyError(member)):  # doctest: +SKIP
...     Person.secret
Traceback (most recent call last):
KeyError: 'secret'
"""

from __future__ import annotations

import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

__all__ = ["declared_members_only", "refusal_of_undeclared_read", "undeclared_reads_refused"]

_refusing = threading.local()


@contextmanager
def undeclared_reads_refused(
    model: Any, refusal: Callable[[str, str], BaseException]
) -> Iterator[None]:
    """For the block, on this thread, a read of a member of `model` that is not
    declared raises `refusal(concept_name, member_name)` instead of declaring it."""
    previous = getattr(_refusing, "state", None)
    _refusing.state = (model, refusal)
    try:
        yield
    finally:
        _refusing.state = previous


def refusal_of_undeclared_read(model: Any, concept_name: str, member: str) -> BaseException | None:
    """The exception to raise for reading `concept_name.member` undeclared, or None
    when declaring it on this read is allowed."""
    state = getattr(_refusing, "state", None)
    if state is None or state[0] is not model:
        return None
    return state[1](concept_name, member)


def declared_members_only(model: Any) -> bool:
    """Whether, on this thread, a whole entity of `model` in a select list gives its
    declared members only: while undeclared reads of the model are refused."""
    state = getattr(_refusing, "state", None)
    return state is not None and state[0] is model
