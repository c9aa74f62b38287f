"""Stating rules and facts on a model, and applying pending bodyless rules.

`define` sends each call down one road: a concept and a query define the
concept as a view; a call that reads other data becomes one pending
`RuleBuilder`; anything else is loaded at once as literal facts.
`define_facts` registers each fact as a rule without conditions.

The flush applies pending rules in order: a property value computed over its
own concept becomes the property's definition and a standing rule over the
concept (its column kept settled for plain SQL), an entity creation that
reads other concepts becomes a standing rule over them, and everything else
is loaded once.

    >>> model.define(Person.age(2026 - Person.birth_year))  # doctest: +SKIP
"""

from __future__ import annotations

import contextlib
from typing import Any

import duckdb

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler import main as compiler_main
from korvo_duckdb.compiler.datalog_helpers import get_dest_table
from korvo_duckdb.compiler.datalog_rule import DatalogRule
from korvo_duckdb.compiler.datalog_stated_rows import stated_rows_kept
from korvo_duckdb.compiler.rule_result import RuleResult, mark_rule_refused
from korvo_duckdb.compiler.utils import extract_variables
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_helpers import ConceptReference, EntityCreation
from korvo_duckdb.connection_lock import statement_lock_of
from korvo_duckdb.expression import (
    AliasedExpression,
    Expression,
    FunctionCallExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    is_ternary_relationship,
)
from korvo_duckdb.interrupts import CommittedInterrupt
from korvo_duckdb.library_log import log
from korvo_duckdb.loader import load_facts, refuse_unfit_values
from korvo_duckdb.loader_precheck import refuse_unmatched_lookups
from korvo_duckdb.model_helpers import RuleBuilder
from korvo_duckdb.property import Property, PropertyDefinition
from korvo_duckdb.query import Query, _OrderedVarSetLike
from korvo_duckdb.query_define import write_consequences
from korvo_duckdb.query_define_guardrail import relation_of
from korvo_duckdb.query_define_property import stated_flag
from korvo_duckdb.query_define_rows import reads_rows
from korvo_duckdb.relationship import Relationship
from korvo_duckdb.sql_text import quote_identifier
from korvo_duckdb.storage_mapping import inside_transaction

__all__ = ["define", "define_facts", "flush_pending_rules"]

_CROSS_CONCEPT_MESSAGE = (
    "model.define({name}(...)) with no .where(...) can't compute a value that references a "
    "different concept (e.g. a cross-concept aggregate(...).per(...) expression) -- this "
    "silently leaves the property NULL on this build. Compute the value separately (e.g. "
    "model.select(...).to_df(), or a pandas groupby) and load it back as a plain property "
    "via Concept.lookup(id=...).{name}(value) instead."
)


# ----------------------------------------------------------------------
# define and define_facts
# ----------------------------------------------------------------------


def define(model: Any, *rules: Any) -> Any:
    """Record rules, views and facts on `model`.

    ``define(Concept, query)`` defines a view concept; a call with a rule head
    (a relationship or property call, an expression, or a creation whose values
    read other data) returns one pending `RuleBuilder`; plain facts are loaded
    at once and the model is returned.
    """
    if len(rules) == 2 and isinstance(rules[0], Concept) and hasattr(rules[1], "select"):
        return _define_view(model, rules[0], rules[1])
    if _is_rule_head(rules):
        # Judged now, not when the queue is applied: a value the column would
        # store changed is the caller's mistake, and a queued one would fail
        # every later statement.
        refuse_unfit_values(
            [
                (_as_property_definition(rule) if isinstance(rule, Expression) else None) or rule
                for rule in rules
            ]
        )
        if _applies_as_facts(rules):
            # A role given None, or a lookup that names no single entity, is this
            # call's mistake, not the next statement's.
            _refuse_empty_roles(rules)
            refuse_unmatched_lookups(model, rules)
        return RuleBuilder(model, rules)
    _load_into(model, rules)
    return model


