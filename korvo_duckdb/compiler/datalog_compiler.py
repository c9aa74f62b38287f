"""Evaluating a model's Datalog rules: stratification, semiring inference and the
driver that hands the rules to the engine's fixpoint evaluation.

One evaluation, in order: guards; a refusal inside an open transaction (the
engine writes through its own connection, which sees committed rows only; the
settle before a statement of that transaction waits instead); stratification
and semiring inference; a commit; goal-directed rewriting (`datalog_magic`: rules
restricted to what the query's bound constants can reach, their rows then
answering that query's constants alone) and the incremental-view hand-off
(`datalog_fivm_bridge`, when the model turns it on); a catalog
synchronisation (in full after a change no one could place; rules added since
the last registration are registered alone); "SELECT
drev_evaluate_datalog_rules(...)" over every rule, or over the rules the
changes since the last evaluation can change (`datalog_narrowing`), or no
statement at all when no rule reads what was written; the success flags; the
clean-up.

    >>> evaluate_datalog_rules(model)  # doctest: +SKIP
"""

from __future__ import annotations

import contextlib
import itertools
import json
import re
from typing import Any

from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler import datalog_fivm_bridge
from korvo_duckdb.compiler.alias_canon import structural_plan_key
from korvo_duckdb.compiler.catalog_sync import (
    catalog_locks,
    hold_registered_restriction,
    judge_keys_after_commit,
    register_added_rules,
    register_restriction,
    release_restriction,
    settle_rows_judgement,
    sync_catalog_to_cpp,
    take_rows_judgement,
)
from korvo_duckdb.compiler.datalog_base_writes import tables_written_by
from korvo_duckdb.compiler.datalog_bound_constants import (
    _detect_bound_constants,
    _query_can_affect_rules,
)
from korvo_duckdb.compiler.datalog_catalog_sync import declared_registrations_stale, rule_name
from korvo_duckdb.compiler.datalog_failing_rules import (
    RulesSetAside,
    StatementReads,
    failure_message,
    mark_failing_rule,
    rules_blocked_by,
    set_aside_blocks,
    set_aside_error,
    statement_reads,
)
from korvo_duckdb.compiler.datalog_helpers import get_dest_table, get_relation_value_sum
from korvo_duckdb.compiler.datalog_host_rounds import (
    TransactionAbortedByRules,
    run_rounds_in_transaction,
)
from korvo_duckdb.compiler.datalog_kept_fixpoints import forget_tables_written_around, rules_wrote
from korvo_duckdb.compiler.datalog_magic import (
    KEPT_SETS_ATTR,
    BoundConstants,
    apply_magic_sets,
    cleanup_magic_sets,
    forget_kept_goal_sets,
    restriction_signature,
)
from korvo_duckdb.compiler.datalog_narrowing import (
    _affected_rule_names,
    _physical_relation_key,
    record_evaluation,
    rules_registered,
    rules_to_evaluate,
    settled_without_evaluation,
)
from korvo_duckdb.compiler.datalog_question_rules import rules_read_by
from korvo_duckdb.compiler.datalog_rule import DatalogRule
from korvo_duckdb.compiler.datalog_scc import compute_sccs
from korvo_duckdb.compiler.datalog_semiring import (
    IMPLICIT_SEMIRINGS,
    SPANNING,
    TROPICAL,
    VITERBI,
    Semiring,
    format_zero_value,
    verify_monotonicity,
)
from korvo_duckdb.compiler.rule_result import RuleResult, mark_rule_refused, rule_was_refused
from korvo_duckdb.connection_lock import holding_statement_lock, outside_transaction_known
from korvo_duckdb.interrupts import CommittedInterrupt, interrupt_requests, interruptible
from korvo_duckdb.relationship import _inside_transaction
from korvo_duckdb.sql_text import first_row

__all__ = [
    "IMPLICIT_SEMIRINGS",
    "_affected_rule_names",
    "_detect_bound_constants",
    "_physical_relation_key",
    "_query_can_affect_rules",
    "SPANNING",
    "TROPICAL",
    "VITERBI",
    "DatalogRule",
    "Semiring",
    "apply_datalog_preprocessing_and_rewrites",
    "compute_sccs",
    "evaluate_datalog_rules",
    "evaluate_datalog_rules_incremental",
    "format_zero_value",
    "get_dest_table",
    "get_relation_value_sum",
    "infer_semirings_and_verify_stratification",
    "check_reads_set_aside",
    "question_rules",
    "reads_no_rule",
    "reads_no_rule_under",
    "set_aside_stops",
    "settle_reader",
    "verify_monotonicity",
]

# The last argument of each is the engine's interrupt request count when the
# settle began: a Ctrl-C since then stops the evaluation, though it came before
# the statement reached the engine.
_EVALUATE = "SELECT drev_evaluate_datalog_rules('all', ?);"
# Only the strata holding the heads of the registered rules named (a JSON array).
_EVALUATE_RULES = "SELECT drev_evaluate_datalog_rules(?, ?);"
# ... after judging the keys over the tables written since, on their rows, in
# the same statement (the rule names, or 'all'; the written tables; those that
# only lost rows): it answers the keys dropped.
_EVALUATE_JUDGING_KEYS = "SELECT drev_evaluate_datalog_rules(?, ?, ?, ?);"
# The last of those arguments of the last of them that ran to its end on the
# connection: a label follows the count, one per call.
_LAST_FINISHED = "SELECT drev_datalog_last_finished_evaluation();"
_NON_STRATIFIABLE = (
    "Non-stratifiable Datalog program detected: aggregation inside recursion cycle involving "
    "property/relationship '"
)


