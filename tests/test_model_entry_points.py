"""The model's entry points: queries and scopes it builds, declarations, scalar
variables, the foreign-key pass, the settling scopes and per-model enumerations."""

from __future__ import annotations

import warnings
from types import SimpleNamespace

import pytest
from db_helpers import rows as _rows

from korvo_duckdb import model_requirements
from korvo_duckdb.expression import PropertyReference
from korvo_duckdb.model import Model
from korvo_duckdb.property import ForeignKey
from korvo_duckdb.query import Query
from korvo_duckdb.relationship import JoinTable, Relationship
from korvo_duckdb.types import Boolean, Date, DateTime, Float, Integer, Number, String


def _columns(model: Model, table: str) -> list:
    return [(row[1], row[2]) for row in _rows(model, f'PRAGMA table_info("{table}")')]


# ----------------------------------------------------------------------
# Queries, set operations and scopes
# ----------------------------------------------------------------------


def test_select_and_where_build_a_new_query_each_time(model):
    first, second = model.select(), model.where()
    assert isinstance(first, Query) and isinstance(second, Query)
    assert (first.filters, first.projections, second.filters) == ([], [], [])
    assert (first.alias, second.alias) == ("query_1", "query_2")
    with pytest.raises(ValueError, match=r"^where\(\.\.\.\) received None"):
        model.where(None)


def test_set_operations_belong_to_the_model_of_their_queries(model):
    other = SimpleNamespace(ref_counter=0)
    left, right = Query(other), Query(other)
    for method, set_op in (("union", "UNION"), ("intersect", "INTERSECT"), ("except_", "EXCEPT")):
        combined = getattr(model, method)(left, right)
        assert combined.model is other
        assert combined.set_op == set_op
        assert combined.queries == [left, right]


def test_rpq_defaults_and_the_checks_it_leaves_to_the_query(model):
    person = model.Concept("Person")
    person.knows = model.Relationship(f"{person} knows {person:friend}")
    plain = model.rpq(person, person.knows)
    explicit = model.rpq(person, person.knows, selector=None, restrictor=None)
    for query in (plain, explicit):
        assert (query.selector_name, query.k, query.restrictor) == ("ANY_SHORTEST", 0, "WALK")
        assert query.model is model and query.start_concept_obj is person
    with pytest.raises(ValueError, match="^restrictor must be one of "):
        model.rpq(person, person.knows, restrictor="LOOSE")
    with pytest.raises(ValueError, match="^start_where is only valid when start is a Concept"):
        model.rpq(7, person.knows, start_where=object())


def test_procedure_and_path_keep_their_arguments_as_one_sequence(model):
    assert model.procedure().outputs == ()
    assert model.path().args == ()
    assert model.path(1, 2).model is model


def test_exec_gql_is_exec_sql(model):
    assert Model.exec_gql is Model.exec_sql
    assert model.exec_gql("SELECT 1 AS x") == model.exec_sql("SELECT 1 AS x") == '[{"x":1}]'


def test_settle_entry_points_default_to_raise_mode(model):
    assert model.flush_and_evaluate() is None
    assert model.flush_pending_rules() is None
    assert model.flush_and_evaluate("collect") == []


CONDITION = object()


@pytest.fixture
def violation_sql(monkeypatch):
    """Every requirement compiles to a query that finds no violation."""
    monkeypatch.setattr(
        model_requirements,
        "build_violation_sql",
        lambda model, condition, existing=None: ("SELECT 1 WHERE false", condition),
    )


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        (("positive", CONDITION), {}),
        ((CONDITION, "positive"), {}),
        ((CONDITION,), {"name": "positive"}),
        (("positive", CONDITION), {"name": "ignored"}),
    ],
)
def test_require_call_forms_name_the_requirement(model, violation_sql, args, kwargs):
    model.require(*args, **kwargs)
    assert model.requirements == [("positive", CONDITION, CONDITION)]
    assert model.constraints["positive"] == "SELECT 1 WHERE false"


def test_unnamed_requirements_are_numbered_per_model(model, violation_sql):
    model.require(CONDITION)
    model.require(CONDITION)
    names = [entry[0] for entry in model.requirements]
    prefix = names[0].rsplit("_", 1)[0]
    assert names == [f"{prefix}_1", f"{prefix}_2"]
    assert prefix.startswith("requirement_")
    model.check_requirements()  # nothing violated