def _refuse_empty_roles(rules: tuple) -> None:
    """Refuse a fact that gives None where its relationship takes an entity, in the call
    shapes whose queued fact would fail the next statement instead of this define: a
    relationship of three concepts, and a dotted call of one between two. (A binary
    call given plain keys, one of them None, states nothing and is skipped.)"""
    for rule in rules:
        if isinstance(rule, RelationshipCall):
            rel, args = rule.rel, list(rule.args)
            if not is_ternary_relationship(rel) or len(args) < 3:
                continue
            roles = list(getattr(rel, "concepts_and_roles", None) or [])
            empty = [i for i, arg in enumerate(args[:3]) if arg is None]
        elif isinstance(rule, PropertyReferenceCall):
            rel = getattr(rule.prop_ref, "prop_obj", None)
            if getattr(rel, "target_concept_name", None) is None:
                continue
            target = rule.target[0] if isinstance(rule.target, tuple) else rule.target
            roles = list(getattr(rel, "concepts_and_roles", None) or [])
            empty = [1] if target is None else []
        else:
            continue
        if not empty:
            continue
        position = empty[0]
        role = roles[position] if position < len(roles) else None
        concept = getattr(role, "concept_name", None) or (
            role[0] if isinstance(role, (tuple, list)) and role else None
        )
        named = f"the {concept} role" if isinstance(concept, str) else f"role {position + 1}"
        raise ValueError(
            f"model.define(...) of the relationship {str(rel.name)!r} gives None for {named}: "
            "a fact names an entity in every role of its relationship, and None names none. "
            "Give one (e.g. Concept.lookup(<identity>=...)), or leave the fact out."
        )


def _load_into(model: Any, facts: tuple) -> None:
    """Load `facts`; inside the caller's transaction their lookups and keys are checked
    before the first write, since a refusal after it would leave that transaction
    able only to roll back, the caller's own writes with it."""
    # Under the statement lock, as the load itself runs: another thread's load
    # holds a transaction of its own, and its results, until it lets go.
    with statement_lock_of(model.con):
        if inside_transaction(model.con):
            refuse_unmatched_lookups(model, facts)
        with stated_rows_kept(model, _derived_tables_stated(model, facts)):
            load_facts(model, facts)


def _is_rule_head(rules: tuple) -> bool:
    reading = (
        Concept,
        ConceptReference,
        Expression,
        FunctionCallExpression,
        PropertyReference,
        AggregateExpression,
    )
    for rule in rules:
        if isinstance(rule, (RelationshipCall, PropertyReferenceCall, Expression)):
            return True
        if isinstance(rule, EntityCreation) and any(
            isinstance(value, reading) for value in rule._properties.values()
        ):
            return True
    return False


def _view_column_name(projection: Any) -> Any:
    if isinstance(projection, AliasedExpression):
        return projection.alias_name
    if isinstance(projection, PropertyReference) and not projection.__dict__.get("alias_name"):
        return projection.name
    return None


def _define_view(model: Any, concept: Any, query: Any) -> Any:
    """Define `concept` by `query`: its columns become String properties, its rows the view's."""
    for projection in query.projections:
        name = _view_column_name(projection)
        if name and name not in concept.properties:
            reading = f"{{Concept:{concept._concept_name}}} has {{Primitive:String:{name}}}"
            setattr(concept, name, Property(model, reading))
    with contextlib.suppress(Exception):
        model.con.execute("SET drev_no_asserted_key_elimination=true").fetchall()
    try:
        sql = compiler_main.compile_query(query)
    finally:
        with contextlib.suppress(Exception):
            model.con.execute("SET drev_no_asserted_key_elimination=false").fetchall()
    # The view is registered and recorded before the concept's table goes, so a
    # refused registration leaves the data where it was.
    model.con.execute("SELECT drev_register_view(?, ?)", [concept._concept_name, sql]).fetchall()
    model.views[concept._concept_name] = sql
    with contextlib.suppress(Exception):
        model.con.execute(f"DROP TABLE IF EXISTS {quote_identifier(concept.table_name)};")
    # The concept's rows are now the view's: rules reading them must run again.
    compile_state_of(model).rules_changed()
    return model