def _label(prop: Any) -> str:
    name = getattr(prop, "name", None)
    return str(name) if name is not None else str(prop)


def _component_rules(component: list, defining_rules: dict) -> list:
    """The rules writing a component's properties, each once, in the component's order."""
    seen: set[int] = set()
    rules = []
    for prop in component:
        for rule in defining_rules.get(prop, ()):
            if id(rule) not in seen:
                seen.add(id(rule))
                rules.append(rule)
    return rules


# --------------------------------------------------------------------------
# The rules' dependency graph, kept while the rules stand
# --------------------------------------------------------------------------

# Where a model keeps its rules' graph: (the rules, in order; the graph).
_RULE_GRAPH_ATTR = "_datalog_rule_graph"


class _RuleGraph:
    """`compute_sccs` of a rule list, with each component's rules and whether it recurses."""

    __slots__ = ("adj", "aggregate_edges", "components", "defining_rules", "negated_edges")

    def __init__(self, rules: list) -> None:
        sccs, self.defining_rules, self.adj, self.negated_edges, self.aggregate_edges = (
            compute_sccs(rules)
        )
        self.components: list[tuple[list, list, bool]] = []
        for component in sccs:
            writers = _component_rules(component, self.defining_rules)
            self.components.append(
                (component, writers, _is_recursive(component, writers, self.adj))
            )


def _rule_graph(model: Any) -> _RuleGraph:
    """The graph of `model`'s rules, made again only once the rule list changed.

    A rule's heads and reads are fixed when it is made, so the graph depends
    on which rule objects stand in the list and in what order alone. The kept
    list holds its rules alive: an identity compared is never a new rule's.
    """
    rules = tuple(model.datalog_rules)
    kept = getattr(model, _RULE_GRAPH_ATTR, None)
    if (
        kept is not None
        and len(kept[0]) == len(rules)
        and all(a is b for a, b in zip(kept[0], rules, strict=True))
    ):
        return kept[1]
    graph = _RuleGraph(list(rules))
    with contextlib.suppress(Exception):  # a model without fields makes it every time
        setattr(model, _RULE_GRAPH_ATTR, (rules, graph))
    return graph


# --------------------------------------------------------------------------
# Stratification and semiring inference
# --------------------------------------------------------------------------


def infer_semirings_and_verify_stratification(model: Any) -> None:
    """Give each recursive property its semiring and refuse recursion that cannot be evaluated.

    A recursive property whose rules aggregate their head by one (aggregate,
    operator) pair of `IMPLICIT_SEMIRINGS` gets that semiring, and each of its
    rules' data is checked for monotonicity. Raises ValueError for two pairs on
    one property, a pair with no semiring, an aggregation or a negation inside
    a recursion.
    """
    _verify_rules(model, frozenset())


def _verify_rules(model: Any, without: frozenset[int]) -> None:
    """`infer_semirings_and_verify_stratification` of the rules not in `without`
    (those set aside, failing their data)."""
    graph = _rule_graph(model)
    defining_rules = graph.defining_rules
    aggregate_edges, negated_edges = graph.aggregate_edges, graph.negated_edges
    for component, _rules, recursive in graph.components:
        if recursive:
            # each time: the check of a semiring's rules reads their data
            for prop in component:
                rules = [r for r in defining_rules.get(prop, ()) if id(r) not in without]
                _infer_semiring(model, prop, rules, strict=True)
        if not aggregate_edges and not negated_edges:
            continue
        props = set(component)
        for read, written in aggregate_edges:
            if read in props and written in props and getattr(written, "semiring", None) is None:
                raise ValueError(f"{_NON_STRATIFIABLE}{_label(read)}' and '{_label(written)}'")
        for read, written in negated_edges:
            if read in props and written in props:
                raise ValueError(
                    "Non-stratifiable Datalog program detected: negation inside recursion cycle "
                    f"involving property/relationship '{_label(read)}' and '{_label(written)}'"
                )


def _is_recursive(component: list, rules: list, adj: dict) -> bool:
    """A rule of the component reads one of its properties, or its one property feeds itself."""
    props = set(component)
    if any(read in props for rule in rules for read, _ in rule.body_properties):
        return True
    return len(component) == 1 and component[0] in adj.get(component[0], ())


def _infer_semiring(model: Any, prop: Any, rules: Any, strict: bool) -> None:
    """Store the semiring of `prop`'s one (aggregate, operator) pair and check its rules.

    `strict` refuses a pair with no semiring when the property holds none.
    """
    combos = {(r.head_aggregate, r.propagation_op) for r in rules if r.head_aggregate}
    if not combos:
        return
    if len(combos) > 1:
        raise ValueError(
            "Multiple conflicting aggregate/propagation operations detected for recursive "
            f"property '{_label(prop)}': {combos}"
        )
    (combo,) = combos
    semiring = IMPLICIT_SEMIRINGS.get(combo)
    if semiring is None:
        if strict and getattr(prop, "semiring", None) is None:
            raise ValueError(f"{_NON_STRATIFIABLE}{_label(prop)}'")
        return
    prop.semiring = semiring
    for rule in rules:
        try:
            verify_monotonicity(model, rule, semiring)
        except ValueError as error:
            mark_failing_rule(error, rule)
            raise