# ----------------------------------------------------------------------
# Declarations
# ----------------------------------------------------------------------


def test_a_concept_name_is_declared_once(model):
    person = model.Concept("Person")
    assert model.Concept("Person", table_name="people") is person
    assert person.table_name == "person"
    assert _rows(model, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'people'") == [
        (0,)
    ]
    lower = model.Concept("person")
    assert lower is not person and lower.table_name == "person"
    assert list(model.concept_index) == ["Person", "person"]


def test_identity_columns_make_the_concept_table_and_its_key(model):
    flight = model.Concept("Flight", identify_by={"code": String})
    flight.seats = model.Property(f"{flight} has {Integer:seats}")
    assert _columns(model, "flight") == [("code", "VARCHAR"), ("seats", "BIGINT")]
    assert model.con.execute("INSERT INTO flight VALUES ('a', 1)").fetchall()
    with pytest.raises(Exception, match="PRIMARY KEY|primary key"):
        model.con.execute("INSERT INTO flight VALUES ('a', 2)").fetchall()


@pytest.mark.parametrize(
    ("reading", "is_scalar"),
    [
        ("{Primitive:Integer:is_bucket_1}", True),
        ("is the season open", True),
        ("{Concept:Person} is active", False),
        ("{Concept:Person} works at {Concept:Company}", False),
    ],
)
def test_a_relationship_without_concepts_becomes_a_scalar_variable(model, reading, is_scalar):
    model.Concept("Person")
    model.Concept("Company")
    result = model.Relationship(reading)
    assert isinstance(result, PropertyReference) is is_scalar
    assert isinstance(result, Relationship) is not is_scalar


# ----------------------------------------------------------------------
# Scalar variables
# ----------------------------------------------------------------------


def test_scalar_variables_share_one_hidden_row(model):
    first = model.Relationship(f"{Integer:is_bucket_1}")
    model.Relationship(f"{Integer:is_bucket_2}")
    model.Relationship(f"{Integer:is_bucket_3}")
    again = model.Relationship(f"{Integer:is_bucket_1}")
    assert isinstance(first, PropertyReference) and first.name == "is_bucket_1"
    assert again.prop_obj.column_name == "is_bucket_1"
    assert _rows(model, "SELECT * FROM drev_scalar") == [(1, None, None, None)]
    assert [name for name, _ in _columns(model, "drev_scalar")] == [
        "drev_scalar_id",
        "is_bucket_1",
        "is_bucket_2",
        "is_bucket_3",
    ]
    assert "DrevScalar" in model.concept_index


@pytest.mark.parametrize(
    ("type_obj", "sql_type"),
    [
        (Integer, "BIGINT"),
        (Float, "DOUBLE"),
        (String, "VARCHAR"),
        (Boolean, "BOOLEAN"),
        (Date, "DATE"),
        (DateTime, "TIMESTAMP"),
    ],
)
def test_scalar_variable_columns_follow_the_primitive_type(model, type_obj, sql_type):
    model.Relationship(f"{type_obj:v}")
    assert ("v", sql_type) in _columns(model, "drev_scalar")


def test_scalar_readings_without_placeholder_or_with_a_decimal(model):
    flag = model.Relationship("the season is open")
    assert (flag.name, ("the_season_is_open", "BOOLEAN") in _columns(model, "drev_scalar")) == (
        "the_season_is_open",
        True,
    )
    with pytest.raises(ValueError):
        model.Relationship(f"{Number.size(10, 2):price}")
    assert "price" not in [name for name, _ in _columns(model, "drev_scalar")]


def test_a_reopened_database_keeps_its_scalar_row_and_values(tmp_path, monkeypatch):
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    path = str(tmp_path / "scalars.duckdb")
    first = Model(db_path=path)
    first.Relationship(f"{Integer:budget}")
    first.con.execute("UPDATE drev_scalar SET budget = 42").fetchall()
    first.con._con.close()

    second = Model(db_path=path)
    try:
        again = second.Relationship(f"{Integer:budget}")
        assert again.name == "budget"
        assert _rows(second, "SELECT * FROM drev_scalar") == [(1, 42)]
    finally:
        second.con._con.close()


# ----------------------------------------------------------------------
# Foreign keys
# ----------------------------------------------------------------------


