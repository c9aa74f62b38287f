"""Differential test of the compiler: random small models and random conjunctive
queries with negation, the engine's rows against an evaluation in plain Python.

Each model has two or three concepts (an integer and a string property, both
with nulls) and relationships stored every way registration writes them: a
foreign key column (`FK:`), the same key read from the target's side (`FKT:`)
and a bridge table (`JT:`). Some keys are registered with drev_register_fk, so
asserted-key join elimination takes part. Each query has one to three
variables, comparisons, ORs of conjunctions of comparisons (whose branches may
read several variables), relationship calls and negations, which may hold
variables of their own and nested negations.

The reference evaluation enumerates bindings row by row. Conditions follow
SQL's three-valued logic; a negation whose body ranges over rows (variables of
its own, or a bridge the enclosing scope has not joined) or holds a
relationship call is true when nothing satisfies the body, whatever way the
relationship is stored, and any other negation is SQL's NOT of its body. The
query's answer is the bag of projected rows, one per binding of the variables
outside every negation. The library's SQL text rewrites must leave the
engine's negations as they are.

Aggregate queries group by one variable (or by nothing) and aggregate another
one reached through a relationship, with count, sum, min, max and avg, DISTINCT,
the aggregate's own conditions (which may bring in variables of their own),
HAVING, negations, and variables only a row filter reads. Some grouped queries
aggregate a second variable reached from the group too. The reference takes,
for each aggregate, the distinct bindings of the grouped and its aggregated
variable that some binding of the filters' other variables satisfies, and
folds each group, so an aggregate never sees the rows of another variable's
aggregates repeated.
"""

from __future__ import annotations

import itertools
import random
from collections import Counter
from dataclasses import dataclass, field

import duckdb
import pytest

from korvo_duckdb.compiler.sql_postprocess import postprocess_sql
from korvo_duckdb.model_connection import load_sql

MODELS = 100
QUERIES_PER_MODEL = 24
OPS = {"=": "%3D", "!=": "%21%3D", "<": "%3C", ">": "%3E", "<=": "%3C%3D", ">=": "%3E%3D"}
PROPERTIES = {"num": "INTEGER", "tag": "VARCHAR"}
TAG_VALUES = ["a", "b", "c"]


# ----------------------------------------------------------------------
# Models
# ----------------------------------------------------------------------


@dataclass
class Concept:
    name: str
    table: str
    rows: list[dict] = field(default_factory=list)


@dataclass
class Relationship:
    name: str
    source: str
    target: str
    kind: str  # FK, FKT or JT
    column: str = ""  # FK: on the source's table; FKT: on the target's table
    bridge: str = ""
    pairs: set[tuple[int, int]] = field(default_factory=set)


@dataclass
class Model:
    concepts: dict[str, Concept]
    relationships: list[Relationship]

    def rows(self, concept: str) -> list[dict]:
        return self.concepts[concept].rows


def random_value(rng: random.Random, prop: str):
    if rng.random() < 0.2:
        return None
    return rng.randint(0, 3) if prop == "num" else rng.choice(TAG_VALUES)


def random_model(rng: random.Random, prefix: str) -> Model:
    """Tables are named with `prefix`, so models never share a table."""
    concepts = {}
    for i in range(rng.randint(2, 3)):
        concept = Concept(f"C{i}", f"{prefix}c{i}")
        for key in range(1, rng.randint(2, 5) + 1):
            concept.rows.append({"id": key, **{p: random_value(rng, p) for p in PROPERTIES}})
        concepts[concept.name] = concept
    names = list(concepts)
    relationships = []
    for r in range(rng.randint(2, 4)):
        source, target = rng.choice(names), rng.choice(names)
        kind = rng.choice(["FK", "FKT", "JT"])
        rel = Relationship(f"r{r}", source, target, kind)
        if kind == "JT":
            rel.bridge = f"{prefix}bridge_r{r}"
            for s in concepts[source].rows:
                for t in concepts[target].rows:
                    if rng.random() < 0.35:
                        rel.pairs.add((s["id"], t["id"]))
        else:
            # FK: the source's row holds the target's key; FKT: the target's row
            # holds the source's key.
            holder, referenced = (source, target) if kind == "FK" else (target, source)
            rel.column = f"k_r{r}"
            ids = [row["id"] for row in concepts[referenced].rows]
            for row in concepts[holder].rows:
                # an orphan key now and then keeps the key from registering
                orphan = rng.random() < 0.05
                row[rel.column] = (
                    None if rng.random() < 0.25 else (99 if orphan else rng.choice(ids))
                )
        relationships.append(rel)
    return Model(concepts, relationships)