# --------------------------------------------------------------------------
# Preprocessing for the query about to run
# --------------------------------------------------------------------------


def apply_datalog_preprocessing_and_rewrites(
    model: Any, query: Any = None, only: list | None = None
) -> tuple:
    """Rewrite each component's rules for the query's bound constants; annotate recursion.

    Every component with rules (of those among `only`, when given: the rules
    the evaluation runs) goes to `apply_magic_sets`; each recursive
    property gets the semiring of its rules' head aggregate again. Returns the
    magic tables, magic concepts and injected filters for the clean-up. A
    failure part-way releases what this call made before it raises, since the
    caller then never learns of it.
    """
    tables: list = []
    concepts: list = []
    filters: list = []
    graph = _rule_graph(model)
    defining_rules = graph.defining_rules
    bound = BoundConstants(_detect_bound_constants(query), query)
    running = None if only is None else {id(rule) for rule in only}
    try:
        for component, rules, recursive in graph.components:
            if not rules or (running is not None and id(rules[0]) not in running):
                # a component is run whole or not at all (its rules read each other)
                continue
            made = apply_magic_sets(model, set(component), rules, bound)
            tables.extend(made[0])
            concepts.extend(made[1])
            filters.extend(made[2])
            if recursive:
                for prop in component:
                    _infer_semiring(model, prop, defining_rules.get(prop, ()), strict=False)
    except BaseException:
        with contextlib.suppress(Exception):
            cleanup_magic_sets(model, tables, concepts, filters)
        raise
    return tables, concepts, filters


def goal_restriction_key(model: Any, query: Any, only: list | None = None) -> tuple:
    """What an evaluation for `query` (of the rules among `only`, when given) restricts:
    the signature of every component's restriction, as the preprocessing above makes it.

    The rows a restricted evaluation derived answer another question only when
    that question's own restriction is the same one: the same constants bound
    at other places of the question grow their sets along other walks.
    """
    graph = _rule_graph(model)
    bound = BoundConstants(_detect_bound_constants(query), query)
    if not bound:
        return ()
    running = None if only is None else {id(rule) for rule in only}
    key = []
    for component, rules, _recursive in graph.components:
        if not rules or (running is not None and id(rules[0]) not in running):
            continue
        key.extend(restriction_signature(model, set(component), rules, bound))
    return tuple(key)


# --------------------------------------------------------------------------
# The driver
# --------------------------------------------------------------------------


def _guards_hold(model: Any, query: Any) -> bool:
    if getattr(model, "_deferring_evaluation", False):
        return True
    if not getattr(model, "auto_evaluate_rules", True):
        return True
    if getattr(model, "datalog_rules", None) is None:
        return True
    if not rules_due_for(model, query):
        return True
    return bool(getattr(model, "_evaluating_datalog", False))


def rules_due_for(model: Any, query: Any = None) -> bool:
    """Whether `query` (None: any read) needs `model`'s rules evaluated before it runs.

    They are due when they are dirty, or when the last evaluation was
    restricted to the constants of a query and `query` does not bind exactly
    those, or reads a rule that evaluation left out: the stored rows answer
    those constants, and those rules, only. A question reading no relation
    any rule derives needs none of them.
    """
    state = compile_state_of(model)
    if query is not None and reads_no_rule(model, query):
        return False
    if state.rules_dirty:
        return True
    if state.failing is not None and _reads_failing(model, query, state.failing.rules):
        return True
    if not state.goal_directed:
        # The last evaluation ran every rule whole: every row any query's
        # constants could ask for is stored already.
        return False
    if query is None:
        return True
    try:
        constants = _detect_bound_constants(query)
        rules = None if state.goal_rules is None else _question_rule_ids(model, query)
        if not state.goal_settles(constants, rules):
            return True
        if not state.goal_restriction:
            return False
        # The same constants, bound at other places, are another restriction.
        return goal_restriction_key(model, query, _kept_question_rules(model, query)[0]) != (
            state.goal_restriction
        )
    except Exception:  # noqa: BLE001 - an unanswerable test means: evaluate
        return True


def _reads_failing(model: Any, query: Any, failing: frozenset[int]) -> bool:
    """Whether `query` (None: plain SQL, which may read anything) reads a rule set aside."""
    if query is None:
        return True
    try:
        read = rules_read_by(model, query, _rule_graph(model).defining_rules)
    except Exception:  # noqa: BLE001 - an unreadable question reads everything
        return True
    return read is None or any(id(rule) in failing for rule in read)


def set_aside_stops(model: Any, reader: Any) -> bool:
    """Whether the rules set aside keep `reader` from going on: a question (a
    query or a set operation), a statement's `StatementReads`, or None (any
    read). False when no rule is set aside."""
    failing = compile_state_of(model).failing
    if failing is None:
        return False
    if reader is None:
        return True
    if isinstance(reader, StatementReads):
        return set_aside_blocks(model, reader.tables, reader.write_target)
    if "queries" in getattr(reader, "__dict__", {}):
        return any(set_aside_stops(model, member) for member in reader.queries)
    return _reads_failing(model, reader, failing.rules)


def check_reads_set_aside(model: Any, nodes: tuple) -> bool:
    """Whether a check over `nodes` (a requirement's condition and violation
    query, whose rows count, not their columns) reads rules set aside."""
    failing = compile_state_of(model).failing
    if failing is None:
        return False
    try:
        read = rules_read_by(model, nodes, _rule_graph(model).defining_rules, whole_rows=True)
    except Exception:  # noqa: BLE001 - an unreadable check reads everything
        return True
    return read is None or any(id(rule) in failing.rules for rule in read)