@pytest.fixture
def staff(model):
    """Employees working for companies; the tables exist before the concepts adopt them."""
    model.con.execute(
        "CREATE TABLE company (id BIGINT PRIMARY KEY);"
        "CREATE TABLE employee (id BIGINT PRIMARY KEY, employer BIGINT NOT NULL, "
        "backup BIGINT);"
    ).fetchall()
    company = model.Concept("Company", identify_by={"id": Integer})
    employee = model.Concept("Employee", identify_by={"id": Integer})
    model.Property(f"{employee} works for {company:employer}")
    return SimpleNamespace(model=model, Company=company, Employee=employee)


def _report(model: Model) -> dict:
    return model._fk_registration_report


def test_a_model_without_keys_reports_nothing_and_empties_the_plan_cache(model):
    model._plan_cache["q"] = "plan"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model.register_fks()
    assert _report(model) == {
        "discovered": 0,
        "registered": 0,
        "rejected_nullable_child": [],
        "rejected_parent_not_unique": [],
        "rejected_error": [],
    }
    assert len(model._plan_cache) == 0


def test_a_valid_key_registers_once_and_again_on_a_second_run(staff):
    staff.model.register_fks()
    first = _report(staff.model)
    staff.model.register_fks()
    assert first == _report(staff.model)
    assert (first["discovered"], first["registered"]) == (1, 1)
    assert first["rejected_error"] == []


def test_nullable_children_are_refused_silently(staff):
    model = staff.model
    model.Property(f"{staff.Employee} is backed up by {staff.Company:backup}")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model.register_fks()
    assert _report(model)["rejected_nullable_child"] == ["employee.backup"]
    assert _report(model)["registered"] == 1


def test_a_parent_key_counts_only_in_the_schema_of_the_models_tables(model):
    # The same table name with a proper key in another schema says nothing
    # about the key-less table the model's rows point at.
    model.con.execute(
        "CREATE SCHEMA other; CREATE TABLE other.company (id BIGINT PRIMARY KEY);"
        "CREATE TABLE company (id BIGINT); CREATE TABLE employee (id BIGINT PRIMARY KEY, "
        "employer BIGINT NOT NULL);"
    ).fetchall()
    company = model.Concept("Company", identify_by={"id": Integer})
    employee = model.Concept("Employee", identify_by={"id": Integer})
    model.Property(f"{employee} works for {company:employer}")
    with pytest.warns(RuntimeWarning) as caught:
        model.register_fks()
    assert _report(model)["rejected_parent_not_unique"] == ["employee.employer -> company.id"]
    assert len(caught) == 1
    assert str(caught[0].message).startswith(
        "drev: discovered 1 foreign key(s) and registered none"
    )
    assert str(caught[0].message).endswith("First few: ['employee.employer -> company.id']")


def test_key_column_side_composite_parents_and_missing_tables(model):
    model.con.execute(
        "CREATE TABLE team (id BIGINT, season BIGINT, PRIMARY KEY (id, season));"
        "CREATE TABLE player (id BIGINT PRIMARY KEY, team_id BIGINT NOT NULL);"
    ).fetchall()
    team = model.Concept("Team", identify_by={"id": Integer})
    player = model.Concept("Player", identify_by={"id": Integer})
    ghost = model.Concept("Ghost", identify_by={"id": Integer}, sync=False)
    # Not on source: the key column lies on the target's table, pointing at the source.
    team.players = Relationship(model, f"{team} has {player}", mapped_to=ForeignKey("team_id"))
    ghost.haunts = Relationship(
        model, f"{ghost} haunts {player}", mapped_to=ForeignKey("player_id"), fk_on_source=True
    )
    with pytest.warns(RuntimeWarning, match="registered none"):
        model.register_fks()
    report = _report(model)
    assert report["discovered"] == 2
    # Part of a two-column key does not count.
    assert report["rejected_parent_not_unique"] == ["player.team_id -> team.id"]
    (error,) = report["rejected_error"]
    assert error.startswith("ghost.player_id -> player.id: ")


def test_a_bridge_table_gives_one_candidate_per_key_column(staff):
    model = staff.model
    model.con.execute("CREATE TABLE employee_mentor (src BIGINT NOT NULL, dst BIGINT)").fetchall()
    staff.Employee.mentor = Relationship(
        model,
        f"{staff.Employee} is mentored by {staff.Employee:mentor}",
        mapped_to=JoinTable("employee_mentor", "src", "dst"),
    )
    # Listed under a second concept too: still one key per column.
    staff.Company.mentor = staff.Employee.properties["mentor"]
    model.register_fks()
    report = _report(model)
    assert report["discovered"] == 3
    assert report["registered"] == 2
    assert report["rejected_nullable_child"] == ["employee_mentor.dst"]