def sql_literal(value) -> str:
    if value is None:
        return "NULL"
    return f"'{value}'" if isinstance(value, str) else str(value)


def build(con: duckdb.DuckDBPyConnection, model: Model, rng: random.Random) -> None:
    statements, registrations = [], []
    for concept in model.concepts.values():
        keys = [
            rel.column
            for rel in model.relationships
            if rel.column and rel.column in concept.rows[0]
        ]
        columns = ["id INTEGER PRIMARY KEY", "num INTEGER", "tag VARCHAR"] + [
            f"{k} INTEGER" for k in keys
        ]
        statements.append(f"CREATE TABLE {concept.table} ({', '.join(columns)})")
        values = ", ".join(
            "(" + ", ".join(sql_literal(row[c]) for c in ["id", "num", "tag", *keys]) + ")"
            for row in concept.rows
        )
        statements.append(f"INSERT INTO {concept.table} VALUES {values}")
        registrations.append(
            f"drev_register_concept('{concept.name}', '{concept.table}', 'id', '')"
        )
        for prop in PROPERTIES:
            registrations.append(f"drev_register_property('{concept.name}', '{prop}', '{prop}')")
    fks = []
    for rel in model.relationships:
        source, target = model.concepts[rel.source], model.concepts[rel.target]
        if rel.kind == "JT":
            statements.append(f"CREATE TABLE {rel.bridge} (source_id INTEGER, target_id INTEGER)")
            if rel.pairs:
                values = ", ".join(f"({s}, {t})" for s, t in sorted(rel.pairs))
                statements.append(f"INSERT INTO {rel.bridge} VALUES {values}")
            mapping = f"JT:{rel.bridge}:source_id:target_id"
            fks += [
                (rel.bridge, "source_id", source.table),
                (rel.bridge, "target_id", target.table),
            ]
        else:
            mapping = f"{rel.kind}:{rel.column}"
            holder, referenced = (source, target) if rel.kind == "FK" else (target, source)
            fks.append((holder.table, rel.column, referenced.table))
        registrations.append(
            f"drev_register_relationship('{rel.source}', '{rel.name}', '{rel.target}', '{mapping}')"
        )
    con.execute(";\n".join(statements))
    con.execute("SELECT " + ", ".join(registrations)).fetchall()
    for table, column, parent in fks:
        if rng.random() < 0.7:
            try:
                con.execute(
                    f"SELECT drev_register_fk('{table}', '{column}', '{parent}', 'id')"
                ).fetchall()
            except duckdb.Error:
                pass  # an orphan key: the engine refuses it, and the join stays


# ----------------------------------------------------------------------
# Query trees: AST text and reference evaluation
# ----------------------------------------------------------------------


@dataclass(frozen=True)
class Prop:
    var: str
    name: str  # a property, or "id"

    def ast(self) -> str:
        return f"[1,{self.name},{self.var}]"


@dataclass(frozen=True)
class Const:
    value: object

    def ast(self) -> str:
        if self.value is None:
            return "[5,,null]"
        return f"[5,,%27{self.value}%27]" if isinstance(self.value, str) else f"[5,,{self.value}]"


@dataclass(frozen=True)
class Compare:
    op: str
    left: Prop
    right: Prop | Const

    def ast(self) -> str:
        return f"[2,{OPS[self.op]},,{self.left.ast()}{self.right.ast()}]"


@dataclass(frozen=True)
class Present:
    prop: Prop

    def ast(self) -> str:
        return f"[8,IS NOT NULL,,{self.prop.ast()}]"