def settle_reader(query: Any, model: Any) -> Any:
    """Who a settle is for: the statement the model is settled for (the
    connection's, or the library's own checks, which judge rules set aside
    themselves), else the question `query` (None: not known, any read)."""
    reads = statement_reads(model)
    return reads if reads is not None else query


# Where a model keeps whether its last question read no rule: (the question,
# its filter and projection counts, the rules in order; the answer).
_READS_NO_RULE_ATTR = "_datalog_question_reads_no_rule"


def reads_no_rule(model: Any, query: Any) -> bool:
    """Whether `query` (a query, or a set operation: every member) reads no relation a
    rule of `model` derives (False when unsure); kept for the same query object asked
    again with the same rules."""
    rules = tuple(getattr(model, "datalog_rules", None) or ())
    if not rules:
        return False
    members = getattr(query, "__dict__", {}).get("queries")
    if members is not None:
        # a set operation's members are built on after it: walked each time
        return bool(members) and all(reads_no_rule(model, member) for member in members)
    if not hasattr(query, "filters"):
        return False
    fields = query.__dict__
    shape = (len(fields.get("filters") or ()), len(fields.get("projections") or ()))
    kept = model.__dict__.get(_READS_NO_RULE_ATTR)
    if (
        kept is not None
        and kept[0] is query
        and kept[1] == shape
        and len(kept[2]) == len(rules)
        and all(a is b for a, b in zip(kept[2], rules, strict=True))
    ):
        return bool(kept[3])
    try:
        read = rules_read_by(model, query, _rule_graph(model).defining_rules, [])
    except Exception:  # noqa: BLE001 - an unreadable question reads every rule
        return False
    answer = read is not None and not read
    model.__dict__[_READS_NO_RULE_ATTR] = (query, shape, rules, answer)
    return answer


def reads_no_rule_under(model: Any, roots: list) -> bool:
    """Whether the expressions `roots` (a problem's, say) read no relation a rule of
    `model` derives (False when unsure, and when `model` has no rule to skip)."""
    if not getattr(model, "datalog_rules", None):
        return False
    read = rules_read_by(model, roots, _rule_graph(model).defining_rules)
    return read is not None and not read


def _question_rules(model: Any, query: Any, nested: list | None = None) -> list | None:
    """The rules a question binding constants must settle; None: every rule.

    The queries met inside it are appended to `nested` when given."""
    if query is None or not _detect_bound_constants(query):
        return None
    return rules_read_by(model, query, _rule_graph(model).defining_rules, nested)


# Where a model keeps the rules its last question read: (the question, its
# structural key, its filter and projection counts, the rules in order; the
# rules it reads, and their identities).
_QUESTION_RULES_ATTR = "_datalog_question_rules"


def _kept_question_rules(model: Any, query: Any) -> tuple[list | None, frozenset[int] | None]:
    """`_question_rules` and their identities, kept for the same question asked
    again: the reads of a question holding no other query change only with its
    own filters or projections (builders append to them) or with the rules.
    A question built again (a new `where(...)` of the same tree, as a loop
    asking it writes) is the same question when its structural key is: that
    key names every node of the tree, so what it reads is the same."""
    fields = query.__dict__ if query is not None else {}
    shape = (len(fields.get("filters") or ()), len(fields.get("projections") or ()))
    rules = tuple(getattr(model, "datalog_rules", None) or ())
    kept = model.__dict__.get(_QUESTION_RULES_ATTR)
    key = None
    if kept is not None and (
        len(kept[3]) == len(rules) and all(a is b for a, b in zip(kept[3], rules, strict=True))
    ):
        if kept[0] is query and kept[2] == shape:
            return (None if kept[4] is None else list(kept[4])), kept[5]
        key = _question_key(query)
        if key is not None and key == kept[1]:
            model.__dict__[_QUESTION_RULES_ATTR] = (query, key, shape, *kept[3:])
            return (None if kept[4] is None else list(kept[4])), kept[5]
    nested: list = []
    found = _question_rules(model, query, nested)
    ids = None if found is None else frozenset(id(rule) for rule in found)
    if not nested:
        listed = None if found is None else tuple(found)
        if key is None:
            key = _question_key(query)
        model.__dict__[_QUESTION_RULES_ATTR] = (query, key, shape, rules, listed, ids)
    return found, ids


def _question_key(query: Any) -> tuple | None:
    """`query`'s structural key, None when it has none (then only the same object matches)."""
    if query is None:
        return None
    try:
        return structural_plan_key(query)
    except Exception:  # noqa: BLE001 - no key: the question's reads are walked again
        return None


def question_rules(model: Any, query: Any) -> list | None:
    """The rules a question binding constants reads (kept for it asked again); None: every rule."""
    return _kept_question_rules(model, query)[0]


def _question_rule_ids(model: Any, query: Any) -> frozenset[int] | None:
    """The identities of the rules a question binding constants must settle; None: every rule."""
    return _kept_question_rules(model, query)[1]


def _in_open_transaction(con: Any) -> bool:
    """Whether `con` is inside a transaction its caller opened.

    The model's connection follows BEGIN, COMMIT and ROLLBACK and asks DuckDB
    once per transaction; any other connection is asked at every call.
    """
    follows = getattr(type(con), "_inside_transaction", None)
    if callable(follows):
        return bool(follows(con))
    return _inside_transaction(con)