def define_facts(model: Any, *consequences: Any) -> Any:
    """Register each consequence as a rule of its own without conditions; returns the model.

    Facts stated this way join the evaluation of a relation's other rules, so
    they suit relations that a ``where(...).define(...)`` rule also writes.
    """
    for consequence in consequences:
        model.datalog_rules.append(DatalogRule([consequence], Query(model, [])))
    state = compile_state_of(model)
    with state.rule_only_change():
        state.rules_changed()
    return model


# ----------------------------------------------------------------------
# The flush of pending rules
# ----------------------------------------------------------------------


def flush_pending_rules(model: Any, on_error: str = "raise") -> Any:
    """Apply the queued bodyless rules in order.

    "raise": the first failure propagates; every rule not yet attempted goes
    back to the front of the queue, and so does the failing rule unless the
    failure is its own (its text or values), which would fail every later
    flush: such a rule is dropped and the error says so. "collect" keeps failed
    rules queued, "skip" (and any other mode) drops them; both return one
    `RuleResult` per rule attempted.
    """
    raising = on_error == "raise"
    queue = model.__dict__.get("_pending_rules")
    if not queue:
        return None if raising else []
    taken = list(queue)
    queue.clear()
    # A statement of a rule being applied settles the model again: that nested
    # flush leaves the judgement of a failing rule to this one.
    nested = model.__dict__.get("_flushing_pending_rules", False)
    model._flushing_pending_rules = True
    try:
        return _flush_taken(model, taken, queue, on_error, drop_faulty=not nested)
    finally:
        model._flushing_pending_rules = nested


def _flush_taken(model: Any, taken: list, queue: list, on_error: str, drop_faulty: bool) -> Any:
    raising = on_error == "raise"
    results: list = []
    # Rules failed under "collect" are queued again once the flush ends: queued
    # at once, the settle before the next rule's own statement would apply them
    # again, and fail that rule with their error.
    failed: list = []
    try:
        for position, rule in enumerate(taken):
            try:
                _apply_one_pending_rule(model, rule)
            except Exception as error:
                if raising:
                    if drop_faulty and _rule_at_fault(error):
                        # Queued again it would fail every later statement: the
                        # rule is dropped, once, with the reason.
                        queue[:0] = taken[position + 1 :]
                        mark_rule_refused(error)
                        error.add_note(
                            f"drev: the rule {_describe_rule_builder(rule)} was dropped; the "
                            "model's other rules and data are unchanged. Declare it again "
                            "corrected (or with .where(...) conditions)."
                        )
                    else:
                        queue[:0] = taken[position:]
                    raise
                results.append(RuleResult(rule, _describe_rule_builder(rule), False, error))
                if on_error == "collect":
                    failed.append(rule)
                continue
            except CommittedInterrupt as interrupt:
                # Too late to stop it: the rule's work had committed. It is applied,
                # and the rules it did not get to stay queued.
                later = taken[position + 1 :]
                queue[:0] = later
                raise CommittedInterrupt(
                    _applied_on_interrupt(interrupt, rule, len(later))
                ) from interrupt
            except KeyboardInterrupt as interrupt:
                # Ctrl-C stops the rule being applied for good: applied at the next
                # statement, it would do what the user stopped. The rules it did not
                # get to stay queued for the next flush.
                later = taken[position + 1 :]
                queue[:0] = later
                raise KeyboardInterrupt(
                    _dropped_on_interrupt(interrupt, rule, len(later))
                ) from interrupt
            except BaseException:
                queue[:0] = taken[position:]
                raise
            if not raising:
                results.append(RuleResult(rule, _describe_rule_builder(rule), True))
    finally:
        queue.extend(failed)
    return None if raising else results


def _still_pending(still_queued: int) -> str:
    return f"; the {still_queued} definition(s) after it are still pending" if still_queued else ""


def _applied_on_interrupt(interrupt: KeyboardInterrupt, rule: Any, still_queued: int) -> str:
    """The message of the interrupt that came as `rule`'s work committed."""
    return (
        f"{interrupt}: the definition {_describe_rule_builder(rule)} was applied in full "
        f"before the stop took effect{_still_pending(still_queued)}."
    )