@dataclass(frozen=True)
class Call:
    rel: Relationship
    source: str
    target: str

    def ast(self) -> str:
        return f"[14,{self.rel.name},{self.source},[5,,{self.target}]]"

    def __hash__(self) -> int:
        return hash((self.rel.name, self.source, self.target))

    def __eq__(self, other) -> bool:
        return isinstance(other, Call) and (self.rel.name, self.source, self.target) == (
            other.rel.name,
            other.source,
            other.target,
        )


@dataclass
class Negation:
    body: list  # conjuncts
    local: dict[str, str]  # variable -> concept

    def ast(self) -> str:
        inner = self.body[-1].ast()
        for conjunct in reversed(self.body[:-1]):
            inner = f"[3,%26,,{conjunct.ast()}{inner}]"
        return f"[6,NOT,,{inner}]"


@dataclass
class Disjunction:
    branches: list  # each a list of conjuncts

    def ast(self) -> str:
        def nested(op: str, parts: list) -> str:
            inner = parts[-1]
            for part in reversed(parts[:-1]):
                inner = f"[{op},,{part}{inner}]"
            return inner

        return nested("4,%7C", [nested("3,%26", [c.ast() for c in b]) for b in self.branches])


def or3(values) -> bool | None:
    values = list(values)
    if any(v is True for v in values):
        return True
    return None if any(v is None for v in values) else False


def compare(op: str, left, right):
    if left is None or right is None:
        return None
    return {
        "=": left == right,
        "!=": left != right,
        "<": left < right,
        ">": left > right,
        "<=": left <= right,
        ">=": left >= right,
    }[op]


def and3(values) -> bool | None:
    values = list(values)
    if any(v is False for v in values):
        return False
    return None if any(v is None for v in values) else True


class Evaluator:
    def __init__(self, model: Model):
        self.model = model

    def value(self, term, env):
        if isinstance(term, Const):
            return term.value
        return env[term.var][term.name]

    def holds(self, cond, env, joined: frozenset) -> bool | None:
        if isinstance(cond, Compare):
            if isinstance(cond.right, Const) and cond.right.value is None:
                # a comparison with null is a test for null
                value = self.value(cond.left, env)
                return value is None if cond.op == "=" else value is not None
            return compare(cond.op, self.value(cond.left, env), self.value(cond.right, env))
        if isinstance(cond, Present):
            return self.value(cond.prop, env) is not None
        if isinstance(cond, Disjunction):
            return or3(and3(self.holds(c, env, joined) for c in b) for b in cond.branches)
        if isinstance(cond, Call):
            rel, source, target = cond.rel, env[cond.source], env[cond.target]
            if rel.kind == "FK":
                return compare("=", source[rel.column], target["id"])
            if rel.kind == "FKT":
                return compare("=", target[rel.column], source["id"])
            return (source["id"], target["id"]) in rel.pairs
        return self.negation(cond, env, joined)

    def negation(self, neg: Negation, env, joined: frozenset) -> bool | None:
        bridges = {c for c in neg.body if isinstance(c, Call) and c.rel.kind == "JT"}
        inner_joined = joined | bridges
        relates = any(isinstance(c, Call) for c in neg.body)
        if not neg.local and bridges <= joined and not relates:
            body = and3(self.holds(c, env, inner_joined) for c in neg.body)
            return None if body is None else not body
        names = list(neg.local)
        for rows in itertools.product(*(self.model.rows(neg.local[n]) for n in names)):
            inner = {**env, **dict(zip(names, rows, strict=True))}
            if and3(self.holds(c, inner, inner_joined) for c in neg.body) is True:
                return False
        return True

    def answer(self, variables: dict[str, str], filters: list, projections: list) -> Counter:
        names = list(variables)
        joined = frozenset(c for c in filters if isinstance(c, Call) and c.rel.kind == "JT")
        result = Counter()
        for rows in itertools.product(*(self.model.rows(variables[n]) for n in names)):
            env = dict(zip(names, rows, strict=True))
            if and3(self.holds(c, env, joined) for c in filters) is True:
                result[tuple(self.value(p, env) for p in projections)] += 1
        return result


