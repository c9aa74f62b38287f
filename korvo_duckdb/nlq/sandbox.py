"""The sandbox that generated Korvo code runs in.

Code an LLM writes for a question is Python text; it never runs unchecked.
`validate_generated_code` parses it and walks the tree against fixed rules,
`build_restricted_namespace` builds the only names it may use, and
`execute_korvo_code` runs it in this process, or `execute_korvo_code_isolated`
in a fresh child process on a read-only connection with a hard time limit.

Four layers stand between generated code and the host, each holding where the
one before it misses:

- the static rules, an allow-list: only the node kinds Korvo code is written
  with (`_ALLOWED_NODE_TYPES`); no name, attribute or keyword argument
  beginning with an underscore; no assignment to an attribute; none of the
  model's declaring or storage members; none of the generator, coroutine,
  frame, traceback and code introspection attributes; no frame file writers or
  string evaluators; no subscript key built from strings at run time; no
  format spec computed at run time; no value written out past the size limits
  (`value_sizes`);
- a run-time guard compiled into the program after validation: every value the
  program reads (a name, an attribute, a subscript, what a call returns, what a
  `*` or `**` spreads) is refused when it is the model, a connection, a module,
  a frame, a code object, a class or a text-evaluating built-in, so a callee is
  judged before it is called; every string subscript key is judged by the rules
  of a written one; every repeat, concatenation, power, shift and call that
  makes its result at once is sized before it runs; a member the schema does
  not declare is refused where it is read; and a refusal the program catches
  still ends the run;
- the audit hook (`sandbox_audit`), active on the running thread in both modes:
  processes, sockets, foreign calls, file writes, reads outside the
  interpreter's libraries, imports the run does not need and the program's own
  frame reads are refused before they happen;
- isolation: the isolated executor's child starts with only the environment a
  run needs, opens the database read-only, turns off DuckDB's access to files
  and the network once the model is rebuilt, caps its memory and is killed when
  it overruns; its answer is rebuilt from plain values only (`isolated_process`).

Around the run, in both modes: the time limit and a memory budget are kept by a
watch that interrupts the statement in progress (`run_watch`); the answer must
be plain data within size limits (`answer_checks`); an error of the program is
told with the values it read cut out (`program_errors`); and the caller's model
is put back as it was before the run (`model_snapshot`).

>>> execute_korvo_code(model, "result = select(Person.name).to_dict()")  # doctest: +SKIP
[{'name': 'Ann'}]
"""

from __future__ import annotations

import ast
import builtins
import contextlib
import copy
import operator
import os
import re
import subprocess
import sys
import time
import types
from collections.abc import Callable
from typing import Any

import duckdb

import korvo_duckdb
from korvo_duckdb.interrupts import is_interrupt
from korvo_duckdb.member_reads import undeclared_reads_refused
from korvo_duckdb.model import Model
from korvo_duckdb.nlq import value_sizes
from korvo_duckdb.nlq.answer_checks import DEFAULT_ANSWER_LIMITS, AnswerLimits, check_answer
from korvo_duckdb.nlq.isolated_process import (
    ANSWER_PIPE,
    UntrustedAnswerError,
    answer_pipe_bytes,
    database_writer,
    decode_answer,
    is_lock_conflict,
    split_answer,
    start_child,
)
from korvo_duckdb.nlq.model_snapshot import ModelChanges, restore_model, take_snapshot
from korvo_duckdb.nlq.program_errors import cut_values, describe_program_failure
from korvo_duckdb.nlq.run_watch import RunStopped, RunWatch
from korvo_duckdb.nlq.sandbox_audit import (
    GENERATED_CODE_FILE,
    RunRefusals,
    audited_run,
    install_audit_hook,
)
from korvo_duckdb.nlq.sandbox_errors import (
    GeneratedCodeSyntaxError,
    SandboxExecutionError,
    SandboxViolation,
)
from korvo_duckdb.proxy import ConnectionProxy
from korvo_duckdb.query import get_active_model, set_active_model
from korvo_duckdb.semantic_helpers import concat as _query_concat
from korvo_duckdb.std import aggregates as _aggregates_module
from korvo_duckdb.std import datetime as _datetime_module
from korvo_duckdb.std import math as _math_module
from korvo_duckdb.std import numbers as _numbers_module
from korvo_duckdb.std import strings as _strings_module
from korvo_duckdb.types import Type
from korvo_duckdb.union_query import UnionQuery

__all__ = [
    "DEFAULT_MEMORY_LIMIT_BYTES",
    "AnswerLimits",
    "IsolatedDatabaseUnavailable",
    "IsolatedRunUnavailable",
    "SandboxExecutionError",
    "SandboxViolation",
    "GeneratedCodeSyntaxError",
    "build_restricted_namespace",
    "check_isolated_database",
    "isolated_database_of",
    "execute_korvo_code",
    "execute_korvo_code_isolated",
    "validate_generated_code",
]


# --- Static rules -------------------------------------------------------------

_FORBIDDEN_NODE_TYPES = (
    ast.Import,
    ast.ImportFrom,
    ast.FunctionDef,
    ast.AsyncFunctionDef,
    ast.ClassDef,
    ast.Lambda,
    ast.Global,
    ast.Nonlocal,
    ast.Delete,
)

# Every kind of node Korvo code is written with; any other kind is refused like
# the forbidden ones above. A question's answer needs names, literals, calls,
# attribute reads, subscripts, operators, comprehensions, f-strings, plain
# assignments, if, for, while and assert. Left out on purpose: match statements
# (their class patterns read attributes and bind names out of sight of the
# attribute rules), try statements (no exception class is in the namespace, so
# a handler can only be bare, and a bare handler in a loop swallows the time
# limit), raise, with blocks, function-level statements (return, yield, await),
# type aliases, and the delete context.
_ALLOWED_NODE_TYPES = (
    ast.Module,
    # statements
    ast.Expr,
    ast.Assign,
    ast.AugAssign,
    ast.AnnAssign,
    ast.If,
    ast.For,
    ast.While,
    ast.Break,
    ast.Continue,
    ast.Pass,
    ast.Assert,
    # expressions
    ast.BoolOp,
    ast.NamedExpr,
    ast.BinOp,
    ast.UnaryOp,
    ast.IfExp,
    ast.Compare,
    ast.Call,
    ast.keyword,
    ast.Constant,
    ast.JoinedStr,
    ast.FormattedValue,
    ast.Attribute,
    ast.Subscript,
    ast.Slice,
    ast.Starred,
    ast.Name,
    ast.List,
    ast.Tuple,
    ast.Set,
    ast.Dict,
    ast.ListComp,
    ast.SetComp,
    ast.DictComp,
    ast.GeneratorExp,
    ast.comprehension,
    # contexts and operators
    ast.Load,
    ast.Store,
    ast.boolop,
    ast.operator,
    ast.unaryop,
    ast.cmpop,
)

