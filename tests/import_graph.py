"""The package's import graph, read from its source: every import statement,
at module level or inside a function, and every module named by a string.

Imports under ``if TYPE_CHECKING:`` never run and are left out. A module
named by a whole string constant ("korvo_duckdb.query") counts as imported,
so a lookup by name cannot hide an edge that an import statement would show;
the package's bare name, which code compares module names against, does not.
Importing a submodule also runs its subpackage's ``__init__`` first, so that
counts as an edge too, except from a module inside the same subpackage (its
``__init__`` is already loading) and to the package itself, which loads
before anything in it.
"""

from __future__ import annotations

import ast
import re
from dataclasses import dataclass
from pathlib import Path

PACKAGE = "korvo_duckdb"
_MODULE_STRING = re.compile(rf"{PACKAGE}(?:\.\w+)+")


@dataclass(frozen=True)
class Edge:
    source: str
    target: str
    line: int

    def __str__(self) -> str:
        return f"{self.source} -> {self.target} (line {self.line})"


def module_files(root: Path) -> dict[str, Path]:
    """Module name -> file, for every module under the package directory `root`."""
    found = {}
    for path in sorted(root.rglob("*.py")):
        parts = [PACKAGE, *path.relative_to(root).with_suffix("").parts]
        if parts[-1] == "__init__":
            parts.pop()
        found[".".join(parts)] = path
    return found


def _is_type_checking(test: ast.expr) -> bool:
    if isinstance(test, ast.Name):
        return test.id == "TYPE_CHECKING"
    return isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING"


class _ImportCollector(ast.NodeVisitor):
    def __init__(self, module: str, is_package: bool, known: set[str]) -> None:
        self.module = module
        self.is_package = is_package
        self.known = known
        self.edges: list[Edge] = []

    def _add(self, name: str, line: int) -> None:
        parts = name.split(".")
        while parts:
            candidate = ".".join(parts)
            if candidate in self.known:
                self._add_with_packages(candidate, line)
                return
            parts.pop()

    def _add_with_packages(self, target: str, line: int) -> None:
        """`target`, and each package above it that loading it runs first.

        The package itself loads before anything in it, and a module inside
        a subpackage is that package's own member: neither is an edge.
        """
        parts = target.split(".")
        for depth in range(2, len(parts) + 1):
            module = ".".join(parts[:depth])
            inside = self.module == module or self.module.startswith(module + ".")
            if module in self.known and not inside:
                self.edges.append(Edge(self.module, module, line))

    def visit_If(self, node: ast.If) -> None:  # noqa: N802 - the visitor's name
        if _is_type_checking(node.test):
            for statement in node.orelse:
                self.visit(statement)
            return
        self.generic_visit(node)

    def visit_Import(self, node: ast.Import) -> None:  # noqa: N802
        for alias in node.names:
            self._add(alias.name, node.lineno)

    def visit_ImportFrom(self, node: ast.ImportFrom) -> None:  # noqa: N802
        if node.level:
            base = self.module.split(".")
            if not self.is_package:
                base = base[:-1]
            base = base[: len(base) - (node.level - 1)]
            source = ".".join([*base, *([node.module] if node.module else [])])
        else:
            source = node.module or ""
        for alias in node.names:
            member = f"{source}.{alias.name}"
            self._add(member if member in self.known else source, node.lineno)

    def visit_Constant(self, node: ast.Constant) -> None:  # noqa: N802
        if isinstance(node.value, str) and _MODULE_STRING.fullmatch(node.value):
            self._add(node.value, node.lineno)


def import_edges(root: Path) -> list[Edge]:
    """Every edge between modules of the package under `root`."""
    files = module_files(root)
    known = set(files)
    edges: list[Edge] = []
    for module, path in files.items():
        collector = _ImportCollector(module, path.name == "__init__.py", known)
        collector.visit(ast.parse(path.read_text(encoding="utf-8"), str(path)))
        edges.extend(collector.edges)
    return edges


def find_loops(modules: list[str], edges: list[Edge]) -> list[list[Edge]]:
    """One loop of edges through each strongly connected group of modules."""
    successors: dict[str, list[Edge]] = {m: [] for m in modules}
    for edge in edges:
        successors.setdefault(edge.source, []).append(edge)
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    groups: list[list[str]] = []

    # Tarjan's algorithm, iterative so a deep chain cannot exhaust the stack.
    for start in successors:
        if start in index:
            continue
        work = [(start, 0)]
        while work:
            node, position = work.pop()
            if position == 0:
                index[node] = low[node] = len(index)
                stack.append(node)
                on_stack.add(node)
            out = successors.get(node, [])
            if position < len(out):
                work.append((node, position + 1))
                target = out[position].target
                if target not in index:
                    work.append((target, 0))
                elif target in on_stack:
                    low[node] = min(low[node], index[target])
                continue
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(group)
            for parent, _ in work[-1:]:
                low[parent] = min(low[parent], low[node])
    return [_loop_within(set(group), successors) for group in groups]


def _loop_within(group: set[str], successors: dict[str, list[Edge]]) -> list[Edge]:
    """A shortest loop through the first module of `group`, staying inside it."""
    start = min(group)
    paths: dict[str, list[Edge]] = {start: []}
    frontier = [start]
    while frontier:
        following = []
        for node in frontier:
            for edge in successors.get(node, []):
                if edge.target not in group:
                    continue
                if edge.target == start:
                    return [*paths[node], edge]
                if edge.target not in paths:
                    paths[edge.target] = [*paths[node], edge]
                    following.append(edge.target)
        frontier = following
    return []


def read_floors(document: Path) -> dict[str, int]:
    """Module pattern -> floor number, from the "Modules:" lines under numbered headings."""
    floors: dict[str, int] = {}
    floor = 0
    for line in document.read_text(encoding="utf-8").splitlines():
        heading = re.match(r"##\s+(\d+)\.", line)
        if heading:
            floor = int(heading.group(1))
        elif line.startswith("Modules:") and floor:
            for name in line.removeprefix("Modules:").split(","):
                name = name.strip().strip('"')
                floors[PACKAGE if not name else f"{PACKAGE}.{name}"] = floor
    return floors


def floor_of(module: str, floors: dict[str, int]) -> int | None:
    """The floor of `module`: its own entry, else its subpackage's ``name.*``."""
    if module in floors:
        return floors[module]
    parts = module.split(".")
    while len(parts) > 1:
        parts.pop()
        wildcard = ".".join(parts) + ".*"
        if wildcard in floors:
            return floors[wildcard]
    return None