class QueryMaker:
    def __init__(self, model: Model, rng: random.Random):
        self.model = model
        self.rng = rng
        self.count = 0

    def fresh(self, concept: str, declared: dict[str, str]) -> str:
        name = f"v{self.count}"
        self.count += 1
        declared[name] = concept
        return name

    def prop(self, var: str) -> Prop:
        return Prop(var, self.rng.choice(["num", "tag", "num", "tag", "id"]))

    def comparison(self, scope: dict[str, str], must_use: str | None = None) -> Compare | Present:
        rng = self.rng
        var = must_use or rng.choice(list(scope))
        left = self.prop(var)
        if rng.random() < 0.1:
            return Present(left)
        op = rng.choice(list(OPS))
        others = [v for v in scope if v != var]
        if others and rng.random() < 0.3:
            right = Prop(rng.choice(others), left.name)
        elif rng.random() < 0.08:
            right = Const(None)
            op = rng.choice(["=", "!="])
        elif left.name == "tag":
            right = Const(rng.choice(TAG_VALUES + ["zz"]))
        else:
            right = Const(rng.randint(-1, 5))
        return Compare(op, left, right)

    def call(
        self, scope: dict[str, str], local: dict[str, str] | None, must_use: str | None = None
    ):
        """A relationship call between variables in scope, or one reaching a new
        local variable (when `local` is given)."""
        rng = self.rng
        options = []
        for rel in self.model.relationships:
            for source in scope:
                if scope[source] != rel.source:
                    continue
                for target in scope:
                    if scope[target] == rel.target and must_use in (None, source, target):
                        options.append((rel, source, target))
        if local is not None and (not options or rng.random() < 0.6):
            anchors = [v for v in scope if must_use in (None, v)]
            rels = [
                (rel, v, side)
                for rel in self.model.relationships
                for v in anchors
                for side in ("source", "target")
                if scope[v] == (rel.source if side == "source" else rel.target)
            ]
            if rels:
                rel, anchor, side = rng.choice(rels)
                if side == "source":
                    new = self.fresh(rel.target, local)
                    scope[new] = rel.target
                    return Call(rel, anchor, new)
                new = self.fresh(rel.source, local)
                scope[new] = rel.source
                return Call(rel, new, anchor)
        if not options:
            return None
        return Call(*rng.choice(options))

    def disjunction(self, scope: dict[str, str]) -> Disjunction:
        """An OR of conjunctions of comparisons, each branch free to read any variable."""
        rng = self.rng
        return Disjunction(
            [
                [self.comparison(scope) for _ in range(rng.randint(1, 2))]
                for _ in range(rng.randint(2, 3))
            ]
        )

    def negation(self, scope: dict[str, str], depth: int) -> Negation:
        rng = self.rng
        inner_scope = dict(scope)
        local: dict[str, str] = {}
        body = []
        first = self.call(inner_scope, local if rng.random() < 0.7 else None)
        body.append(first if first is not None else self.comparison(inner_scope))
        for _ in range(rng.randint(0, 2)):
            roll = rng.random()
            if roll < 0.5:
                # prefer the negation's own variables, so they are tested
                use = rng.choice(list(local)) if local and rng.random() < 0.6 else None
                body.append(self.comparison(inner_scope, use))
            elif roll < 0.8:
                call = self.call(inner_scope, local if rng.random() < 0.3 else None)
                if call is not None:
                    body.append(call)
            elif depth < 2:
                body.append(self.negation(inner_scope, depth + 1))
        return Negation(body, local)

    def query(self) -> tuple[str, dict, list, list]:
        rng = self.rng
        self.count = 0
        names = list(self.model.concepts)
        variables: dict[str, str] = {}
        for _ in range(rng.randint(1, 3)):
            self.fresh(rng.choice(names), variables)
        filters: list = []
        for _ in range(rng.randint(0, 3)):
            roll = rng.random()
            if roll < 0.35:
                filters.append(self.comparison(variables))
            elif roll < 0.6:
                call = self.call(variables, None)
                if call is not None:
                    filters.append(call)
            elif roll < 0.72:
                filters.append(self.disjunction(variables))
            else:
                filters.append(self.negation(variables, 1))
        projections = [self.prop(var) for var in variables]
        if rng.random() < 0.5:
            projections.append(self.prop(rng.choice(list(variables))))
        declared = dict(variables)
        for cond in filters:
            collect_locals(cond, declared)
        order = list(declared)
        rng.shuffle(order)
        ast = (
            "[9,,,[10,,,"
            + "".join(f"[7,o{i},,{p.ast()}]" for i, p in enumerate(projections))
            + "][11,,,"
            + "".join(c.ast() for c in filters)
            + "][12,,,][13,,,"
            + "".join(f"[0,{v},{declared[v]}]" for v in order)
            + "][15,,,]]"
        )
        return ast, variables, filters, projections