# Members through which code would declare, change or evaluate the model, reach
# its connection, or read storage details; and the two formatting methods, whose
# replacement fields read attributes by name.
_FORBIDDEN_ATTRS = frozenset(
    {
        "Concept",
        "Enum",
        "Property",
        "Relationship",
        "Table",
        "aggregator",
        "bind_name",
        "check_requirements",
        "column_name",
        "con",
        "data",
        "define",
        "directed",
        "exec_gql",
        "exec_sql",
        "extends",
        "flush_and_evaluate",
        "flush_pending_rules",
        "format",
        "format_map",
        "identify_by",
        "lookup",
        "mapped_to",
        "model",
        "new",
        "partition_by",
        "partitions",
        "path",
        "prop_obj",
        "properties",
        "register_fks",
        "require",
        "semiring",
        "sql_type",
        "table_name",
        "to_identity",
        "weighted",
    }
)

# Introspection: a generator's, coroutine's or async generator's frame and code,
# a frame's caller, globals, built-ins and locals, a traceback's frame, and every
# code-object field. From a frame, code walks to the executor's real globals and
# with them to everything the process holds.
_INTROSPECTION_PREFIXES = ("gi_", "cr_", "ag_", "tb_", "co_")
_INTROSPECTION_ATTRS = frozenset(
    {
        "f_back",
        "f_builtins",
        "f_code",
        "f_generator",
        "f_globals",
        "f_lasti",
        "f_lineno",
        "f_locals",
        "f_trace",
        "f_trace_lines",
        "f_trace_opcodes",
        "mro",
    }
)

# Data-frame members that write files, evaluate text as expressions, or look
# functions up by a string name (which reads any attribute).
_FRAME_HAZARD_ATTRS = frozenset(
    {
        "agg",
        "aggregate",
        "apply",
        "applymap",
        "eval",
        "pipe",
        "query",
        "to_clipboard",
        "to_csv",
        "to_excel",
        "to_feather",
        "to_gbq",
        "to_hdf",
        "to_html",
        "to_json",
        "to_latex",
        "to_markdown",
        "to_orc",
        "to_parquet",
        "to_pickle",
        "to_sql",
        "to_stata",
        "to_string",
        "to_xml",
        "transform",
    }
)

_FORBIDDEN_CALLS = frozenset(
    {
        "__import__",
        "breakpoint",
        "compile",
        "delattr",
        "dir",
        "eval",
        "exec",
        "exit",
        "getattr",
        "globals",
        "help",
        "input",
        "locals",
        "memoryview",
        "open",
        "quit",
        "setattr",
        "vars",
    }
)

# A power whose result is this large is computed in one C call that no alarm
# interrupts; nothing a query needs comes near it.
_MAX_LITERAL_EXPONENT = 64
_MAX_LITERAL_MAGNITUDE = 10**12

_BARE_LITERAL_MESSAGE = (
    "'result' is assigned a bare literal value, not the output of a real query -- "
    "this looks like a guess at what the answer might be, not a computed one. Build "
    "the answer with real calls, e.g. `result = select(...).where(...).to_dict()`."
)


def _forbidden_key(name: str) -> bool:
    """Whether a string used as a subscript key is refused: the names through which a
    mapping (a namespace, an object's members) would hand out what attributes may not."""
    return (
        name.startswith("_")
        or name in _FORBIDDEN_ATTRS
        or name in _INTROSPECTION_ATTRS
        or name.startswith(_INTROSPECTION_PREFIXES)
    )


def _forbidden_member(name: str) -> bool:
    """Whether an attribute name is refused (a frame's column may still be named so)."""
    return _forbidden_key(name) or name in _FRAME_HAZARD_ATTRS


def _builds_a_string(node: ast.AST) -> bool:
    """Whether a subscript key is text assembled at run time (joined, formatted,
    concatenated, or converted), which no written rule can judge."""
    if isinstance(node, ast.JoinedStr):
        return True
    if isinstance(node, ast.BinOp):
        if isinstance(node.op, ast.Mod) and _is_text_constant(node.left):
            return True
        if isinstance(node.op, (ast.Add, ast.Mult)):
            return (
                _builds_a_string(node.left)
                or _builds_a_string(node.right)
                or any(_is_text_constant(side) for side in (node.left, node.right))
            )
        return False
    if isinstance(node, ast.Call):
        func = node.func
        if isinstance(func, ast.Name) and func.id in ("str", "chr", "concat"):
            return True
        if isinstance(func, ast.Attribute) and func.attr in (
            "join",
            "replace",
            "lower",
            "upper",
            "strip",
            "decode",
            "removeprefix",
            "removesuffix",
            "swapcase",
            "title",
            "capitalize",
            "translate",
        ):
            return True
    return False


def _is_text_constant(node: ast.AST) -> bool:
    return isinstance(node, ast.Constant) and isinstance(node.value, (str, bytes))


def _literal_power_too_large(node: ast.BinOp) -> bool:
    if not isinstance(node.op, ast.Pow):
        return False
    exponent = node.right
    if isinstance(exponent, ast.BinOp) and isinstance(exponent.op, ast.Pow):
        return True
    if isinstance(exponent, ast.Constant) and isinstance(exponent.value, int):
        if abs(exponent.value) > _MAX_LITERAL_EXPONENT:
            return True
        base = node.left
        if isinstance(base, ast.Constant) and isinstance(base.value, int):
            try:
                return abs(base.value) ** abs(exponent.value) > _MAX_LITERAL_MAGNITUDE
            except OverflowError:
                return True
    return False


# The operators whose written operands tell the size of what they make.
_SIZED_OPERATORS: dict[type, str] = {
    ast.Mult: "*",
    ast.Add: "+",
    ast.Pow: "**",
    ast.LShift: "<<",
    ast.Mod: "%",
}


class _Written:
    """A sequence written in the program, known by its length alone (a display's
    items count as pointers), so that sizing a repeat of it makes nothing."""

    def __init__(self, length: int, unit: int) -> None:
        self.length = length
        self.unit = unit