def _semirings(model: Any) -> list:
    """The semiring of each rule head, in order: the inference may give one."""
    return [
        (id(prop), getattr(prop, "semiring", None))
        for rule in model.datalog_rules
        for prop in rule.head_properties
    ]


def _raise_registration_failures(model: Any) -> None:
    failures = getattr(model, "_datalog_registration_failures", None) or []
    if failures:
        listed = "; ".join(f"{name}: {message}" for name, message in failures)
        raise ValueError(
            f"drev: {len(failures)} Datalog rule(s) could not be registered, so the rules were "
            f"not evaluated: {listed}"
        )


_NAMED_RULE = re.compile(r"rule '([^']+)'")
_RULE_OWN_FAULT = re.compile(r"\b(Binder|Catalog|Parser|Conversion) Error\b")
_STRATIFICATION_FAULTS = ("Non-stratifiable", "Multiple conflicting aggregate")


def _refuse_failing_new_rules(model: Any, error: Exception) -> None:
    """Take out the rules no evaluation accepted yet that `error` shows cannot be evaluated.

    Such a rule (one the engine could not register, or whose statement DuckDB
    could not bind, parse or convert) fails every evaluation, and so every
    later statement of the model: it is refused once, by name, and the next
    statement evaluates the others. A stratification refusal names properties:
    the latest such rule writing one of them goes. A rule that evaluated
    before stays, its failure being the data's or the schema's (a row an index
    refuses, a dropped column), and so does every rule on any other failure
    (a setting, a transaction).
    """
    text = str(error)
    accepted = {id(rule) for rule in getattr(model, "_datalog_evaluated_rules", None) or ()}
    unproven = [rule for rule in model.datalog_rules if id(rule) not in accepted]
    names: set = set()
    if "could not be registered" in text:
        names.update(name for name, _ in getattr(model, "_datalog_registration_failures", ()) or ())
    elif _RULE_OWN_FAULT.search(text):
        names.update(_NAMED_RULE.findall(text))
    refused = [rule for rule in unproven if rule_name(rule) in names]
    if not refused and text.startswith(_STRATIFICATION_FAULTS):
        props = set(re.findall(r"'([^']+)'", text))
        writers = [
            rule for rule in unproven if any(_label(p) in props for p in rule.head_properties)
        ]
        refused = writers[-1:]
    if not refused:
        return
    model.datalog_rules[:] = [rule for rule in model.datalog_rules if rule not in refused]
    state = compile_state_of(model)
    state.schema_changed()  # the engine's catalog must drop them too
    state.rules_changed()
    described = "; ".join(
        f"{'where(...).define(...)' if rule.query.filters else 'define_facts(...)'} writing "
        f"{_describe_datalog_rule(rule)}"
        for rule in refused
    )
    quoted = str(error).split("\nLINE ", 1)[0]
    message = " ".join(line.strip() for line in quoted.splitlines() if line.strip())
    raise mark_rule_refused(
        ValueError(
            f"drev: refused and removed the rule(s) the engine cannot evaluate ({described}): "
            f"{message.rstrip('.')}. The model's other rules are unchanged and evaluate at the "
            "next statement; declare a corrected rule to replace it."
        )
    ) from error


class _KeptGoalSetLost(Exception):
    """A goal-directed set's table kept between questions was gone at evaluation."""


@holding_statement_lock
def evaluate_datalog_rules(model: Any, query: Any = None) -> None:
    """Evaluate `model`'s rules to a fixpoint in the engine when they are dirty.

    Does nothing inside `deferred_evaluation`, with `auto_evaluate_rules` off,
    without rules, on a clean model (unless the last evaluation was restricted
    to another query's constants and `query` binds a constant rules read or
    write), or while this model is already evaluating. After rule additions
    and writes to known tables only the affected rules run, and none when no
    rule reads a written table. On success `datalog_dirty` and
    `_datalog_data_dirty` are cleared and `_datalog_evaluated_rules` records
    the full rule list; a failure leaves the flags as they were and raises.

    Runs under the connection's statement lock: a load in another thread holds
    it from BEGIN to COMMIT, so its transaction has ended when the test for an
    open transaction runs here, and only a transaction the user opened is
    refused; no other thread's statement falls between this one's either.

    A kept goal-directed set dropped around the model's connection (its
    table gone when the engine reads it) is made again, and the evaluation
    run once more.
    """
    try:
        _evaluate_keeping_goal_sets(model, query)
    except Exception as error:
        if rule_was_refused(error) or isinstance(error, RulesSetAside | TransactionAbortedByRules):
            # (a failure inside the caller's transaction aborted it: nothing else can run there)
            raise
        _evaluate_around_failing_rules(model, query, error)


def _evaluate_keeping_goal_sets(
    model: Any, query: Any, without: frozenset[int] = frozenset()
) -> None:
    try:
        _evaluate_datalog_rules(model, query, without)
    except _KeptGoalSetLost as lost:
        try:
            _evaluate_datalog_rules(model, query, without)
        except _KeptGoalSetLost as again:
            raise again.__cause__ from lost.__cause__