def collect_locals(cond, declared: dict[str, str]) -> None:
    if isinstance(cond, Negation):
        declared.update(cond.local)
        for inner in cond.body:
            collect_locals(inner, declared)


# ----------------------------------------------------------------------
# The test
# ----------------------------------------------------------------------


def run_model(con: duckdb.DuckDBPyConnection, seed: int) -> tuple[int, list[str]]:
    rng = random.Random(seed)
    con.execute("SELECT drev_clear_catalog()").fetchall()
    model = random_model(rng, f"m{seed}_")
    build(con, model, rng)
    evaluator = Evaluator(model)
    maker = QueryMaker(model, rng)
    failures = []
    # the settings change the SQL, never the answer
    con.execute(f"SET drev_no_asserted_key_elimination = {seed % 5 == 4}")
    con.execute(f"SET enable_drev_join = {seed % 7 != 6}")
    for _ in range(QUERIES_PER_MODEL):
        ast, variables, filters, projections = maker.query()
        try:
            # each row also says whether the compile called the filters contradictory
            rows = con.execute(
                f'SELECT *, drev_last_compile_was_contradiction() FROM "drev_query_{ast}"'
            ).fetchall()
        except duckdb.Error as error:
            failures.append(f"seed {seed}: {ast}\n  refused: {error}")
            continue
        actual = Counter(row[:-1] for row in rows)
        expected = evaluator.answer(variables, filters, projections)
        if actual != expected:
            sql = con.execute("SELECT drev_compile_ast(?)", [ast]).fetchone()[0]
            failures.append(
                f"seed {seed}: {ast}\n  sql: {sql}\n  engine: {sorted(actual.items(), key=repr)}"
                f"\n  expected: {sorted(expected.items(), key=repr)}"
            )
        elif any(row[-1] for row in rows):
            failures.append(
                f"seed {seed}: {ast}\n  called a contradiction, but has rows {expected}"
            )
        elif "[6,NOT," in ast:
            # the library's text rewrites find nothing to do in the engine's negations
            sql = con.execute("SELECT drev_compile_ast(?)", [ast]).fetchone()[0]
            if postprocess_sql(sql) != sql:
                failures.append(
                    f"seed {seed}: {ast}\n  rewritten: {sql}\n  to: {postprocess_sql(sql)}"
                )
    return QUERIES_PER_MODEL, failures


@pytest.mark.parametrize("block", range(4))
def test_engine_answers_random_queries_as_the_reference_does(drev_path, block):
    """One database a block; each model clears the catalog and has tables of its own."""
    queries, failures = 0, []
    per_block = MODELS // 4
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
    try:
        con.execute(load_sql(drev_path))
        for seed in range(block * per_block, (block + 1) * per_block):
            ran, failed = run_model(con, seed)
            queries += ran
            failures.extend(failed)
    finally:
        con.close()
    assert queries >= 500
    assert not failures, f"{len(failures)} of {queries} queries differ:\n" + "\n".join(failures[:5])


# ----------------------------------------------------------------------
# Aggregates
# ----------------------------------------------------------------------

AGGREGATE_MODELS = 48


@dataclass
class Aggregate:
    """An aggregate over the aggregated variable: its kind, the property it
    reads (None: the variable itself), DISTINCT, and its own conditions."""

    kind: str
    prop: str | None
    distinct: bool
    filters: list
    private: dict[str, str]

    def ast(self, var: str, concept: str, per: str) -> str:
        arg = f"[0,{var},{concept}]" if self.prop is None else f"[1,{self.prop},{var}]"
        if self.distinct:
            arg = f"[6,distinct,,{arg}]"
        own = "[11,,," + "".join(c.ast() for c in self.filters) + "]" if self.filters else ""
        return f"[6,{self.kind},,{arg}{own}{per}]"