def _written_value(node: ast.AST) -> Any:
    """What a literal-only expression comes to, as far as its size goes: an integer,
    a `_Written` sequence, or None when it is not written out in full."""
    if isinstance(node, ast.Constant):
        value = node.value
        if isinstance(value, bool):
            return None
        if isinstance(value, int):
            return value
        if isinstance(value, (str, bytes)):
            return _Written(len(value), 1)
        return None
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd)):
        operand = _written_value(node.operand)
        return -operand if isinstance(node.op, ast.USub) and isinstance(operand, int) else operand
    if isinstance(node, (ast.List, ast.Tuple)):
        return _Written(len(node.elts), 8)
    if not isinstance(node, ast.BinOp):
        return None
    left, right = _written_value(node.left), _written_value(node.right)
    if left is None or right is None:
        return None
    if isinstance(left, int) and isinstance(right, int):
        op = _SIZED_OPERATORS.get(type(node.op))
        size = value_sizes.binary_result_size(op, left, right) if op is not None else None
        if size is not None and size > value_sizes.MAX_VALUE_BYTES:
            return None  # judged where it stands; not computed here
        try:
            return _FOLDABLE[type(node.op)](left, right)
        except (KeyError, ArithmeticError, ValueError):
            return None
    if isinstance(node.op, ast.Mult):
        sequence, times = (left, right) if isinstance(left, _Written) else (right, left)
        if isinstance(sequence, _Written) and isinstance(times, int):
            return _Written(sequence.length * max(times, 0), sequence.unit)
    if isinstance(node.op, ast.Add) and isinstance(left, _Written) and isinstance(right, _Written):
        return _Written(left.length + right.length, left.unit)
    return None


_FOLDABLE: dict[type, Callable[[int, int], int]] = {
    ast.Add: operator.add,
    ast.Sub: operator.sub,
    ast.Mult: operator.mul,
    ast.FloorDiv: operator.floordiv,
    ast.Mod: operator.mod,
    ast.Pow: operator.pow,
    ast.LShift: operator.lshift,
}


def _written_too_large(node: ast.BinOp) -> bool:
    """Whether a value written out in full in the program passes the size limits."""
    op = _SIZED_OPERATORS.get(type(node.op))
    if op is None:
        return False
    if op == "%" and isinstance(node.left, ast.Constant):
        widths = value_sizes.format_widths(node.left.value)
        return any(w is not None and w > value_sizes.MAX_VALUE_BYTES for w in widths)
    left, right = _written_value(node.left), _written_value(node.right)
    if isinstance(left, int) and isinstance(right, int):
        size = value_sizes.binary_result_size(op, left, right)
        return size is not None and size > value_sizes.MAX_VALUE_BYTES
    made = _written_value(node)
    return isinstance(made, _Written) and made.length * made.unit > value_sizes.MAX_VALUE_BYTES


def _too_large_message(line: Any) -> str:
    return (
        f"a value larger than {value_sizes.MAX_VALUE_BYTES} bytes is not allowed at line "
        f"{line}; build large results in the query instead"
    )


class _SafetyVisitor(ast.NodeVisitor):
    """One walk over a parsed program, collecting every rule it breaks."""

    def __init__(self) -> None:
        self.violations: list[str] = []
        self.result_is_bare_literal = False
        # The line of the statement being walked: operator and context nodes
        # carry none of their own.
        self._line: Any = "?"

    def visit(self, node: ast.AST) -> None:
        self._line = getattr(node, "lineno", self._line)
        super().visit(node)

    def generic_visit(self, node: ast.AST) -> None:
        if isinstance(node, _FORBIDDEN_NODE_TYPES) or not isinstance(node, _ALLOWED_NODE_TYPES):
            line = getattr(node, "lineno", self._line)
            self.violations.append(f"{type(node).__name__} is not allowed at line {line}")
            return
        super().generic_visit(node)

    def _check_identifier(self, name: str | None, line: int) -> None:
        """A name held as a plain string (a keyword argument's) is judged by the rule
        a written name is."""
        if name is not None and name.startswith("_"):
            self.violations.append(f"reference to '{name}' is not allowed at line {line}")

    def visit_Name(self, node: ast.Name) -> None:
        self._check_identifier(node.id, node.lineno)
        self.generic_visit(node)

    def visit_keyword(self, node: ast.keyword) -> None:
        self._check_identifier(node.arg, self._line)
        self.generic_visit(node)

    def visit_FormattedValue(self, node: ast.FormattedValue) -> None:
        spec = node.format_spec
        if spec is not None and not all(
            isinstance(part, ast.Constant) for part in getattr(spec, "values", [spec])
        ):
            self.violations.append(
                f"a format spec computed at run time is not allowed at line {self._line}"
            )
        elif spec is not None:
            written = "".join(str(part.value) for part in getattr(spec, "values", [spec]))
            if any(n > value_sizes.MAX_VALUE_BYTES for n in value_sizes.spec_widths(written)):
                self.violations.append(_too_large_message(self._line))
        self.generic_visit(node)

    @staticmethod
    def _is_bare_literal(node: ast.AST) -> bool:
        if isinstance(node, ast.Constant):
            return True
        if isinstance(node, (ast.List, ast.Tuple, ast.Set)):
            return all(_SafetyVisitor._is_bare_literal(item) for item in node.elts)
        if isinstance(node, ast.Dict):
            return all(
                (key is None or _SafetyVisitor._is_bare_literal(key))
                and _SafetyVisitor._is_bare_literal(value)
                for key, value in zip(node.keys, node.values, strict=True)
            )
        return False

    def visit_Assign(self, node: ast.Assign) -> None:
        if any(isinstance(t, ast.Name) and t.id == "result" for t in node.targets):
            self.result_is_bare_literal = self._is_bare_literal(node.value)
        self.generic_visit(node)

    def visit_Attribute(self, node: ast.Attribute) -> None:
        if _forbidden_member(node.attr):
            self.violations.append(
                f"attribute access '.{node.attr}' is not allowed at line {node.lineno}"
            )
        if not isinstance(node.ctx, ast.Load):
            # The objects in scope are the caller's own: setting a member would
            # rename a concept, rebind a property or change a reference for every
            # later query of the process.
            self.violations.append(
                f"assignment to attribute '.{node.attr}' is not allowed at line {node.lineno}"
            )
        self.generic_visit(node)

    def visit_Subscript(self, node: ast.Subscript) -> None:
        key = node.slice
        if isinstance(key, ast.Constant) and isinstance(key.value, str):
            if _forbidden_key(key.value):
                self.violations.append(
                    f"subscript access ['{key.value}'] is not allowed at line {node.lineno}"
                )
        elif _builds_a_string(key):
            self.violations.append(
                f"subscript access by a computed string key is not allowed at line {node.lineno}"
            )
        self.generic_visit(node)

    def visit_BinOp(self, node: ast.BinOp) -> None:
        if _literal_power_too_large(node):
            self.violations.append(
                f"a power this large is not allowed at line {node.lineno}; "
                "compute large numbers in the query instead"
            )
        elif _written_too_large(node):
            self.violations.append(_too_large_message(node.lineno))
        self.generic_visit(node)

    def visit_Call(self, node: ast.Call) -> None:
        func = node.func
        if isinstance(func, ast.Name) and func.id in _FORBIDDEN_CALLS:
            self.violations.append(f"call to '{func.id}()' is not allowed at line {node.lineno}")
        elif isinstance(func, ast.Attribute) and func.attr in ("format", "format_map"):
            self.violations.append(
                f"call to '.{func.attr}(...)' is not allowed at line {node.lineno}"
            )
        self.generic_visit(node)