# ----------------------------------------------------------------------
# Deferred evaluation and rule-only changes
# ----------------------------------------------------------------------


class _RecordingRule:
    """A pending bodyless rule that records when it is applied."""

    consequences = ()

    def __init__(self, log: list, fail: bool = False) -> None:
        self.log, self.fail = log, fail

    def apply(self) -> None:
        self.log.append(self)
        if self.fail:
            raise RuntimeError("cannot apply")


@pytest.fixture(autouse=True)
def _recording_rules_apply_themselves(monkeypatch):
    from korvo_duckdb import model_rules

    real = model_rules._apply_one_pending_rule

    def apply(model, rule):
        if isinstance(rule, _RecordingRule):
            rule.apply()
        else:
            real(model, rule)

    monkeypatch.setattr(model_rules, "_apply_one_pending_rule", apply)


def test_nested_deferral_settles_once_at_the_outer_end(model):
    settles: list = []
    model.flush_and_evaluate = lambda on_error="raise": settles.append(on_error)
    with model.deferred_evaluation() as bound:
        assert bound is model
        with model.deferred_evaluation():
            pass
        assert settles == [] and model._deferring_evaluation is True
    assert settles == ["raise"]
    assert model._deferring_evaluation is False


def test_pending_rules_wait_for_the_end_of_the_block(model):
    applied: list = []
    rule = _RecordingRule(applied)
    with model.deferred_evaluation():
        model._pending_rules.append(rule)
        model.datalog_dirty = True
        assert model.flush_and_evaluate() is None
        assert model.flush_and_evaluate("collect") == []
        assert applied == [] and model.datalog_dirty is True
    assert applied == [rule]
    assert model._pending_rules == [] and model.datalog_dirty is False


def test_an_exception_in_the_block_settles_nothing(model):
    applied: list = []
    with pytest.raises(KeyError), model.deferred_evaluation():
        model._pending_rules.append(_RecordingRule(applied))
        raise KeyError("inside")
    assert model._deferring_evaluation is False
    assert applied == [] and len(model._pending_rules) == 1
    model.flush_and_evaluate()
    assert len(applied) == 1


@pytest.mark.parametrize(
    ("on_error", "left_queued"),
    [("collect", ["bad"]), ("skip", [])],
)
def test_quiet_flush_modes_report_every_rule(model, on_error, left_queued):
    applied: list = []
    good, bad = _RecordingRule(applied), _RecordingRule(applied, fail=True)
    names = {id(good): "good", id(bad): "bad"}
    model._pending_rules.extend([bad, good])
    results = model.flush_pending_rules(on_error)
    assert [result.ok for result in results] == [False, True]
    assert isinstance(results[0].error, RuntimeError)
    assert [names[id(rule)] for rule in model._pending_rules] == left_queued


def test_raise_mode_puts_back_the_failing_rule_and_those_after_it(model):
    applied: list = []
    good, bad, later = (
        _RecordingRule(applied),
        _RecordingRule(applied, fail=True),
        _RecordingRule(applied),
    )
    model._pending_rules.extend([good, bad, later])
    with pytest.raises(RuntimeError):
        model.flush_pending_rules()
    assert model._pending_rules == [bad, later]


def test_rule_only_change_keeps_data_clean_inside_only(model):
    model._datalog_data_dirty = False
    with model.rule_only_change():
        model.datalog_dirty = True
    assert model._datalog_data_dirty is False
    model.datalog_dirty = True
    assert model._datalog_data_dirty is True


# ----------------------------------------------------------------------
# Per-model enumerations
# ----------------------------------------------------------------------


def test_each_model_declares_its_own_enumerations(model, monkeypatch):
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    other = Model()
    try:
        assert model.Enum is not other.Enum
        assert model.Enum._model is model and other.Enum._model is other
        assert model.concepts == []

        class Color(other.Enum):
            RED = 1
            GREEN = 2
            _hidden = 3

        assert list(Color._members) == ["RED", "GREEN"]
        assert f"{Color}" == "{Concept:Color}"
        assert "Color" in other.concept_index and "Color" not in model.concept_index
        assert _rows(other, "SELECT id, name FROM color ORDER BY id") == [(1, "RED"), (2, "GREEN")]
    finally:
        other.con._con.close()