def _dropped_on_interrupt(interrupt: KeyboardInterrupt, rule: Any, still_queued: int) -> str:
    """The message of the interrupt that stopped `rule` while it was applied."""
    stopped = str(interrupt) or "interrupted"
    waiting = _still_pending(still_queued)
    return (
        f"{stopped}: the definition {_describe_rule_builder(rule)} was stopped and taken off "
        "the model's pending work, so no later statement applies it (what it had not "
        f"committed was rolled back){waiting}. Define it again to apply it."
    )


# What a rule's own statement can be refused with: every later attempt fails alike.
_RULE_FAULTS = (
    ValueError,
    TypeError,
    duckdb.BinderException,
    duckdb.CatalogException,
    duckdb.ConversionException,
    # a constraint its own rows break (a key a lookup did not find): queued again
    # it would fail first at every flush and hold back every rule after it
    duckdb.ConstraintException,
    duckdb.ParserException,
    duckdb.InvalidInputException,
)


def _rule_at_fault(error: Exception) -> bool:
    """Whether `error` is the rule's own (its text or values), not the database's state."""
    return isinstance(error, _RULE_FAULTS) and not isinstance(error, duckdb.TransactionException)


def _describe_rule_builder(rule_builder: Any) -> str:
    """ "Concept.property" for a property rule, else the first consequence's text."""
    try:
        first = rule_builder.consequences[0]
        prop_ref = getattr(first, "prop_ref", None)
        if prop_ref is not None:
            concept_ref = getattr(prop_ref, "concept_ref", None)
            concept = getattr(concept_ref, "concept", concept_ref)
            concept_name = getattr(concept, "_concept_name", None) or getattr(concept, "name", None)
            if concept_name and isinstance(concept_name, str):
                return f"{concept_name}.{prop_ref.name}"
        return str(first)
    except Exception:  # noqa: BLE001 - a label never fails
        return repr(rule_builder)


# ----------------------------------------------------------------------
# Applying one pending rule
# ----------------------------------------------------------------------


def _apply_one_pending_rule(model: Any, rule_builder: Any) -> None:
    """Apply one bodyless rule: computed value, standing rule, or one-time facts."""
    consequences = tuple(_as_flag_call(c) for c in rule_builder.consequences)
    definition = _computed_value_of(consequences)
    if definition is not None:
        _apply_computed_value(model, definition)
        return
    sources = _standing_rule_sources(consequences)
    if sources:
        Query(model, list(sources)).define(*consequences)
        return
    if any(_writes_values_over_a_concept(consequence) for consequence in consequences):
        # ``Item.daily(Item, 1, 2.5)``: a value for every item present now, as a
        # property's value computed over its concept is; ``Stop.hot(Stop)`` alike.
        derived = _derived_tables_stated(model, consequences)
        if not derived:
            Query(model, []).define(*consequences)
            return
        # Rows the rules derive too: stated beside them, as a load states them.
        with statement_lock_of(model.con), stated_rows_kept(model, derived):
            write_consequences(Query(model, []), consequences)
        compile_state_of(model).rules_changed()
        return
    _load_into(model, consequences)


def _as_flag_call(consequence: Any) -> Any:
    """A flag stated in any spelling (``Stop.hot()``, ``s.hot == True``) as the one call
    ``Stop.hot(subject)`` every road writes: over rows it holds for each of them, not
    as a value computed into a column (a flag on the user's own table has none)."""
    flag = stated_flag(consequence)
    if flag is None or type(consequence) is RelationshipCall:
        return consequence
    return RelationshipCall(flag[0], [flag[1]])