def _syntax_error_text(code: str, err: SyntaxError) -> str:
    """Where the parser stopped: line, column and that line of the code with a caret
    under the column (the code's own text, nothing it computed)."""
    line_no = err.lineno or 0
    column = err.offset or 0
    lines = code.splitlines()
    text = f"{err.msg} at line {line_no}, column {column}"
    if 1 <= line_no <= len(lines):
        source = lines[line_no - 1]
        text += f":\n    {source}"
        if 1 <= column <= len(source) + 1:
            text += "\n    " + " " * (column - 1) + "^"
    return text


def validate_generated_code(code: str) -> ast.Module:
    """Parse `code` and return its tree when every rule holds; raise SandboxViolation
    naming every broken rule, by line, otherwise.

    >>> validate_generated_code("import os")
    Traceback (most recent call last):
    ...
    korvo_duckdb.nlq.sandbox.SandboxViolation: Import is not allowed at line 1
    """
    try:
        tree = ast.parse(code, mode="exec")
    except SyntaxError as err:
        raise GeneratedCodeSyntaxError(_syntax_error_text(code, err)) from err
    visitor = _SafetyVisitor()
    visitor.visit(tree)
    if visitor.violations:
        raise SandboxViolation("; ".join(visitor.violations))
    if visitor.result_is_bare_literal:
        raise SandboxViolation(_BARE_LITERAL_MESSAGE)
    return tree


# --- Run-time guard -------------------------------------------------------------

# Names the guard is bound under in a run's namespace. Generated code cannot
# name them: the static rules refuse every name that begins with an underscore.
_VALUE_GUARD = "__korvo_value__"
_ITEM_GUARD = "__korvo_item__"
_KEY_GUARD = "__korvo_key__"
_SPREAD_GUARD = "__korvo_spread__"
_KEYWORDS_GUARD = "__korvo_keywords__"
_CALL_GUARD = "__korvo_call__"
_BINOP_GUARD = "__korvo_binop__"
_TEXT_GUARD = "__korvo_text__"

# The operators the guard sizes before they run, plain and augmented (in place).
_GUARDED_OPERATORS: dict[str, Callable[[Any, Any], Any]] = {
    "*": operator.mul,
    "+": operator.add,
    "**": operator.pow,
    "<<": operator.lshift,
    "%": operator.mod,
    "*=": operator.imul,
    "+=": operator.iadd,
    "**=": operator.ipow,
    "<<=": operator.ilshift,
    "%=": operator.imod,
}

_HARMLESS_CLASSES = frozenset(
    {bool, int, float, complex, str, bytes, list, dict, tuple, set, range, enumerate, zip}
)
_UNREACHABLE_TYPES = (
    Model,
    ConnectionProxy,
    duckdb.DuckDBPyConnection,
    duckdb.DuckDBPyRelation,
    types.ModuleType,
    types.FrameType,
    types.CodeType,
    types.TracebackType,
    types.CellType,
    types.MappingProxyType,
    types.GetSetDescriptorType,
    types.MemberDescriptorType,
    types.WrapperDescriptorType,
    types.MethodWrapperType,
)
# Built-in functions that run text as code, open files, or read and write members
# by a name computed at run time (the ones a call may not name, and `hasattr`,
# which runs a member's getter by a computed name); none is handed out, and none
# may be reached.
_UNREACHABLE_BUILTINS = _FORBIDDEN_CALLS | {"hasattr"}


def _unreachable_kind(value: Any) -> str | None:
    """What `value` is when generated code must not hold it, else None."""
    if isinstance(value, _UNREACHABLE_TYPES):
        return type(value).__name__
    if isinstance(value, type):
        return None if value in _HARMLESS_CLASSES else "class " + value.__name__
    if isinstance(value, (types.MethodType, types.BuiltinMethodType)):
        owner = getattr(value, "__self__", None)
        if owner is builtins:
            if value.__name__ in _UNREACHABLE_BUILTINS:
                return "built-in function " + value.__name__
            return None
        if isinstance(owner, _UNREACHABLE_TYPES):
            return "method of " + type(owner).__name__
        if isinstance(owner, type) and owner not in _HARMLESS_CLASSES:
            return "method of class " + owner.__name__
    return None


class _RunGuard:
    """The checks woven into one run's program. Every value the program reads (a
    name, an attribute, a subscript, what a call returns, what a `*` or `**`
    spreads) passes through `value` before anything can use it, so a callee is
    judged before it is called. A refusal is recorded on the run as well as
    raised: a program that catches it still ends with it."""

    def __init__(self, refusals: RunRefusals, program: str) -> None:
        self._refusals = refusals
        self._program = program

    def _refuse(self, message: str) -> SandboxExecutionError:
        self._refusals.refuse(message)
        return SandboxExecutionError(message)

    def _shown(self, key: Any) -> str:
        """A key the program computed, as an error may show it: its value only where
        the program wrote that value itself."""
        return cut_values(repr(key), self._program, ())

    def undeclared(self, concept_name: str, member: str) -> SandboxExecutionError:
        """The refusal of reading a member the concept does not declare, made where
        it is read, before any value of it is fetched."""
        return self._refuse(_undeclared_message([f"{concept_name}.{{{member}}}"]))

    def value(self, value: Any, what: str, line: int) -> Any:
        kind = _unreachable_kind(value)
        if kind is not None:
            raise self._refuse(
                f"generated code reached a {kind} through {what} at line {line}; generated "
                "code may use only the concepts and query functions it is given"
            )
        return value

    def key(self, key: Any, line: int) -> Any:
        if isinstance(key, str) and _forbidden_key(key):
            raise self._refuse(
                f"subscript access [{self._shown(key)}] is not allowed at line {line}"
            )
        return key

    def item(self, container: Any, key: Any, line: int) -> Any:
        return self.value(container[self.key(key, line)], "a subscript", line)

    def spread(self, values: Any, line: int) -> list:
        return [self.value(item, "a '*' spread", line) for item in values]

    def keywords(self, mapping: Any, line: int) -> dict:
        spread = {}
        for name in mapping.keys():
            if isinstance(name, str) and _forbidden_key(name):
                raise self._refuse(
                    f"keyword argument {self._shown(name)} is not allowed at line {line}"
                )
            spread[name] = self.value(mapping[name], "a '**' spread", line)
        return spread

    def _refuse_size(self, size: int | None, line: int) -> None:
        if size is not None and size > value_sizes.MAX_VALUE_BYTES:
            raise self._refuse(_too_large_message(line))

    def binop(self, op: str, left: Any, right: Any, line: int) -> Any:
        """`left op right`, once its result is known to be of a size a run may make."""
        self._refuse_size(value_sizes.binary_result_size(op.rstrip("="), left, right), line)
        return _GUARDED_OPERATORS[op](left, right)

    def call(self, function: Any, line: int, /, *args: Any, **kwargs: Any) -> Any:
        """`function(*args, **kwargs)`, once what it makes is known to be of a size a
        run may make; its result is judged like any value the program reads."""
        self._refuse_size(value_sizes.call_result_size(function, args, kwargs), line)
        return self.value(function(*args, **kwargs), "a call", line)

    def text(self, value: Any, line: int) -> Any:
        """A value an f-string is about to write out, once its text is of a size a run
        may make."""
        self._refuse_size(value_sizes.text_size(value), line)
        return value

    def bind(self, namespace: dict) -> None:
        namespace[_TEXT_GUARD] = self.text
        namespace[_CALL_GUARD] = self.call
        namespace[_BINOP_GUARD] = self.binop
        namespace[_VALUE_GUARD] = self.value
        namespace[_ITEM_GUARD] = self.item
        namespace[_KEY_GUARD] = self.key
        namespace[_SPREAD_GUARD] = self.spread
        namespace[_KEYWORDS_GUARD] = self.keywords