def _evaluate_around_failing_rules(model: Any, query: Any, error: Exception) -> None:
    """After `error` failed an evaluation: evaluate every rule it does not reach,
    whole, set those it does aside, and raise it where `query` reads them.

    Raises `error` itself when it names no rule of the model. A rule failing
    the evaluation of the others too is set aside with them; where every rule
    is set aside, nothing is left to evaluate.
    """
    blocked: dict[int, Any] = {}
    first = error
    while True:
        found = rules_blocked_by(model, error)
        if found is None or (blocked and all(id(rule) in blocked for rule in found)):
            raise error
        blocked.update((id(rule), rule) for rule in found)
        if len(blocked) >= len(model.datalog_rules):
            # Nothing else to evaluate; the rules stay due, as after any failure.
            break
        try:
            _evaluate_keeping_goal_sets(model, None, frozenset(blocked))
            break
        except Exception as again:  # noqa: BLE001 - another rule failing: set aside too
            if rule_was_refused(again):
                raise
            error = again
    # the engine names a rule the user gave no name by its identity: say what it writes
    labels = {
        rule_name(rule): _describe_datalog_rule(rule)
        for rule in model.datalog_rules
        if not getattr(rule, "name", None)
    }
    described = ", ".join(sorted({_describe_datalog_rule(rule) for rule in blocked.values()}))
    state = compile_state_of(model)
    state.set_failing(frozenset(blocked), failure_message(first, described, labels), first)
    if state.failing is not None and _reads_failing(model, query, state.failing.rules):
        raise set_aside_error(state.failing)


def _evaluate_datalog_rules(model: Any, query: Any, without: frozenset[int] = frozenset()) -> None:
    if _guards_hold(model, query):
        return
    state = compile_state_of(model)
    failing = state.failing
    if (
        failing is not None
        and not state.rules_dirty
        and not state.failing_retry_due()
        and not without
        and _reads_failing(model, query, failing.rules)
    ):
        # Nothing was written since they failed, nor marked due: they would fail again.
        raise set_aside_error(failing)
    if not model.datalog_rules:
        # Nothing to evaluate is a finished evaluation: the settle loop stops here.
        compile_state_of(model).rules_evaluated()
        record_evaluation(model)
        return
    model._evaluating_datalog = True
    # A request from here on stops the evaluation; one that came as it ended is
    # raised once what it wrote is recorded.
    since = interrupt_requests()
    late: KeyboardInterrupt | None = None
    magic_state: tuple = ([], [], [])
    held = contextlib.ExitStack()
    try:
        if _in_open_transaction(model.con):
            if query is not None and reads_no_rule(model, query):
                # Its answer does not depend on them: they settle once the
                # transaction has ended.
                return
            # Committing would take the rollback away from its owner, and the
            # engine's connection cannot see the transaction's rows: the rules
            # are evaluated in it, on the caller's connection.
            _evaluate_in_open_transaction(model, failing, without)
            return
        semirings = _verified_semirings(model, failing, without)
        if semirings is None:
            return
        try:
            # The engine writes through its own connection: it sees committed rows only.
            model.con.commit()
        except Exception:  # noqa: BLE001, S110 - nothing open to commit
            pass
        # Committed under the statement lock: no transaction is open on the
        # connection until the evaluation ends, nor asked about again.
        held.enter_context(outside_transaction_known(model.con))
        # A question binding constants settles the rules it reads alone.
        question_rules = _kept_question_rules(model, query)[0]
        running = question_rules
        if without:
            running = [r for r in question_rules or model.datalog_rules if id(r) not in without]
        # Read before the rewriting below changes the rules' bodies.
        restriction = goal_restriction_key(model, query, running)
        magic_state = apply_datalog_preprocessing_and_rewrites(model, query, running)
        # Read from the module at the call: the hand-off is replaced as a unit.
        datalog_fivm_bridge.sync_fivm_bridge(
            model, datalog_fivm_bridge.get_fivm_eligible_relations(model)
        )
        # A current registration already holds the rules as they stand, unless
        # the inference just gave a semiring or a rule registered at its
        # declaration got one since; rules added unregistered are
        # registered alone, and so are a query's magic concepts with the
        # rules it restricted. After a change no one could place
        # (DDL, a dropped table) the model registers again in full: that
        # restores the tables a rule reads and judges the keys again.
        force = (
            _semirings(model) != semirings
            or compile_state_of(model).tables_written_since_evaluation() is None
            or declared_registrations_stale(model)
        )
        if not force and not any(magic_state):
            # a restriction an earlier question left in the catalog is lifted
            force = not release_restriction(model)
        if not force and any(magic_state):
            force = not register_restriction(model, _restricted_rules(magic_state), magic_state[1])
        elif not force and not rules_registered(model):
            force = not register_added_rules(model)
        # A question's evaluation judges the keys over the tables written since
        # in its own statement below (a full registration judges them itself).
        # It evaluates the question's rules whatever the keys' verdict, as it
        # would after a judgement of its own statement.
        judging = None
        if not force and (question_rules is not None or any(magic_state)):
            with catalog_locks(model):
                judging = take_rows_judgement(model)
        try:
            sync_catalog_to_cpp(model, force=force)
            if force and any(magic_state):
                hold_registered_restriction(model, _restricted_rules(magic_state))
            _raise_registration_failures(model)
            names = None if any(magic_state) else rules_to_evaluate(model)
        except BaseException:
            if judging is not None:
                settle_rows_judgement(model, None, ran=False)  # judged before the next statement
            raise
        every_name = {rule_name(rule) for rule in model.datalog_rules}
        if without:
            # The others alone, whole: the rules set aside (and their readers) wait.
            left_out = {rule_name(rule) for rule in model.datalog_rules if id(rule) in without}
            names = (every_name if names is None else names) - left_out
        elif failing is not None and names is not None:
            # Rules set aside run again at every evaluation until they pass.
            names |= {rule_name(rule) for rule in model.datalog_rules if id(rule) in failing.rules}
        partial = False
        if question_rules is not None:
            asked = {rule_name(rule) for rule in question_rules}
            partial = names is None or not names <= asked
            names = asked if names is None else names & asked
        if judging is not None and names != set():
            listed = "all" if names is None else json.dumps(sorted(names))
            try:
                dropped, late = _run_evaluation(
                    model, _EVALUATE_JUDGING_KEYS, [listed, *judging], since
                )
            except BaseException:
                settle_rows_judgement(model, None)
                raise
            settle_rows_judgement(model, dropped)
        elif judging is not None:
            # nothing to evaluate: the keys are judged on their own
            settle_rows_judgement(model, None, ran=False)
            judge_keys_after_commit(model)
        elif names is None:
            late = _run_evaluation(model, _EVALUATE, [], since)[1]
        elif names:
            late = _run_evaluation(model, _EVALUATE_RULES, [json.dumps(sorted(names))], since)[1]
        state = compile_state_of(model)
        if names is None or names:
            _stamp_derived_tables(model, names)
        state.rules_evaluated()
        if failing is not None and not without and not any(magic_state):
            ran = every_name if names is None else names
            if all(
                rule_name(rule) in ran for rule in model.datalog_rules if id(rule) in failing.rules
            ):
                state.set_failing(None)
        record_evaluation(model, evaluated_every_rule=names is None and not any(magic_state))
        # Rows derived under goal-directed rewriting answer that query's
        # constants only, and a question's own rules settle nothing else; a
        # later query binding others, or reading other rules, evaluates again.
        state.set_goal_directed(
            any(magic_state) or partial,
            _detect_bound_constants(query),
            frozenset(map(id, question_rules)) if partial and question_rules else None,
            restriction if any(magic_state) else (),
        )
    except Exception as error:
        kept = list(model.__dict__.get(KEPT_SETS_ATTR) or ())
        with contextlib.suppress(Exception):
            forget_kept_goal_sets(model)
        if any(f"{table} does not exist" in str(error) for table in kept):
            raise _KeptGoalSetLost from error
        _refuse_failing_new_rules(model, error)
        raise
    finally:
        _lift_restriction(model, magic_state)
        held.close()
        model._evaluating_datalog = False
    if late is not None:
        raise CommittedInterrupt(
            f"{str(late) or 'interrupted'}: the stop came as the rules' evaluation ended, "
            "so what it derived stands in full"
        ) from late


