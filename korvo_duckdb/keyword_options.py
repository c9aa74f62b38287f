"""Refusing keyword options a call does not read, and values an option cannot take.

Calls that take ``**options`` (an estimator's hyperparameters, a solve's
settings) read a known set of names and would otherwise ignore a misspelt
one without a word: ``epochs=1`` for ``n_epochs`` trains for the default
number of epochs. `refuse_unknown_options` names the unknown keyword, the
nearest known one and every name the call reads.

A value of the wrong kind would be read just as quietly: ``directed="no"``
is true to Python, and makes a directed graph. Each option has a kind
(`OptionKind`: what it takes, in words, and the test of a value), and
`refuse_unfit_option` refuses a value its kind does not take, naming the
call, the option and what it takes. A public call states its options'
kinds once, in its signature's annotations, and `checked_options` checks
every argument against them; calls with ``**options`` give `check_options`
a table of kinds, which checks names and values together.

>>> refuse_unknown_options("GNN", {"n_epochs": 5}, ("n_epochs", "lr"))
>>> refuse_unknown_options("GNN", {"epoch": 5}, ("n_epochs", "lr"))
Traceback (most recent call last):
...
TypeError: GNN(epoch=5): unknown option 'epoch' (did you mean 'n_epochs'?). GNN takes: lr, n_epochs.
>>> refuse_unfit_option("Graph", "directed", "no", FLAG)
Traceback (most recent call last):
...
TypeError: Graph(directed='no'): directed takes True or False, not the str 'no'.
"""

from __future__ import annotations

import difflib
import functools
import inspect
import numbers
import types
import typing
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from typing import Any, TypeVar

from korvo_duckdb.heavy_modules import loaded

__all__ = [
    "FLAG",
    "MAPPING",
    "NUMBER",
    "TEXT",
    "WHOLE",
    "OptionKind",
    "check_options",
    "checked_options",
    "kind_of_annotation",
    "one_of",
    "optional",
    "refuse_unfit_option",
    "refuse_unknown_options",
    "whole_number",
]


def _as_given(value: Any) -> Any:
    return value


@dataclass(frozen=True)
class OptionKind:
    """The values an option takes: `takes` says which in words, `accepts` tests one.

    `settle` gives the value the call reads in place of one `accepts` took: a
    truth value written 1 or 0 (or numpy's) reaches the call as a bool, a numpy
    integer as an int, so that no call meets a spelling its code was not
    written for.
    """

    takes: str
    accepts: Callable[[Any], bool]
    settle: Callable[[Any], Any] = _as_given


def _is_flag(value: Any) -> bool:
    if isinstance(value, bool):
        return True
    numpy = loaded("numpy")  # a numpy value exists only once numpy is imported
    return numpy is not None and isinstance(value, numpy.bool_)


def _is_truth_value(value: Any) -> bool:
    """True, False, numpy's booleans, and the integers 1 and 0 (numpy's too)."""
    return _is_flag(value) or (isinstance(value, numbers.Integral) and value in (0, 1))


def _is_whole(value: Any) -> bool:
    return isinstance(value, numbers.Integral) and not _is_flag(value)


def whole_number(value: Any) -> int | None:
    """`value` as an int when it is a whole number (a numpy integer too, not a bool), else None.

    A count taken from pandas is a numpy integer; calls that take a count
    read it through this rather than testing for Python's int.

    >>> whole_number(3), whole_number(True), whole_number(2.0)
    (3, None, None)
    """
    return int(value) if _is_whole(value) else None


