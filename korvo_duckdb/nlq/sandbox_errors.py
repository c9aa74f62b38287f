"""The sandbox's two exceptions, apart so that every sandbox module can raise them.

Both are published by `korvo_duckdb.nlq.sandbox`, which is the name they carry.
"""

from __future__ import annotations

__all__ = ["GeneratedCodeSyntaxError", "SandboxExecutionError", "SandboxViolation"]


class SandboxViolation(Exception):  # noqa: N818 - the public name of a rejection
    """Generated code was rejected before it ran; the message lists every rule broken."""


class GeneratedCodeSyntaxError(SandboxViolation):
    """Generated code that is not valid Python: a mistake to correct, not a safety
    rule broken. The message gives the line, the column and the text around them."""


class SandboxExecutionError(Exception):
    """Generated code that passed validation timed out, broke a run-time rule or failed
    in the isolated worker; the message is complete text for the user."""


# The module that publishes them (named so, not imported: it imports this one).
_PUBLISHED_BY = f"{__package__}.sandbox"
SandboxViolation.__module__ = _PUBLISHED_BY
GeneratedCodeSyntaxError.__module__ = _PUBLISHED_BY
SandboxExecutionError.__module__ = _PUBLISHED_BY