def _verified_semirings(model: Any, failing: Any, without: frozenset[int]) -> list | None:
    """The rules' semirings before inference, with the rules to run verified; None
    when only tables no rule reads were written, so that every derived row stands
    (the evaluation is then recorded as finished)."""
    state = compile_state_of(model)
    if (failing is None or not state.failing_retry_due()) and settled_without_evaluation(model):
        state.rules_evaluated()
        record_evaluation(model)
        return None
    semirings = _semirings(model)
    if without:
        _verify_rules(model, without)
    else:
        infer_semirings_and_verify_stratification(model)
    return semirings


def _evaluate_in_open_transaction(model: Any, failing: Any, without: frozenset[int]) -> None:
    """Evaluate the rules due inside the transaction open on `model`'s connection,
    by statements of that connection (`datalog_host_rounds`): every rule the
    writes since the last evaluation can change, whole, never restricted to a
    question's constants. The rules' state notes that the rows derived are the
    transaction's, so that its ROLLBACK leaves the rules due again."""
    state = compile_state_of(model)
    semirings = _verified_semirings(model, failing, without)
    if semirings is None:
        return
    force = (
        _semirings(model) != semirings
        or state.tables_written_since_evaluation() is None
        or declared_registrations_stale(model)
    )
    if not force:
        # a restriction an earlier question left in the catalog is lifted
        force = not release_restriction(model)
    if not force and not rules_registered(model):
        force = not register_added_rules(model)
    sync_catalog_to_cpp(model, force=force)
    _raise_registration_failures(model)
    names = rules_to_evaluate(model)
    every_name = {rule_name(rule) for rule in model.datalog_rules}
    if without:
        left_out = {rule_name(rule) for rule in model.datalog_rules if id(rule) in without}
        names = (every_name if names is None else names) - left_out
    elif failing is not None and names is not None:
        names |= {rule_name(rule) for rule in model.datalog_rules if id(rule) in failing.rules}
    follows = getattr(model.con, "follows_open_transaction", None)
    seen = callable(follows) and bool(follows())
    state.rules_derived_in_transaction()
    if names is None or names:
        labels = {rule_name(rule): _describe_datalog_rule(rule) for rule in model.datalog_rules}
        run_rounds_in_transaction(model, names, labels)
        _stamp_derived_tables(model, names)
    if not seen:
        # A transaction opened around the model's connection ends unseen, maybe by
        # a ROLLBACK of these rows: every rule stays due, over every table, and
        # each read evaluates them again, in the transaction or after it.
        state.set_rules_dirty(True)
        record_evaluation(model, evaluated_every_rule=False)
        return
    state.rules_evaluated()
    if failing is not None and not without:
        ran = every_name if names is None else names
        if all(rule_name(rule) in ran for rule in model.datalog_rules if id(rule) in failing.rules):
            state.set_failing(None)
    record_evaluation(model, evaluated_every_rule=names is None)
    state.set_goal_directed(False)


