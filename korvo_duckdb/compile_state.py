"""What a model's next compile and run depend on, with the one set of methods that change it.

Declaring marks the engine's catalog stale; writing data or adding rules
marks the rules due, and a write names its table where the connection can
tell it, so that the next evaluation runs only the rules reading it; synchronising the catalog, evaluating the rules and
caching plans record what was done. All of it is a model's own state, held
in one `CompileState` per model, and every module changes it through its
methods, never by assigning fields:

    >>> state = CompileState()
    >>> state.schema_changed()
    >>> state.schema_synced(7)
    >>> (state.schema_dirty, state.synced_epoch)
    (False, 7)

The model names these fields as its own attributes too (`_schema_dirty`,
`datalog_dirty`, `_datalog_data_dirty`, `_datalog_goal_directed`,
`_catalog_synced_epoch`, `_plan_cache`); setting one of those calls the
method here.

Locks: a compile or run holds its connection's statement lock, then its
database's catalog lock, in that order; the methods here are called with the
statement lock held and take no lock of their own.
"""

from __future__ import annotations

import contextlib
from collections.abc import Callable, Iterator, Sequence
from typing import Any, NamedTuple

from korvo_duckdb.write_epochs import WriteEpochs

__all__ = ["NEVER_SYNCED", "CompileState", "FailingRules", "compile_state_of"]

# The synced epoch of a catalog never registered: no database's epoch equals it.
NEVER_SYNCED = -1


class FailingRules(NamedTuple):
    """Rules set aside by an evaluation, their data failing them."""

    # The identities of the rules set aside (those failing and their readers).
    rules: frozenset[int]
    # The error a read of them raises, the same at every read.
    message: str
    # The error the evaluation met (DuckDB's or the engine's), kept as the cause.
    cause: BaseException | None
    # The write clock (`CompileState.writes_seen`) when they failed: a write
    # since may have mended them.
    writes_seen: int