def _derived_tables_stated(model: Any, facts: Any) -> list[tuple[str, str | None]]:
    """Where the relations `facts` state rows of are kept, for those a registered rule
    derives: (table, None) for a table of rows, (table, column) for a concept's column.

    The engine takes back, at each evaluation, the rows its rules derived last
    time, and leaves every row stored any other way; a load into such a table
    runs under `stated_rows_kept`, so that a fact stating a row a rule had
    derived stays the user's. A flag or a relationship between concepts holds a
    set of rows, which its facts and its rules share; a property, or a
    relationship's value, holds one value per key, which a rule's next
    evaluation sets, and a folded value (a minimum, a sum) is the rules' own.
    """
    rules = getattr(model, "datalog_rules", None)
    if not rules:
        return []
    # Each relation a rule heads, once: whether any rule folds its value.
    headed: dict[int, bool] = {}
    for rule in rules:
        for head in rule.consequences:
            relation = relation_of(head)
            if relation is not None:
                key = id(relation)
                headed[key] = headed.get(key, False) or bool(rule.head_aggregate)
    found: list[tuple[str, str | None]] = []
    for fact in facts:
        for relation in _relations_stated(fact):
            if not _holds_rows(relation) or headed.get(id(relation), True):
                continue
            place = _storage_of(model, relation)
            if place is not None and place not in found:
                found.append(place)
    return found


def _holds_rows(relation: Any) -> bool:
    """Whether `relation` is a set of rows with no value beside them: a flag, or a
    relationship between concepts without a value."""
    return (
        isinstance(relation, Relationship)
        and not getattr(relation, "is_primitive_valued", False)
        and not getattr(relation, "value_type", None)
    )


def _storage_of(model: Any, relation: Any) -> tuple[str, str | None] | None:
    table = get_dest_table(model, relation)
    if not isinstance(table, str) or not table:
        return None
    table = table.rpartition(".")[2].strip('"')
    concept_tables = {
        str(getattr(c, "table_name", "") or "").lower() for c in model._concepts.values()
    }
    if table.lower() not in concept_tables:
        return (table, None)
    mapping = getattr(relation, "mapped_to", None)
    column = getattr(mapping, "column_name", None) or getattr(relation, "column_name", None)
    return (table, column or str(relation.name))


def _relations_stated(fact: Any) -> list:
    """The relations a fact writes: its own, and for an entity created with members
    among its fields (``Stop.new(id=3, hot=True)``), theirs."""
    if isinstance(fact, EntityCreation):
        concept = fact.__dict__.get("concept") or fact._concept
        members = getattr(concept, "properties", None) or {}
        return [members.get(name) for name in fact._properties]
    return [relation_of(fact)]


def _computed_value_of(consequences: tuple) -> Any:
    """The one property definition of `consequences` the database computes, or None."""
    if len(consequences) == 1:
        definition = _as_property_definition(consequences[0])
        if definition is not None and _is_computed_value(definition):
            return definition
    return None


def _applies_as_facts(consequences: tuple) -> bool:
    """Whether a queued define is applied as one-time facts (by `load_facts`)."""
    return (
        _computed_value_of(consequences) is None
        and not _standing_rule_sources(consequences)
        and not any(_writes_values_over_a_concept(c) for c in consequences)
    )


def _writes_values_over_a_concept(consequence: Any) -> bool:
    """Whether `consequence` calls a member stored in a value bridge, or states a flag, over
    a whole concept: ``Stop.hot(Stop)`` holds for every stop present now."""
    flag = stated_flag(consequence)
    if flag is not None:
        return reads_rows(flag[1])
    if type(consequence) is not RelationshipCall:
        return False
    if not getattr(consequence.rel, "is_primitive_valued", False):
        return False
    return any(reads_rows(arg) for arg in consequence.args)


def _as_property_definition(consequence: Any) -> Any:
    if isinstance(consequence, PropertyReferenceCall):
        return PropertyDefinition(consequence.prop_ref, consequence.target)
    if (
        isinstance(consequence, Expression)
        and consequence.op in ("=", "==")
        and isinstance(consequence.left, PropertyReference)
    ):
        return PropertyDefinition(consequence.left, consequence.right)
    return None


def _is_computed_value(definition: Any) -> bool:
    """Whether a property assignment is a value the database computes over the concept."""
    value = definition.value
    if "wrapper" in getattr(value, "__dict__", {}):
        return False
    if isinstance(value, (Concept, ConceptReference, tuple, list)):
        return False
    return not getattr(definition.prop_ref.concept_ref, "__dict__", {}).get("lookup_fields")