def _guard_call(guard: str, args: list[ast.expr]) -> ast.Call:
    return ast.Call(func=ast.Name(id=guard, ctx=ast.Load()), args=args, keywords=[])


def _value_guard(what: str, node: ast.expr, line: int) -> ast.Call:
    return _guard_call(_VALUE_GUARD, [node, ast.Constant(what), ast.Constant(line)])


def _holds_a_slice(key: ast.expr) -> bool:
    if isinstance(key, ast.Slice):
        return True
    return isinstance(key, ast.Tuple) and any(isinstance(e, ast.Slice) for e in key.elts)


class _GuardInserter(ast.NodeTransformer):
    """Wrap every name read, attribute read, call, subscript and spread of a validated
    tree in the guard."""

    def visit_Name(self, node: ast.Name) -> ast.AST:
        if isinstance(node.ctx, ast.Load):
            return _value_guard(f"the name '{node.id}'", node, node.lineno)
        return node

    def visit_Attribute(self, node: ast.Attribute) -> ast.AST:
        self.generic_visit(node)
        if isinstance(node.ctx, ast.Load):
            return _value_guard(f"'.{node.attr}'", node, node.lineno)
        return node

    def visit_Call(self, node: ast.Call) -> ast.AST:
        self.generic_visit(node)
        for keyword in node.keywords:
            if keyword.arg is None:
                keyword.value = _guard_call(
                    _KEYWORDS_GUARD, [keyword.value, ast.Constant(node.lineno)]
                )
        return ast.Call(
            func=ast.Name(id=_CALL_GUARD, ctx=ast.Load()),
            args=[node.func, ast.Constant(node.lineno), *node.args],
            keywords=node.keywords,
        )

    def visit_FormattedValue(self, node: ast.FormattedValue) -> ast.AST:
        self.generic_visit(node)
        node.value = _guard_call(
            _TEXT_GUARD, [node.value, ast.Constant(getattr(node, "lineno", 0))]
        )
        return node

    def visit_BinOp(self, node: ast.BinOp) -> ast.AST:
        self.generic_visit(node)
        op = _SIZED_OPERATORS.get(type(node.op))
        if op is None:
            return node
        return _guard_call(
            _BINOP_GUARD, [ast.Constant(op), node.left, node.right, ast.Constant(node.lineno)]
        )

    def visit_AugAssign(self, node: ast.AugAssign) -> ast.AST:
        op = _SIZED_OPERATORS.get(type(node.op))
        if op is None or not _reads_twice_safely(node.target):
            return self.generic_visit(node)
        # `t op= v` becomes `t = binop("op=", t, v)`: the target is read again, which
        # only a target without calls in it allows.
        reading = _as_load(node.target)
        target = self.visit(node.target)
        value = self.visit(node.value)
        current = self.visit(reading)
        guarded = _guard_call(
            _BINOP_GUARD, [ast.Constant(op + "="), current, value, ast.Constant(node.lineno)]
        )
        return ast.copy_location(ast.Assign(targets=[target], value=guarded), node)

    def visit_Starred(self, node: ast.Starred) -> ast.AST:
        self.generic_visit(node)
        if isinstance(node.ctx, ast.Load):
            node.value = _guard_call(_SPREAD_GUARD, [node.value, ast.Constant(node.lineno)])
        return node

    def visit_Dict(self, node: ast.Dict) -> ast.AST:
        self.generic_visit(node)
        for index, key in enumerate(node.keys):
            if key is None:
                node.values[index] = _guard_call(
                    _KEYWORDS_GUARD, [node.values[index], ast.Constant(node.lineno)]
                )
        return node

    def visit_Subscript(self, node: ast.Subscript) -> ast.AST:
        self.generic_visit(node)
        if _holds_a_slice(node.slice):
            # A slice is no string and cannot stand as an argument: guard the value only.
            if isinstance(node.ctx, ast.Load):
                return _value_guard("a subscript", node, node.lineno)
            return node
        if isinstance(node.ctx, ast.Load):
            return _guard_call(_ITEM_GUARD, [node.value, node.slice, ast.Constant(node.lineno)])
        node.slice = _guard_call(_KEY_GUARD, [node.slice, ast.Constant(node.lineno)])
        return node


def _reads_twice_safely(node: ast.AST) -> bool:
    """Whether reading `node` again runs no call: names, constants, and attributes and
    subscripts of them."""
    if isinstance(node, (ast.Name, ast.Constant)):
        return True
    if isinstance(node, ast.Attribute):
        return _reads_twice_safely(node.value)
    if isinstance(node, ast.Subscript):
        return _reads_twice_safely(node.value) and _reads_twice_safely(node.slice)
    if isinstance(node, ast.Tuple):
        return all(_reads_twice_safely(item) for item in node.elts)
    return False


def _as_load(node: ast.expr) -> ast.expr:
    """A copy of an assignment target that reads it."""
    reading = copy.deepcopy(node)
    for part in ast.walk(reading):
        if hasattr(part, "ctx"):
            part.ctx = ast.Load()
    return reading


def _guarded(tree: ast.Module) -> ast.Module:
    """The validated tree with the run-time guard woven in (the tree itself is kept)."""
    guarded = _GuardInserter().visit(copy.deepcopy(tree))
    return ast.fix_missing_locations(guarded)


# --- The restricted namespace ----------------------------------------------------

_SAFE_BUILTINS = {
    "len": builtins.len,
    "range": builtins.range,
    "list": builtins.list,
    "dict": builtins.dict,
    "tuple": builtins.tuple,
    "set": builtins.set,
    "str": builtins.str,
    "int": builtins.int,
    "float": builtins.float,
    "bool": builtins.bool,
    "sorted": builtins.sorted,
    "enumerate": builtins.enumerate,
    "zip": builtins.zip,
    "True": True,
    "False": False,
    "None": None,
}