def _is_number(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not _is_flag(value)


FLAG = OptionKind("True or False", _is_truth_value, bool)
WHOLE = OptionKind("a whole number", _is_whole, int)
NUMBER = OptionKind("a number", _is_number)
TEXT = OptionKind("a text", lambda value: isinstance(value, str))
MAPPING = OptionKind("a mapping of names to values", lambda value: isinstance(value, Mapping))


def optional(kind: OptionKind) -> OptionKind:
    """`kind`, or None."""
    return OptionKind(
        f"{kind.takes} or None",
        lambda value: value is None or kind.accepts(value),
        lambda value: None if value is None else kind.settle(value),
    )


def one_of(*choices: Any) -> OptionKind:
    """One of `choices`, compared by equality (texts: as written)."""
    listed = ", ".join(repr(choice) for choice in choices)

    def accepts(value: Any) -> bool:
        return (
            isinstance(value, (str, numbers.Real, type(None)))
            and not _is_flag(value)
            and value in choices
        )

    def settle(value: Any) -> Any:
        return next(choice for choice in choices if choice == value)

    return OptionKind(f"one of {listed}", accepts, settle)


def _any_of(kinds: list[OptionKind]) -> OptionKind:
    if len(kinds) == 1:
        return kinds[0]

    def settle(value: Any) -> Any:
        return next(kind for kind in kinds if kind.accepts(value)).settle(value)

    return OptionKind(
        " or ".join(kind.takes for kind in kinds),
        lambda value: any(kind.accepts(value) for kind in kinds),
        settle,
    )


# The annotations a signature states its options' kinds with. Any other
# annotation (Any, a DSL node, a class of the model) checks nothing here: such
# an option is checked where it is read, with what it means.
_KIND_OF_TYPE: dict[Any, OptionKind] = {bool: FLAG, int: WHOLE, float: NUMBER, str: TEXT}


def kind_of_annotation(annotation: Any) -> OptionKind | None:
    """The kind an annotation states, or None when it states none this module checks.

    >>> kind_of_annotation(bool | None).takes
    'True or False or None'
    >>> kind_of_annotation(typing.Literal["int", "bin"]).takes
    "one of 'int', 'bin'"
    """
    if annotation in _KIND_OF_TYPE:
        return _KIND_OF_TYPE[annotation]
    origin = typing.get_origin(annotation)
    if origin is typing.Literal:
        return one_of(*typing.get_args(annotation))
    if origin in (typing.Union, types.UnionType):
        members = [arg for arg in typing.get_args(annotation) if arg is not type(None)]
        kinds = [kind_of_annotation(member) for member in members]
        if not kinds or any(kind is None for kind in kinds):
            return None
        kind = _any_of([kind for kind in kinds if kind is not None])
        return optional(kind) if len(members) < len(typing.get_args(annotation)) else kind
    if origin is not None and isinstance(origin, type) and issubclass(origin, Mapping):
        return MAPPING
    return None


def refuse_unfit_option(call: str, name: str, value: Any, kind: OptionKind) -> Any:
    """Raise `TypeError` when `kind` does not take `value`, naming the call and the option;
    otherwise return the value the call reads (`OptionKind.settle`)."""
    if kind.accepts(value):
        return kind.settle(value)
    raise TypeError(
        f"{call}({name}={value!r}): {name} takes {kind.takes}, "
        f"not the {type(value).__name__} {value!r}."
    )


def refuse_unknown_options(
    call: str,
    given: Mapping[str, Any],
    known: Iterable[str],
    synonyms: Mapping[str, str] | None = None,
    what: str = "option",
    within: str | None = None,
) -> None:
    """Raise `TypeError` for the first key of `given` that is not in `known`.

    `synonyms` maps names users commonly write (``learning_rate``) to the
    name the call reads (``lr``); otherwise the nearest known name by
    spelling is suggested, when one is close. `what` is what the names name
    ("option"; a query's "parameter"), and `within` the argument whose
    mapping holds them, when they are not the call's own keywords.

    >>> refuse_unknown_options("to_df", {"min_ag": 3}, ["min_age"], what="parameter",
    ...                        within="params")
    Traceback (most recent call last):
    ...
    TypeError: to_df(params={'min_ag': 3, ...}): unknown parameter 'min_ag' (did you mean 'min_age'?). to_df takes: min_age.
    """
    names = sorted(set(known))
    for key, value in given.items():
        if key in names:
            continue
        hint = (synonyms or {}).get(key)
        if hint is None:
            close = difflib.get_close_matches(key, names, n=1, cutoff=0.6)
            hint = close[0] if close else None
        suggestion = f" (did you mean '{hint}'?)" if hint else ""
        takes = ", ".join(names) if names else f"no {what}s"
        shown = f"{key}={value!r}" if within is None else f"{within}={{{key!r}: {value!r}, ...}}"
        raise TypeError(
            f"{call}({shown}): unknown {what} '{key}'{suggestion}. {call} takes: {takes}."
        )


def check_options(
    call: str,
    given: Mapping[str, Any],
    kinds: Mapping[str, OptionKind | None],
    synonyms: Mapping[str, str] | None = None,
) -> dict[str, Any]:
    """Refuse an option of `given` that `kinds` does not name, then one its kind refuses.

    A name mapped to None is known and takes any value (its reader checks it).
    Returns the options as the call reads them (each settled by its kind).
    """
    refuse_unknown_options(call, given, kinds, synonyms)
    settled = dict(given)
    for name, value in given.items():
        kind = kinds[name]
        if kind is not None:
            settled[name] = refuse_unfit_option(call, name, value, kind)
    return settled


F = TypeVar("F", bound=Callable[..., Any])


def _annotations(function: Callable[..., Any]) -> dict[str, Any]:
    """The function's annotations resolved; one naming what its module imports only for
    type checkers stands for Any (it names a class, which states no kind here)."""
    try:
        return typing.get_type_hints(function)
    except (NameError, TypeError):
        pass
    resolved: dict[str, Any] = {}
    namespace = getattr(function, "__globals__", {})
    for name, annotation in getattr(function, "__annotations__", {}).items():
        try:
            resolved[name] = (
                eval(annotation, namespace) if isinstance(annotation, str) else annotation
            )  # noqa: S307 - the module's own annotation text
        except (NameError, TypeError, SyntaxError):
            resolved[name] = Any
    return resolved


def checked_options(call: str | None = None, *, read_now: bool = False) -> Callable[[F], F]:
    """Check every argument of the decorated call against its annotation's kind.

    The kinds are read from the signature once, when the call is first made
    (the annotations may name classes defined after it), or with `read_now` at
    once, for a call whose annotations name only what its module imported
    before it: a call on the road of a first question then does not pay for
    reading them (a signature, its type hints) there; arguments with an
    annotation stating no kind, and ``*args`` and ``**kwargs``, are left to
    the call. `call` names the call in messages; by default its qualified
    name, "Graph" for ``Graph.__init__``.

    >>> @checked_options()
    ... def solve(*, time_limit: float | None = None, verbose: bool = False) -> None: ...
    >>> solve(verbose="yes")
    Traceback (most recent call last):
    ...
    TypeError: solve(verbose='yes'): verbose takes True or False, not the str 'yes'.
    """

    def decorate(function: F) -> F:
        label = call or function.__qualname__.removesuffix(".__init__")
        kinds: list[tuple[str, OptionKind | None]] | None = None
        by_name: dict[str, OptionKind] = {}

        def read_kinds() -> list[tuple[str, OptionKind | None]]:
            """The kinds of the parameters a positional argument binds, in order;
            `by_name` gets those of every parameter a keyword binds."""
            hints = _annotations(function)
            positional: list[tuple[str, OptionKind | None]] = []
            for parameter in inspect.signature(function).parameters.values():
                if parameter.kind in (parameter.VAR_POSITIONAL, parameter.VAR_KEYWORD):
                    continue
                kind = kind_of_annotation(hints.get(parameter.name, Any))
                if parameter.kind in (parameter.POSITIONAL_ONLY, parameter.POSITIONAL_OR_KEYWORD):
                    positional.append((parameter.name, kind))
                if kind is not None and parameter.kind is not parameter.POSITIONAL_ONLY:
                    by_name[parameter.name] = kind
            return positional

        if read_now:
            kinds = read_kinds()

        @functools.wraps(function)
        def checked(*args: Any, **kwargs: Any) -> Any:
            nonlocal kinds
            if kinds is None:
                kinds = read_kinds()
            settled_args = list(args)
            for index, ((name, kind), value) in enumerate(zip(kinds, args, strict=False)):
                if kind is not None:
                    settled_args[index] = refuse_unfit_option(label, name, value, kind)
            settled_kwargs = dict(kwargs)
            for name, value in kwargs.items():
                kind = by_name.get(name)
                if kind is not None:
                    settled_kwargs[name] = refuse_unfit_option(label, name, value, kind)
            return function(*settled_args, **settled_kwargs)

        checked.__checked_options__ = True  # type: ignore[attr-defined]
        return typing.cast(F, checked)

    return decorate