def _apply_computed_value(model: Any, definition: Any) -> None:
    """Make a computed property value hold over every row of its concept, now and later.

    A value that reads the concept's rows becomes the property's definition
    (queries compute it inline) and a standing rule over the concept, which
    the settle keeps written in the column as the rows change: plain SQL
    through the model's connection reads it settled, as it reads derived
    relationships. A value that reads no rows is one UPDATE of the rows
    present now. A later computed value of the same property replaces both.
    """
    prop_ref, value = definition.prop_ref, definition.value
    variables = _OrderedVarSetLike()
    extract_variables(value, variables)
    subject = prop_ref.concept_ref
    concept = subject.__dict__.get("concept", subject)
    for variable in variables:
        read = variable.__dict__.get("concept", variable)
        if isinstance(read, Concept) and read is not concept:
            raise ValueError(_CROSS_CONCEPT_MESSAGE.format(name=prop_ref.name))
    prop = prop_ref.prop_obj
    update_sql = None
    try:
        if not variables:
            update_sql = _computed_value_update(model, prop_ref, concept, value)
            model.con.execute(update_sql).fetchall()
            return
        # Set first: compiling the rule refuses a definition that reads itself.
        earlier = prop.definition
        prop.definition = value
        replaced = _take_out_computed_rule(model, prop)
        try:
            Query(model, [subject]).define(PropertyReferenceCall(prop_ref, value))
        except BaseException:
            prop.definition = earlier
            if replaced is not None:
                model.datalog_rules.append(replaced)
                prop.__dict__[_COMPUTED_RULE_ATTR] = replaced
            raise
        prop.__dict__[_COMPUTED_RULE_ATTR] = model.datalog_rules[-1]
    except Exception as error:
        # The error itself reaches the caller; the report, with the SQL, goes to the log.
        log.error(
            "\n--- ERROR COMPUTING PROPERTY DEFINITION ---\nProperty: %s\nSQL: %s\nError: %s\n",
            prop_ref.name,
            update_sql if update_sql is not None else "(not built)",
            error,
        )
        raise


# The standing rule a computed value made, kept on its property: the next
# computed value of the property takes it out.
_COMPUTED_RULE_ATTR = "_computed_value_rule"


def _take_out_computed_rule(model: Any, prop: Any) -> Any:
    """Take the rule of the property's earlier computed value out of the model's rules."""
    rule = prop.__dict__.pop(_COMPUTED_RULE_ATTR, None)
    if rule is None or all(rule is not kept for kept in model.datalog_rules):
        return None
    model.datalog_rules[:] = [kept for kept in model.datalog_rules if kept is not rule]
    state = compile_state_of(model)
    state.schema_changed()  # the engine's catalog must drop it too
    state.rules_changed()
    return rule


def _computed_value_update(model: Any, prop_ref: Any, concept: Any, value: Any) -> str:
    """The UPDATE writing a value that reads no rows into every row of the concept."""
    table = quote_identifier(concept.table_name)
    column = quote_identifier(prop_ref.name)
    value_column = AliasedExpression(value, "rule_value")
    sql = compiler_main.compile_query(Query(model, []).select(value_column))
    return f"UPDATE {table} SET {column} = (SELECT rule_value FROM ({sql}) AS __rule_src);"


def _standing_rule_sources(consequences: tuple) -> list:
    """The other concepts a single entity creation reads (empty: a one-time write)."""
    if len(consequences) != 1 or not isinstance(consequences[0], EntityCreation):
        return []
    head = consequences[0]
    head_concept = head.__dict__.get("concept")
    if head_concept is None:
        head_concept = head._concept
    head_concept = getattr(head_concept, "__dict__", {}).get("concept", head_concept)
    found: list = []
    for value in head._properties.values():
        if isinstance(value, PropertyReference):
            offered = value.concept_ref
        elif isinstance(value, (Concept, ConceptReference)):
            offered = value
        else:
            continue
        if getattr(offered, "__dict__", {}).get("lookup_fields"):
            continue
        candidate = offered.__dict__.get("concept", offered)
        if (
            isinstance(candidate, Concept)
            and candidate is not head_concept
            and all(candidate is not seen for seen in found)
        ):
            found.append(candidate)
    return found