_TOP_LEVEL_DSL_NAMES = (
    "select",
    "where",
    "not_",
    "not_sql",
    "union",
    "intersect",
    "except_",
    "alias",
    "distinct",
    "count",
    "sum",
    "min",
    "max",
    "avg",
    "per",
    "exists",
    "not_exists",
)
_PRIMITIVE_TYPE_NAMES = ("Float", "Integer", "String", "Boolean", "Date", "DateTime")
_AGGREGATE_NAMES = ("per", *_aggregates_module.PUBLIC_NAMES)
_DATETIME_NAMES = (
    "date",
    "datetime",
    "year",
    "month",
    "day",
    "days",
    "hours",
    "minutes",
    "seconds",
    "milliseconds",
    "microseconds",
    "weeks",
    "months",
    "years",
    "now",
    "current_date",
    "current_time",
    "date_trunc",
    "date_diff",
    "age",
    "epoch",
    "strftime",
    "strptime",
)
_MATH_NAMES = (
    "clip",
    "round",
    "floor",
    "ceil",
    "abs",
    "sqrt",
    "pow",
    "exp",
    "sin",
    "cos",
    "tan",
    "asin",
    "acos",
    "atan",
    "sinh",
    "cosh",
    "tanh",
    "factorial",
    "isnan",
    "isinf",
    "log",
    "maximum",
    "minimum",
    "modulo",
    "coalesce",
    "haversine",
    "isclose",
    "ln",
    "log10",
    "log2",
    "radians",
    "degrees",
    "pi",
    "sign",
    "acosh",
    "asinh",
    "atanh",
    "random",
    "cbrt",
    "cot",
    "acot",
    "coth",
    "acoth",
    "gamma",
    "lgamma",
    "urand",
    "bitwise_and",
    "bitwise_or",
    "bitwise_xor",
    "bitwise_not",
    "bitwise_shift_left",
    "bitwise_shift_right",
    "least",
    "greatest",
)
_STRINGS_NAMES = (
    "concat",
    "length",
    "lower",
    "upper",
    "strip",
    "join",
    "replace",
    "like",
    "startswith",
    "endswith",
    "split_part",
    "contains",
    "substring",
    "levenshtein",
    "split",
    "regex_match",
    "soundex",
    "instr",
    "left",
    "right",
    "lpad",
    "rpad",
    "trim",
    "ltrim",
    "rtrim",
    "reverse",
    "repeat",
    "ascii",
    "chr",
    "ilike",
    "glob",
    "md5",
    "sha256",
)
_NUMBERS_NAMES = tuple(_numbers_module.PUBLIC_NAMES)


def _union_query(queries: Any, set_op: str = "UNION") -> UnionQuery:
    """A set operation over `queries`: "UNION", "INTERSECT" or "EXCEPT".

    Generated code is handed this maker rather than the class itself: a class leads
    to its bases and from there to every class of the process.
    """
    return UnionQuery(queries, set_op)


_union_query.__name__ = _union_query.__qualname__ = "UnionQuery"


def build_restricted_namespace(model: Any, graphs: dict | None = None) -> dict:
    """The whole vocabulary of one run: safe built-ins, the DSL's functions, fresh
    primitive types, the model's concepts and the caller's graphs.

    >>> "model" in build_restricted_namespace(model)  # doctest: +SKIP
    False
    """
    namespace: dict[str, Any] = {"__builtins__": dict(_SAFE_BUILTINS)}
    for name in _TOP_LEVEL_DSL_NAMES:
        namespace[name] = getattr(korvo_duckdb, name)
    for name in _PRIMITIVE_TYPE_NAMES:
        primitive = getattr(korvo_duckdb, name)
        namespace[name] = Type(primitive.name, primitive.sql_type)
    namespace["UnionQuery"] = _union_query
    namespace["union_all"] = _query_concat
    for module, names in (
        (_aggregates_module, _AGGREGATE_NAMES),
        (_datetime_module, _DATETIME_NAMES),
        (_math_module, _MATH_NAMES),
        (_strings_module, _STRINGS_NAMES),
        (_numbers_module, _NUMBERS_NAMES),
    ):
        for name in names:
            namespace[name] = getattr(module, name)
    for name, concept in model.concept_index.items():
        namespace[name] = concept
    for name, graph in (graphs or {}).items():
        namespace[name] = graph
    return namespace


# --- In-process execution ----------------------------------------------------------

_NO_RESULT_MESSAGE = (
    "generated code must assign its final, materialized answer to a variable named "
    "'result' (e.g. `result = select(...).where(...).to_dict()`)"
)

# What one run may hold: the isolated child's whole data segment, or how much more
# memory this process may hold while an in-process run goes on. Enough for DuckDB,
# the engine and a model; far below what would starve the machine when generated
# code allocates without end.
DEFAULT_MEMORY_LIMIT_BYTES = 4 * 1024**3


def _active_model_or_none() -> Any:
    try:
        return get_active_model()
    except ValueError:
        return None


def _interrupt_connection(model: Any) -> None:
    """Interrupt what runs on `model`'s own connections: its connection and the cursor
    its upkeep runs on. Nothing of another model's, nor of another thread's."""
    proxy = getattr(model, "con", None)
    fields = getattr(proxy, "__dict__", {})
    for raw in (fields.get("_con"), fields.get("_upkeep_cursor")):
        interrupt = getattr(raw, "interrupt", None)
        if interrupt is not None:
            with contextlib.suppress(duckdb.Error):  # closed: nothing runs on it
                interrupt()


def _undeclared_message(pieces: list[str]) -> str:
    return (
        "generated code referenced propert(y/ies) not declared in the schema: "
        + "; ".join(pieces)
        + ". Only reference names shown in the schema."
    )


def _known_names(model: Any, namespace: dict) -> set[str]:
    """Names an error may show: the schema's, the namespace's and their kinds'."""
    names = set(namespace)
    for key, concept in model.concept_index.items():
        names.add(key)
        names.update(concept.properties)
    for value in namespace.values():
        names.update(kind.__name__ for kind in type(value).__mro__)
    return names


def _stopped_by(watch: RunWatch, failure: BaseException) -> bool:
    """Whether `failure` is the engine's report of the statement the watch stopped: an
    interrupt the library turned into a KeyboardInterrupt, which carries the engine's
    words or its error. A Ctrl-C that reached Python code itself is a bare
    KeyboardInterrupt, and stays the user's."""
    if watch.tripped is None:
        return False
    causes = (failure.__cause__, failure.__context__)
    return bool(failure.args) or any(c is not None and is_interrupt(c) for c in causes)