class CompileState:
    """One model's compile state: catalog freshness, rules due, the plan cache."""

    __slots__ = (
        "failing",
        "goal_constants",
        "goal_directed",
        "goal_restriction",
        "goal_rules",
        "marking_rule_only",
        "plan_cache",
        "rule_data_dirty",
        "rule_write_clock",
        "rule_write_epochs",
        "rules_dirty",
        "schema_dirty",
        "synced_epoch",
        "shrunk_tables",
        "written_tables",
        "derived_in_transaction",
        "write_epochs",
        "declared_in_step",
        "flag_kept_depth",
    )

    def __init__(self) -> None:
        # The engine's catalog must be registered (again) before the next compile.
        self.schema_dirty = True
        # The epoch of the database's catalog this model last registered into.
        self.synced_epoch = NEVER_SYNCED
        # Concepts declared since the catalog was last current whose
        # registrations went out as they came: each is registered again whole,
        # with its members, in the flush that issues them (names, in order).
        self.declared_in_step: dict[str, None] = {}
        # Inside `schema_flag_kept`: registrations the compiler makes and issues
        # itself, noted nowhere.
        self.flag_kept_depth = 0
        # The rules must be evaluated before the next read.
        self.rules_dirty = False
        # Base data (or a rule's body) changed since the last evaluation, so it
        # cannot narrow itself to the rules just added.
        self.rule_data_dirty = True
        # While the data flag is set: the tables written since the last
        # evaluation (lower-case, unqualified names); None when some write's
        # target is not known, which makes every rule run.
        self.written_tables: set[str] | None = None
        # Of those, the tables a write may have taken rows from or changed
        # (anything but a plain INSERT): the others only grew.
        self.shrunk_tables: set[str] = set()
        # Writes seen since the model was made, never reset by an evaluation:
        # the epoch of each table, moved by every write that may have changed
        # it. A check of what a table holds stands while its epoch does; the
        # clock under them is `writes_seen`.
        self.write_epochs = WriteEpochs()
        # The epoch each derived table had when the rules' evaluation last
        # wrote it, and the write clock then: a table whose epoch moved since
        # was written around the rules (see compiler/datalog_kept_fixpoints.py).
        self.rule_write_epochs: dict[str, int] = {}
        self.rule_write_clock = 0
        # The last evaluation was restricted to one query's constants (which).
        self.goal_directed = False
        self.goal_constants: dict | None = None
        self.goal_restriction: tuple = ()
        # Of a restricted evaluation: the rules it settled (by identity); None:
        # every rule. The others still wait for the data as it stands.
        self.goal_rules: frozenset[int] | None = None
        # Rules the last evaluation set aside, their data failing them: their
        # identities (with every rule reading what they derive), the error a
        # read of them raises, the engine's error under it, and `writes_seen`
        # when they failed. Kept until an evaluation runs them through.
        self.failing: FailingRules | None = None
        # Inside `rule_only_change`: marking the rules due leaves the data flag.
        self.marking_rule_only = False
        # Compiled plans by query key; made by the compiler on first need.
        self.plan_cache: Any = None
        # Rules were evaluated inside the caller's open transaction since it began.
        self.derived_in_transaction = False

    @property
    def writes_seen(self) -> int:
        """Every write seen, and every time the rules were marked due: the write
        epochs' clock. An answer kept beside it stands while it does not move."""
        return self.write_epochs.clock

    # -- the engine's catalog -------------------------------------------------

    def schema_changed(self) -> None:
        """A declaration changed: the catalog is registered again before the next compile."""
        self.schema_dirty = True

    def concept_declared_in_step(self, name: str) -> None:
        """A declaration of concept `name` or of a member of it whose registrations
        go out with the model's queued ones: the concept's whole registration joins
        them, and the catalog stays current. On a catalog not current the next full
        registration covers it, and nothing is noted."""
        if not self.schema_dirty and not self.flag_kept_depth:
            self.declared_in_step[name] = None

    def take_declared_in_step(self) -> list[str]:
        """The concepts declared in step since the last call, in declaration order."""
        names = list(self.declared_in_step)
        # one by one: a note another thread adds meanwhile waits for the next call
        for name in names:
            self.declared_in_step.pop(name, None)
        return names

    def set_schema_dirty(self, dirty: bool) -> None:
        """Set whether the catalog must be registered again."""
        self.schema_dirty = dirty

    def schema_synced(self, epoch: int) -> None:
        """The whole model was registered into the catalog at `epoch`."""
        self.synced_epoch = epoch
        self.schema_dirty = False

    def set_synced_epoch(self, epoch: int) -> None:
        """Record `epoch` as the one last registered into, leaving the schema flag."""
        self.synced_epoch = epoch

    def sync_lost(self) -> None:
        """The catalog no longer holds this model (a failed or undone registration)."""
        self.schema_dirty = True
        self.synced_epoch = NEVER_SYNCED

    @contextlib.contextmanager
    def schema_flag_kept(self) -> Iterator[CompileState]:
        """Leave the schema flag as it was found once the block ends, however it ends.

        For registrations the compiler makes for itself (a query's temporary
        concepts), which must not send the whole model to be registered again.
        """
        was_dirty = self.schema_dirty
        self.flag_kept_depth += 1
        try:
            yield self
        finally:
            self.flag_kept_depth -= 1
            self.schema_dirty = was_dirty

    # -- rules ------------------------------------------------------------------

    def rules_changed(self) -> None:
        """Rules or the data under them changed: evaluate before the next read.

        Outside `rule_only_change` the data flag is set too, but what changed
        is known without this call: rows written through the model's
        connection were recorded by table as they were written (or as a write
        of every table), and the evaluation compares the rules with those it
        last evaluated. A change of neither leaves nothing to run.
        """
        self.rules_dirty = True
        self.write_epochs.advanced()
        if not self.marking_rule_only and not self.rule_data_dirty:
            self.rule_data_dirty = True
            self.written_tables = set()
            self.shrunk_tables = set()

    def set_rules_dirty(self, dirty: bool) -> None:
        """Set whether the rules are due; due outside `rule_only_change` marks all data too."""
        self.rules_dirty = dirty
        if dirty and not self.marking_rule_only:
            self.data_changed()

    def set_rule_data_dirty(self, dirty: bool) -> None:
        """Set whether base data changed since the last evaluation (changed: in any table)."""
        self.rule_data_dirty = dirty
        self.written_tables = None if dirty else set()
        self.shrunk_tables = set()
        if dirty:
            self.write_epochs.every_table_written()

    def data_changed(self) -> None:
        """Base data changed where no one can tell: the next evaluation runs every rule."""
        self.rule_data_dirty = True
        self.written_tables = None
        self.write_epochs.every_table_written()

    def rows_replaced(self, table: str) -> None:
        """`table` was dropped or made again: the next evaluation runs every rule
        (its rows may be gone), and its epoch alone moves."""
        self.rule_data_dirty = True
        self.written_tables = None
        self.write_epochs.table_written(table)

    def table_written(
        self, table: str, rows_added_only: bool = False, columns: Sequence[str] | None = None
    ) -> None:
        """Rows of `table` were written: the next evaluation runs the rules reading it.

        `table` is the unqualified name, kept lower-case as the rules'
        dependencies are compared; a write of unknown target before it still
        makes every rule run. `columns`, when given, are the only ones the
        write set (an UPDATE naming them): only their epochs move.
        """
        name = table.lower()
        if columns:
            self.write_epochs.columns_written(name, columns)
        else:
            self.write_epochs.table_written(name)
        if not self.rule_data_dirty:
            self.rule_data_dirty = True
            self.written_tables = set()
            self.shrunk_tables = set()
        if self.written_tables is not None:
            self.written_tables.add(name)
            if not rows_added_only:
                self.shrunk_tables.add(name)

    def tables_only_grown_since_evaluation(self) -> frozenset[str]:
        """Of the tables written since the last evaluation, those only rows were added to."""
        if not self.rule_data_dirty or self.written_tables is None:
            return frozenset()
        return frozenset(self.written_tables - self.shrunk_tables)

    def tables_written_since_evaluation(self) -> frozenset[str] | None:
        """The tables written since the last evaluation; None when not known (any table)."""
        if not self.rule_data_dirty:
            return frozenset()
        written = self.written_tables
        return None if written is None else frozenset(written)

    def rules_derived_in_transaction(self) -> None:
        """The rules are being evaluated inside the caller's open transaction: the
        rows they derive, and the state that calls them current, last only as long
        as that transaction does (`transaction_ended`)."""
        self.derived_in_transaction = True

    def transaction_ended(self, committed: bool) -> None:
        """The caller's transaction ended. After a ROLLBACK of rows derived inside it,
        the stored rows are the committed ones again, whatever the rules' state says
        was evaluated since: every rule is due, over every table."""
        if self.derived_in_transaction and not committed:
            self.set_rules_dirty(True)
        self.derived_in_transaction = False

    def rules_evaluated(self) -> None:
        """Every rule due was evaluated over the data as it stands."""
        self.rules_dirty = False
        self.rule_data_dirty = False
        self.written_tables = set()

    def set_goal_directed(
        self,
        goal_directed: bool,
        constants: dict | None = None,
        rules: frozenset[int] | None = None,
        restriction: tuple = (),
    ) -> None:
        """Record whether the last evaluation was restricted to one query's
        constants, and which (concept name to the values bound), to which
        rules (their identities; None: every rule), and the restriction it
        made of them (empty: the rules ran whole)."""
        self.goal_directed = goal_directed
        self.goal_constants = constants if goal_directed else None
        self.goal_rules = rules if goal_directed else None
        self.goal_restriction = restriction if goal_directed else ()

    def goal_settles(self, constants: dict, rules: frozenset[int] | None) -> bool:
        """Whether the last, restricted, evaluation answers a question binding
        `constants` and reading `rules` (None: every rule)."""
        if constants != self.goal_constants:
            return False
        if self.goal_rules is None:
            return True
        return rules is not None and rules <= self.goal_rules

    def rules_due(self) -> bool:
        """Whether a read must evaluate the rules first: they are due, or the
        last evaluation was restricted to another query's constants, or set
        failing rules aside."""
        return self.rules_dirty or self.goal_directed or self.failing is not None

    def set_failing(
        self, rules: frozenset[int] | None, message: str = "", cause: BaseException | None = None
    ) -> None:
        """Record the rules an evaluation set aside with the error a read of
        them raises and the engine's error under it; None: every rule evaluated."""
        self.failing = (
            None if rules is None else FailingRules(rules, message, cause, self.writes_seen)
        )

    def failing_retry_due(self) -> bool:
        """Whether rules set aside may pass now: something was written, or the
        rules marked due, since they failed (a mend, whoever evaluated after it)."""
        failing = self.failing
        return failing is not None and failing.writes_seen != self.writes_seen

    @contextlib.contextmanager
    def rule_only_change(self) -> Iterator[CompileState]:
        """Mark the change made in the block as adding rules only.

        Rules marked due inside the block leave the data flag alone, so the
        next evaluation may narrow itself to the affected rules. Nested and
        failing blocks restore the marking they found.
        """
        previous = self.marking_rule_only
        self.marking_rule_only = True
        try:
            yield self
        finally:
            self.marking_rule_only = previous

    # -- compiled plans ---------------------------------------------------------

    def plan_cache_or_new(self, make: Callable[[], Any]) -> Any:
        """The plan cache, made by `make` on first need."""
        cache = self.plan_cache
        if cache is None:
            cache = self.plan_cache = make()
        return cache

    def set_plan_cache(self, cache: Any) -> None:
        """Hold `cache` as the plan cache (None: made again on next need)."""
        self.plan_cache = cache


def compile_state_of(model: Any) -> CompileState:
    """The compile state of `model`.

    A `Model` holds one from the start; any other object standing in for a
    model is given one, kept on it, on first need.
    """
    state = getattr(model, "compile_state", None)
    if state is None:
        state = CompileState()
        model.compile_state = state
    return state