def _run_evaluation(
    model: Any, sql: str, params: list, since: int
) -> tuple[Any, KeyboardInterrupt | None]:
    """Run the evaluation statement `sql`: its answer, and the interrupt that
    came as it ended, its work done and committed (None when none came).

    An interrupt raised before the engine's evaluation got to its end (which
    then wrote nothing) propagates. One raised after it did (DuckDB failing the
    statement once the function returned, or Python's handler once the call
    had) comes back, to be raised once the settle is recorded."""
    # What the engine kept of derived tables written around the rules goes first.
    forget_tables_written_around(model)
    # The call's label: the engine keeps the last one that ran to its end.
    call = f"{since}:{next(_evaluation_calls)}"
    try:
        rows = model.con.execute(sql, [*params, call]).fetchall()
    except KeyboardInterrupt as interrupt:
        raw = getattr(model.con, "_con", model.con)
        with interruptible(raw):
            found = first_row(raw.execute(_LAST_FINISHED))
        last = found[0] if found else None
        if last != call:
            raise
        return None, interrupt
    late = None
    if interrupt_requests() != since:
        # Asked with no signal (request_interrupt()) as the work ended.
        late = KeyboardInterrupt("interrupted")
    return rows[0][0], late


_evaluation_calls = itertools.count(1)


def _stamp_derived_tables(model: Any, names: set[str] | None) -> None:
    """Move the write epochs of the tables the rules named (None: every rule) may
    have rewritten; every table's when one of them cannot be placed."""
    ran = [rule for rule in model.datalog_rules if names is None or rule_name(rule) in names]
    written = tables_written_by(model, ran)
    epochs = compile_state_of(model).write_epochs
    if written is None:
        epochs.every_table_written()
        return
    for table in sorted(written):
        epochs.table_written(table)
    rules_wrote(model, written)


def _restricted_rules(magic_state: tuple) -> list:
    """The rules a goal-directed rewriting gave a join filter, each once."""
    return list({id(rule): rule for rule, _ in magic_state[2]}.values())


def _lift_restriction(model: Any, magic_state: tuple) -> None:
    """Take a goal-directed evaluation's magic sets away in the model.

    The engine's catalog keeps the restricted texts (and the magic concepts,
    naming no concept of the model, until the next full registration): the
    same question asked again registers nothing, and any other evaluation
    lifts them first (`release_restriction`). A clean-up that failed leaves
    the next statement to register the whole model again.
    """
    state = compile_state_of(model)
    cleaned = True
    with state.schema_flag_kept():
        try:
            cleanup_magic_sets(model, *magic_state)
        except Exception:  # noqa: BLE001 - never replaces the outcome
            cleaned = False
    if any(magic_state) and not cleaned:
        state.schema_changed()


def evaluate_datalog_rules_incremental(model: Any, on_error: str = "collect") -> list:
    """Evaluate `model`'s rules component by component, one `RuleResult` per rule.

    Each component is tried with the components that succeeded before it, so a
    failing rule is reported on its own and the rest still evaluate. A trial
    the driver declined to run (deferred evaluation, evaluation switched off)
    is no success: its rules are reported as not evaluated and kept dirty.
    "skip" then drops the failed rules for good; any other mode keeps them and
    leaves the rules dirty.
    """
    every_rule = list(getattr(model, "datalog_rules", None) or ())
    if not every_rule:
        return []
    sccs, defining_rules, *_ = compute_sccs(every_rule)
    placed: set[int] = set()
    groups = []
    for component in sccs:
        rules = _component_rules(component, defining_rules)
        if rules:
            groups.append(rules)
            placed.update(id(rule) for rule in rules)
    # Rules writing nothing (bodies only) evaluate with the last group.
    loose = [rule for rule in every_rule if id(rule) not in placed]
    if loose:
        groups.append(loose)
    state = compile_state_of(model)
    succeeded: list = []
    results: list = []
    declined = False
    for group in groups:
        model.datalog_rules[:] = [*succeeded, *group]
        state.rules_changed()
        try:
            evaluate_datalog_rules(model)
        except Exception as error:  # noqa: BLE001 - reported through the results
            results.extend(
                RuleResult(rule, _describe_datalog_rule(rule), False, error) for rule in group
            )
            continue
        if state.rules_dirty:
            declined = True
            not_run = RuntimeError(
                "drev: the rules were not evaluated (evaluation is deferred or off)"
            )
            results.extend(
                RuleResult(rule, _describe_datalog_rule(rule), False, not_run) for rule in group
            )
            continue
        succeeded.extend(group)
        results.extend(RuleResult(rule, _describe_datalog_rule(rule), True) for rule in group)
    if on_error == "skip" and not declined:
        if len(succeeded) != len(every_rule):
            # The dropped rules must leave the engine's catalog too.
            state.schema_changed()
        model.datalog_rules[:] = succeeded
        state.set_rules_dirty(False)
    else:
        model.datalog_rules[:] = every_rule
        state.rules_changed()
    return results


def _describe_datalog_rule(rule: Any) -> str:
    """A readable label of a rule: "Concept.property" of each head, sorted."""
    labels = []
    for prop in rule.head_properties:
        source = getattr(prop, "source_concept_name", None)
        name = getattr(prop, "name", prop)
        labels.append(f"{source}.{name}" if source else str(name))
    return ", ".join(sorted(labels)) or object.__repr__(rule)