def _run_failure(
    failure: BaseException | None,
    watch: RunWatch,
    refusals: RunRefusals,
    changes: ModelChanges,
    program: str,
    names: Callable[[], set[str]],
) -> BaseException | None:
    """The error a finished run ends in, or None when it answered. Every text is the
    sandbox's own: an error of the program is told with the values it read cut."""
    if failure is not None and not isinstance(failure, Exception):
        if not (isinstance(failure, RunStopped) or _stopped_by(watch, failure)):
            return failure  # the user's own Ctrl-C, or the interpreter leaving
    if watch.tripped is not None:
        return watch.error()
    if refusals.first() is not None:
        # Refused, and perhaps caught on the way and run on: the run still fails.
        return SandboxExecutionError(refusals.first())
    if changes.added_members:
        return SandboxExecutionError(_undeclared_message(changes.added_members))
    if changes.renamed:
        return SandboxExecutionError(
            "generated code changed a concept's identity: "
            + "; ".join(changes.renamed)
            + ". Only reference concepts by the names shown in the schema."
        )
    if failure is not None:
        if isinstance(failure, (SandboxExecutionError, SandboxViolation)):
            return type(failure)(str(failure))
        return SandboxExecutionError(describe_program_failure(failure, program, names()))
    if changes.other:
        return SandboxExecutionError(
            "generated code changed the model: "
            + "; ".join(changes.other)
            + ". The change was taken back; generated code may only read the model."
        )
    return None


def execute_korvo_code(
    model: Any,
    code: str,
    timeout_seconds: float | None = 30,
    graphs: dict | None = None,
    *,
    memory_limit_bytes: int | None = DEFAULT_MEMORY_LIMIT_BYTES,
    answer_limits: AnswerLimits = DEFAULT_ANSWER_LIMITS,
) -> Any:
    """Validate `code`, run it against `model` in this process and return its `result`.

    The run may take `timeout_seconds` (None: no limit) and hold `memory_limit_bytes`
    more than the process held when it began (None: no budget; a host that does not
    report its memory has none); its answer must be plain data within `answer_limits`.
    Every failure is a SandboxViolation or a SandboxExecutionError whose text holds no
    value the code read; a Ctrl-C of the user's own stays a KeyboardInterrupt. The
    model comes out as it went in.

    >>> execute_korvo_code(model, "result = count(Person).to_dict()")  # doctest: +SKIP
    [{'count': 3}]
    """
    tree = validate_generated_code(code)
    install_audit_hook()
    namespace = build_restricted_namespace(model, graphs=graphs)
    refusals = RunRefusals()
    guard = _RunGuard(refusals, code)
    guard.bind(namespace)
    before = take_snapshot(model, graphs)
    previous = _active_model_or_none()
    set_active_model(model)
    watch = RunWatch(timeout_seconds, memory_limit_bytes, lambda: _interrupt_connection(model))
    failure: BaseException | None = None
    try:
        # The limits stand outside the audited block: taking back a stop the watch
        # scheduled too late is a foreign call the run itself may not make.
        with watch, audited_run(refusals), undeclared_reads_refused(model, guard.undeclared):
            program = compile(_guarded(tree), GENERATED_CODE_FILE, "exec")
            exec(program, namespace, namespace)  # noqa: S102 - validated and guarded above
            if "result" in namespace:
                # Inside the run: judging the answer walks it, and it may not run code
                # outside the run's limits.
                check_answer(namespace["result"], answer_limits)
    except BaseException as err:  # noqa: BLE001 - judged below, outside the handler
        failure = err
    finally:
        if previous is not None:
            set_active_model(previous)
    changes = restore_model(model, before, graphs)
    error = _run_failure(
        failure, watch, refusals, changes, code, lambda: _known_names(model, namespace)
    )
    del failure
    if error is not None:
        # Raised here, outside any handler: the error the program met, with the values
        # in its text, is not kept as this one's context.
        raise error
    if "result" not in namespace:
        raise SandboxExecutionError(_NO_RESULT_MESSAGE)
    return namespace["result"]


# --- Isolated execution -------------------------------------------------------------

# The child's cap is on its data segment (heap and private mappings), not on its
# address space: thread stacks and arenas reserve several times what they use.


def _cap_memory(limit_bytes: int | None) -> None:
    if not limit_bytes:
        return
    try:
        import resource
    except ImportError:  # a host without resource limits: the time limit still holds
        return
    limit = getattr(resource, "RLIMIT_DATA", None)
    if limit is None:
        return
    _soft, hard = resource.getrlimit(limit)
    cap = limit_bytes if hard == resource.RLIM_INFINITY else min(limit_bytes, hard)
    resource.setrlimit(limit, (cap, hard))


def _shut_external_access(con: Any) -> None:
    """No file or network reads from here on, and no setting can turn them back on."""
    con.execute("SET enable_external_access = false")
    con.execute("SET lock_configuration = true")


def _isolated_worker(
    db_path: str,
    rebuild_model_fn: Callable[[Any], Any],
    code: str,
    conn: Any,
    rebuild_graphs_fn: Callable[[Any], Any] | None = None,
    memory_limit_bytes: int | None = DEFAULT_MEMORY_LIMIT_BYTES,
    answer_limits: AnswerLimits = DEFAULT_ANSWER_LIMITS,
) -> None:
    try:
        try:
            # The pipe is the child's only channel; what the library reports goes
            # to the error stream, never into the parent's standard output.
            sys.stdout = sys.stderr
            _cap_memory(memory_limit_bytes)
            con = duckdb.connect(
                db_path, read_only=True, config={"allow_unsigned_extensions": "true"}
            )
            model = rebuild_model_fn(con)
            graphs = rebuild_graphs_fn(model) if rebuild_graphs_fn is not None else None
            _shut_external_access(con)
            # The child's memory is capped as a whole: no budget is sampled inside it.
            result = execute_korvo_code(
                model, code, graphs=graphs, memory_limit_bytes=None, answer_limits=answer_limits
            )
            conn.send(("ok", result))
        except SandboxViolation as err:
            conn.send(("violation", str(err)))
        except SandboxExecutionError as err:
            conn.send(("execution_error", str(err)))
        except Exception as err:  # noqa: BLE001 - every failure goes back as text
            conn.send(("error", f"{type(err).__name__}: {err}"))
    finally:
        conn.close()


def _terminate_isolated_process(process: Any) -> None:
    """Stop and reap a child process (a `subprocess.Popen`)."""
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class IsolatedRunUnavailable(SandboxExecutionError):  # noqa: N818 - a refusal
    """An isolated run cannot happen here at all, whatever the code. Not a failure of
    generated code: asking again cannot help, so it is refused once."""


class IsolatedDatabaseUnavailable(IsolatedRunUnavailable):
    """The isolated child cannot open the database file: a writer holds it."""