def fold(kind: str, values: list):
    present = [v for v in values if v is not None]
    if kind == "count":
        return len(present)
    if not present:
        return None
    if kind == "sum":
        return sum(present)
    if kind == "min":
        return min(present)
    if kind == "max":
        return max(present)
    return round(sum(present) / len(present), 6)


class AggregateQueryMaker(QueryMaker):
    def aggregate(self, var: str, scope: dict[str, str]) -> Aggregate:
        rng = self.rng
        kind = rng.choice(["count", "count", "sum", "min", "max", "avg"])
        prop = (
            None
            if kind == "count" and rng.random() < 0.5
            else ("num" if kind != "count" else rng.choice(["num", "tag"]))
        )
        distinct = prop is not None and rng.random() < 0.25
        filters, private = [], {}
        if rng.random() < 0.4:
            if rng.random() < 0.5:
                filters.append(self.comparison(dict(scope), var))
            else:
                inner = dict(scope)
                call = self.call(inner, private, must_use=var)
                if call is not None:
                    filters.append(call)
        return Aggregate(kind, prop, distinct, filters, private)

    def aggregate_query(self):
        rng = self.rng
        self.count = 0
        names = list(self.model.concepts)
        variables: dict[str, str] = {}
        grouped = rng.random() < 0.8
        group = self.fresh(rng.choice(names), variables) if grouped else None
        target = self.fresh(rng.choice(names), variables)
        filters: list = []
        if grouped and rng.random() < 0.8:
            call = self.call(variables, None, must_use=target)
            if call is not None:
                filters.append(call)
        existential: dict[str, str] = {}
        for _ in range(rng.randint(0, 2)):
            roll = rng.random()
            if roll < 0.3:
                filters.append(self.comparison(variables))
            elif roll < 0.4:
                filters.append(self.disjunction(variables))
            elif roll < 0.7:
                # a variable only a row filter reads: it must not multiply rows
                scope = dict(variables)
                call = self.call(scope, existential, must_use=target)
                if call is not None:
                    filters.append(call)
                    if rng.random() < 0.5:
                        filters.append(
                            self.comparison(
                                scope, call.target if call.target in existential else call.source
                            )
                        )
            else:
                filters.append(self.negation(variables, 1))
        own = {v: variables[v] for v in (group, target) if v is not None}
        aggregates = [(target, self.aggregate(target, own)) for _ in range(rng.randint(1, 2))]
        if grouped and rng.random() < 0.3:
            # a second variable reached from the group, with aggregates of its own
            second = self.fresh(rng.choice(names), variables)
            pair = {group: variables[group], second: variables[second]}
            call = self.call(pair, None, must_use=second)
            if call is not None:
                filters.append(call)
            aggregates += [(second, self.aggregate(second, pair)) for _ in range(rng.randint(1, 2))]
            rng.shuffle(aggregates)
        having = rng.randint(0, 2) if rng.random() < 0.25 else None
        per = f"[12,,,[0,{group},{variables[group]}]]" if grouped else ""
        projections = ([f"[7,o_g,,[1,id,{group}]]"] if grouped else []) + [
            f"[7,o{i},,{a.ast(var, variables[var], per)}]" for i, (var, a) in enumerate(aggregates)
        ]
        having_ast = ""
        if having is not None:
            counted = Aggregate("count", None, False, [], {})
            having_ast = f"[2,%3E,,{counted.ast(target, variables[target], per)}[5,,{having}]]"
        declared = dict(variables) | existential
        for _, a in aggregates:
            declared |= a.private
        for cond in filters:
            collect_locals(cond, declared)
        order = list(declared)
        rng.shuffle(order)
        ast = (
            "[9,,,[10,,,"
            + "".join(projections)
            + "][11,,,"
            + "".join(c.ast() for c in filters)
            + having_ast
            + f"][12,,,{f'[0,{group},{variables[group]}]' if grouped else ''}][13,,,"
            + "".join(f"[0,{v},{declared[v]}]" for v in order)
            + "][15,,,]]"
        )
        spec = (variables, group, target, existential, filters, aggregates, having)
        return ast, spec


