"""The variables a generated program binds to `Concept.ref()`, read from its source.

Notes sent back to a language model are easiest to act on in the program's own
words: "e.department(d)" rather than "Employee.department(Department)". Both
the empty-answer note and the error advice read the program's variables here.

>>> sorted(ref_variables("e, d = Employee.ref(), Department.ref()", {"Employee", "Department"}))
['d', 'e']
"""

from __future__ import annotations

import ast
from collections.abc import Collection

__all__ = ["ref_variables"]


def ref_variables(code: str | ast.AST, concepts: Collection[str]) -> dict[str, str]:
    """Each name bound to `C.ref()`, alone or in a tuple, and the concept name `C` of the
    ones `concepts` holds; empty for code that does not parse."""
    if isinstance(code, str):
        try:
            tree: ast.AST = ast.parse(code)
        except SyntaxError:
            return {}
    else:
        tree = code
    bound: dict[str, str] = {}
    for node in ast.walk(tree):
        if not isinstance(node, ast.Assign) or len(node.targets) != 1:
            continue
        target, value = node.targets[0], node.value
        pairs = (
            zip(target.elts, value.elts, strict=False)
            if isinstance(target, ast.Tuple) and isinstance(value, ast.Tuple)
            else [(target, value)]
        )
        for name, call in pairs:
            if (
                isinstance(name, ast.Name)
                and isinstance(call, ast.Call)
                and isinstance(call.func, ast.Attribute)
                and call.func.attr == "ref"
                and isinstance(call.func.value, ast.Name)
                and call.func.value.id in concepts
            ):
                bound[name.id] = call.func.value.id
    return bound