def _address_space_limit() -> int | None:
    """The address-space limit (`ulimit -v`) this process runs under, in bytes; None
    when there is none, or the host does not say."""
    try:
        import resource
    except ImportError:
        return None
    limit = getattr(resource, "RLIMIT_AS", None)
    if limit is None:
        return None
    soft, _hard = resource.getrlimit(limit)
    return None if soft == resource.RLIM_INFINITY else int(soft)


def _child_start_failure(what: str) -> SandboxExecutionError:
    """The failure of a child that could not start, or `what` as it is when nothing
    here explains it. Under an address-space limit a new interpreter with DuckDB, its
    threads and its libraries reserves far more than it uses, and the child inherits
    the limit: that is then what happened, and what to do is said."""
    limit = _address_space_limit()
    if limit is None:
        return SandboxExecutionError(what)
    return IsolatedRunUnavailable(
        f"{what.rstrip('.')}. This process runs under an address-space limit of {limit} "
        f"bytes (ulimit -v {limit // 1024}), which the isolated child inherits: a new "
        "interpreter with DuckDB, its threads and its libraries reserves far more address "
        "space than it uses, and the child most likely could not start under the limit. "
        "Raise or lift the limit (ulimit -v unlimited; the child's memory is capped by "
        "its own data limit, memory_limit_bytes), or run the code in this process "
        "(execute_korvo_code, or answer_question without db_path)"
    )


def _unavailable_message(db_path: str, holder: str) -> str:
    return (
        f"the isolated run cannot open {db_path!r}: {holder} holds it open for writing, "
        "and DuckDB lets no other process read a database file beside its writer. Open the "
        "model there on a read-only connection (duckdb.connect(path, read_only=True)), "
        "close it, or leave out db_path to run in this process"
    )


# A file whose last connection just closed stays locked until the engine lets go
# of its own connections to it, which its watcher does within about a second.
_WRITER_RELEASE_SECONDS = 2.0


def check_isolated_database(db_path: str) -> None:
    """Refuse, with what to do, a database file the isolated child could not open
    because a process (this one included) holds it open for writing."""
    deadline = time.monotonic() + _WRITER_RELEASE_SECONDS
    holder = database_writer(db_path)
    while holder is not None and time.monotonic() < deadline:
        time.sleep(0.05)
        holder = database_writer(db_path)
    if holder is None:
        return
    who = "this process" if holder == os.getpid() else f"process {holder}"
    raise IsolatedDatabaseUnavailable(_unavailable_message(db_path, who))


def isolated_database_of(model: Any) -> str | None:
    """The file of `model`'s database when an isolated child could open it beside the
    model (on disk, and no process holds it open for writing), else None."""
    try:
        rows = model.con.execute(
            "SELECT path FROM duckdb_databases() WHERE database_name = current_database()"
        ).fetchall()
    except Exception:  # noqa: BLE001 - a connection that cannot say has no file to share
        return None
    path = rows[0][0] if rows else None
    if not path or not os.path.isfile(path) or database_writer(path) is not None:
        return None
    return str(path)


# What a child that ran out of address space reports, whatever it was doing.
_RESOURCE_FAILURE = re.compile(
    r"MemoryError|can't start new thread|failed to map segment|Cannot allocate memory|"
    r"bad_alloc|Out of Memory Error"
)


def _child_failure(db_path: str, status: str, payload: str) -> SandboxExecutionError:
    if is_lock_conflict(payload):
        # Where the writer could not be seen beforehand, the child says so itself.
        return IsolatedDatabaseUnavailable(_unavailable_message(db_path, "another connection"))
    if status == "error" or _RESOURCE_FAILURE.search(payload):
        # Failed while the child set itself up, before the code ran, or for want of
        # memory or a thread, which no code of the run's asked for in the parent.
        return _child_start_failure(payload)
    return SandboxExecutionError(payload)


def execute_korvo_code_isolated(
    db_path: str,
    rebuild_model_fn: Callable[[Any], Any],
    code: str,
    timeout_seconds: float | None = 30,
    rebuild_graphs_fn: Callable[[Any], Any] | None = None,
    memory_limit_bytes: int | None = DEFAULT_MEMORY_LIMIT_BYTES,
    answer_limits: AnswerLimits = DEFAULT_ANSWER_LIMITS,
) -> Any:
    """Validate `code`, then run it in a fresh child process on a read-only connection
    to `db_path`, killing the child when no answer came within `timeout_seconds`.

    Both rebuild functions must be module-level: the child imports them by name. The
    child starts with none of the caller's environment but the settings a run needs,
    its data segment is capped at `memory_limit_bytes`, and its answer is rebuilt here
    from plain values and frames only, within `answer_limits`. A database file that a
    writer holds is refused before any child starts (IsolatedDatabaseUnavailable).

    >>> execute_korvo_code_isolated("shop.duckdb", build_shop, code, 5)  # doctest: +SKIP
    [{'name': 'Ann'}]
    """
    validate_generated_code(code)
    check_isolated_database(db_path)
    try:
        child = start_child(
            _isolated_worker,
            (
                db_path,
                rebuild_model_fn,
                code,
                ANSWER_PIPE,
                rebuild_graphs_fn,
                memory_limit_bytes,
                answer_limits,
            ),
        )
    except (OSError, MemoryError) as err:
        raise _child_start_failure(
            f"the isolated worker process could not be started: {type(err).__name__}: {err}"
        ) from None
    process = child.process
    try:
        data = child.read_answer(timeout_seconds, answer_pipe_bytes(answer_limits))
    except UntrustedAnswerError as err:
        _terminate_isolated_process(process)
        raise SandboxExecutionError(str(err)) from None
    except BaseException:
        # An interrupt or a broken pipe while waiting: the child must not go on
        # running generated code with no one waiting for it.
        _terminate_isolated_process(process)
        raise
    finally:
        child.close()
    message = split_answer(data)
    if message is None:
        timed_out = data is None and process.poll() is None
        _terminate_isolated_process(process)
        if timed_out:
            raise SandboxExecutionError(
                f"isolated query did not finish within {timeout_seconds}s and was terminated"
            )
        raise _child_start_failure(
            f"isolated worker process ended unexpectedly (exit code {process.returncode}) "
            "without a result"
        )
    _terminate_isolated_process(process)
    try:
        status, payload = decode_answer(message)
    except UntrustedAnswerError as err:
        raise SandboxExecutionError(str(err)) from None
    except Exception as err:
        raise SandboxExecutionError(
            f"the isolated worker's answer could not be read: {type(err).__name__}: {err}"
        ) from None
    if status == "ok":
        # The child is untrusted: its answer is judged again here, as it was made.
        check_answer(payload, answer_limits)
        return payload
    if status == "violation":
        raise SandboxViolation(payload)
    raise _child_failure(db_path, status, payload)