def aggregate_answer(evaluator: Evaluator, spec) -> Counter:
    variables, group, target, existential, filters, aggregates, having = spec
    model = evaluator.model
    rowvars = {**variables, **existential}
    names = list(rowvars)
    joined = frozenset(
        c
        for c in filters
        if isinstance(c, Call)
        and c.rel.kind == "JT"
        and not ({c.source, c.target} & set(existential))
    )
    satisfied = []
    for rows in itertools.product(*(model.rows(rowvars[n]) for n in names)):
        env = dict(zip(names, rows, strict=True))
        if and3(evaluator.holds(c, env, joined) for c in filters) is True:
            satisfied.append(env)
    groups: dict = {}
    for env in satisfied:
        groups.setdefault(env[group]["id"] if group else None, []).append(env)
    if group is None:
        groups.setdefault(None, [])
    result = Counter()
    for g, group_envs in groups.items():
        values = []
        for var, agg in aggregates:
            # the distinct bindings of the group and this aggregate's variable
            # that some binding of the other variables satisfies
            envs = list({env[var]["id"]: env for env in group_envs}.values())
            seen = []
            for env in envs:
                if agg.filters:
                    ok = False
                    private = list(agg.private)
                    for rows in itertools.product(*(model.rows(agg.private[n]) for n in private)):
                        inner = {**env, **dict(zip(private, rows, strict=True))}
                        if and3(evaluator.holds(c, inner, joined) for c in agg.filters) is True:
                            ok = True
                            break
                    if not ok:
                        continue
                seen.append(env[var]["id"] if agg.prop is None else env[var][agg.prop])
            if agg.distinct:
                seen = list(set(seen))
            values.append(fold(agg.kind, seen))
        if having is not None and len({env[target]["id"] for env in group_envs}) <= having:
            continue
        result[((g,) if group else ()) + tuple(values)] += 1
    return result


def rounded(row: tuple) -> tuple:
    return tuple(round(v, 6) if isinstance(v, float) else v for v in row)


def run_aggregate_model(con: duckdb.DuckDBPyConnection, seed: int) -> tuple[int, list[str]]:
    rng = random.Random(10_000 + seed)
    con.execute("SELECT drev_clear_catalog()").fetchall()
    model = random_model(rng, f"a{seed}_")
    build(con, model, rng)
    evaluator = Evaluator(model)
    maker = AggregateQueryMaker(model, rng)
    failures = []
    con.execute(f"SET drev_no_asserted_key_elimination = {seed % 5 == 4}")
    for _ in range(QUERIES_PER_MODEL):
        ast, spec = maker.aggregate_query()
        try:
            rows = con.execute(f'SELECT * FROM "drev_query_{ast}"').fetchall()
        except duckdb.Error as error:
            failures.append(f"seed {seed}: {ast}\n  refused: {error}")
            continue
        actual = Counter(rounded(row) for row in rows)
        expected = aggregate_answer(evaluator, spec)
        if actual != expected:
            sql = con.execute("SELECT drev_compile_ast(?)", [ast]).fetchone()[0]
            failures.append(
                f"seed {seed}: {ast}\n  sql: {sql}\n  engine: {sorted(actual.items(), key=repr)}"
                f"\n  expected: {sorted(expected.items(), key=repr)}"
            )
    return QUERIES_PER_MODEL, failures


@pytest.mark.parametrize("block", range(2))
def test_engine_aggregates_random_queries_as_the_reference_does(drev_path, block):
    """Grouped and whole-query aggregates (count, sum, min, max, avg, distinct,
    own conditions with variables of their own, HAVING) over filters with
    negations and variables only the filters read."""
    queries, failures = 0, []
    per_block = AGGREGATE_MODELS // 2
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
    try:
        con.execute(load_sql(drev_path))
        for seed in range(block * per_block, (block + 1) * per_block):
            ran, failed = run_aggregate_model(con, seed)
            queries += ran
            failures.extend(failed)
    finally:
        con.close()
    assert queries >= 500
    assert not failures, f"{len(failures)} of {queries} queries differ:\n" + "\n".join(failures[:5])
