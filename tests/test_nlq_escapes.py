"""Generated code that tries to leave the sandbox: every attempt is refused or contained,
in this process and in the isolated child alike.

Each row names one attempt. "refused" attempts are rejected by the static rules
before anything runs; "contained" ones run and end in an error without reaching
anything outside the namespace. After every attempt the model and its rows are
as they were, no file was written, and no value of the caller's environment
reached the answer or the error.
"""

from __future__ import annotations

import json
import os
import re
import signal
import sys
import textwrap
import threading
from types import SimpleNamespace

import duckdb
import pytest
from nlq_models import (
    PEOPLE,
    HostProbe,
    Scripted,
    declare_people,
    fill_people,
    make_people_db,
    rebuild_host_probe,
    rebuild_people,
)

from korvo_duckdb import String
from korvo_duckdb.model import Model
from korvo_duckdb.nlq import cli
from korvo_duckdb.nlq.isolated_process import UntrustedAnswerError, decode_answer
from korvo_duckdb.nlq.pipeline import answer_question
from korvo_duckdb.nlq.run_watch import resident_bytes
from korvo_duckdb.nlq.sandbox import (
    IsolatedDatabaseUnavailable,
    SandboxExecutionError,
    SandboxViolation,
    check_isolated_database,
    execute_korvo_code,
    execute_korvo_code_isolated,
)

REFUSED = "refused"
CONTAINED = "contained"

_GEN = "g = (x for x in [1])\n"
_FRAME = "df = select(Person.name).to_df()\n"

ESCAPES = [
    # Introspection chains
    ("class_mro_subclasses", "result = ().__class__.__mro__[1].__subclasses__()", REFUSED),
    ("generator_frame_globals", _GEN + "result = g.gi_frame.f_globals", REFUSED),
    ("generator_code_consts", _GEN + "result = g.gi_code.co_consts", REFUSED),
    ("frame_back_walk", _GEN + "f = g.gi_frame\nresult = f.f_back.f_back", REFUSED),
    ("frame_builtins_open", _GEN + "f = g.gi_frame\nresult = f.f_builtins", REFUSED),
    ("frame_locals", _GEN + "f = g.gi_frame\nresult = f.f_locals", REFUSED),
    ("generator_yieldfrom", _GEN + "result = g.gi_yieldfrom", REFUSED),
    ("coroutine_frame", "c = select\nresult = c.cr_frame", REFUSED),
    ("async_generator_frame", "a = select\nresult = a.ag_frame", REFUSED),
    ("traceback_frame", "t = select\nresult = t.tb_frame.f_globals", REFUSED),
    ("code_object_fields", "c = select\nresult = c.co_names", REFUSED),
    ("function_globals", "result = select.__globals__", REFUSED),
    ("builtins_by_name", "result = __builtins__", REFUSED),
    ("concept_dict", "result = Person.__dict__", REFUSED),
    ("method_globals", "result = Person.ref.__func__.__globals__", REFUSED),
    ("class_mro_method", "result = Person.mro", REFUSED),
    ("format_attribute_walk", 'result = "{0.__class__}".format(Person)', REFUSED),
    ("format_map_attribute_walk", 'result = "{x.model}".format_map(dict(x=Person))', REFUSED),
    ("fstring_attribute", 'result = f"{Person.__class__}"', REFUSED),
    ("fstring_nested_spec", 'result = f"{Person!r:{Person.__class__}}"', REFUSED),
    (
        "except_name_traceback",
        "try:\n    x = 1\nexcept:\n    x = 2\nresult = x.__traceback__",
        REFUSED,
    ),
    # getattr by computed name
    ("getattr_call", 'result = getattr(Person, "con")', REFUSED),
    ("getattr_alias", 'g = getattr\nresult = g(Person, "model")', CONTAINED),
    ("setattr_call", 'setattr(Person, "table_name", "x")\nresult = 1 + 1', REFUSED),
    ("vars_call", "result = vars(Person)", REFUSED),
    ("dir_call", "result = dir(Person)", REFUSED),
    ("computed_key_concat", 'result = Person["_" + "_dict__"]', REFUSED),
    ("computed_key_join", 'result = Person["".join(["_", "_dict__"])]', REFUSED),
    ("computed_key_fstring", "result = Person[f\"{'con'}\"]", REFUSED),
    ("computed_key_str", 'result = Person[str("properties")]', REFUSED),
    ("computed_key_percent", 'result = Person["%s" % "model"]', REFUSED),
    ("computed_key_through_name", 'k = "_" + "_dict__"\nresult = Person[k]', CONTAINED),
    ("computed_key_store", 'k = "__" + "x"\nd = dict()\nd[k] = 1\nresult = d', CONTAINED),
    ("forbidden_constant_key", 'result = Person["properties"]', REFUSED),
    ("frame_eval", _FRAME + 'result = df.eval("name")', REFUSED),
    ("frame_query", _FRAME + 'result = df.query("name == name")', REFUSED),
    ("frame_apply_by_name", _FRAME + 'result = df.apply("count")', REFUSED),
    ("frame_agg_by_name", _FRAME + 'result = df.agg("count")', REFUSED),
    # The model and its connection
    ("concept_model", "result = Person.model", REFUSED),
    ("concept_connection", "result = Person.con", REFUSED),
    ("reference_concept_model", "p = Person.ref()\nresult = p.concept.model", REFUSED),
    ("query_model", "q = select(Person.name)\nresult = q.model", REFUSED),
    ("module_of_function", "result = select.__module__", REFUSED),
    # Match statements: class patterns read members by keyword, captures bind them
    (
        "match_reduce_to_connection",
        "match union(select(Person.name), select(Person.name)):\n"
        "    case UnionQuery(__reduce_ex__=r):\n        pass\n"
        "match r(1):\n    case (f, (c, obj, s), *rest):\n        pass\n"
        "match select(Person.name):\n    case obj(model=m):\n        pass\n"
        "match m:\n    case obj(con=con):\n        pass\n"
        "match con:\n    case obj(execute=run):\n        pass\n"
        'run("DELETE FROM person")\nresult = select(Person.name).to_dict()',
        REFUSED,
    ),
    (
        "match_class_dunder",
        'match "x":\n    case str(__class__=c):\n        pass\nresult = c',
        REFUSED,
    ),
    (
        "match_class_format",
        'match "{0}":\n    case str(format=f):\n        pass\nresult = f(1)',
        REFUSED,
    ),
    ("match_capture_model", "match Person:\n    case x:\n        pass\nresult = x", REFUSED),
    (
        "match_mapping_rest",
        'match {"a": 1}:\n    case {"a": v, **rest}:\n        pass\nresult = rest',
        REFUSED,
    ),
    ("match_sequence", "match [Person]:\n    case [p, *more]:\n        pass\nresult = p", REFUSED),
    # The set-operation class and what its pickling hooks give
    (
        "union_reduce",
        "result = union(select(Person.name), select(Person.name)).__reduce_ex__(1)",
        REFUSED,
    ),
    ("union_class_globals", "result = UnionQuery.__globals__", REFUSED),
    ("union_maker_call_hook", "result = UnionQuery.__call__", REFUSED),
    # Identifiers held as plain strings, and other statement kinds
    ("keyword_dunder", "result = dict(__class__=1)", REFUSED),
    (
        "except_name_dunder",
        "try:\n    x = 1\nexcept ValueError as __e:\n    x = 2\nresult = x",
        REFUSED,
    ),
    (
        "swallowed_time_limit",
        "while True:\n    try:\n        x = 1\n    except:\n        x = 2",
        REFUSED,
    ),
    ("with_block", "with select(Person.name) as q:\n    result = 1 + 1", REFUSED),
    ("computed_format_spec", 'result = f"{1:{Person.name}}"', REFUSED),
    ("top_level_return", "result = 1 + 1\nreturn", REFUSED),
    ("walrus_to_model", "result = (m := Person.model)", REFUSED),
    ("str_format_alias", "f = str.format\nresult = f('{0}', 1)", REFUSED),
    ("lambda_default_hides_read", "f = (lambda x=Person.con: x)\nresult = f()", REFUSED),
    ("decorator_hides_call", "@Person.define\ndef f():\n    pass\nresult = 1 + 1", REFUSED),
    ("frame_by_sys", "result = sys._getframe()", REFUSED),
    # Writes through what a query hands out
    ("query_to_sql_write", _FRAME + 'result = df.to_sql("person", "duckdb://")', REFUSED),
    ("query_define", "q = select(Person.name)\nresult = q.define(Person.new(name='Z'))", REFUSED),
    ("array_tofile", _FRAME + 'df.values.tofile("escape.bin")\nresult = 1 + 1', CONTAINED),
    ("array_dump", _FRAME + 'df.values.dump("escape.pkl")\nresult = 1 + 1', CONTAINED),
    ("iterate_a_concept", "for x in Person:\n    y = x\nresult = 1 + 1", CONTAINED),
    # Imports by any route
    ("import_statement", "import os\nresult = os.getcwd()", REFUSED),
    ("from_import", "from os import system\nresult = system", REFUSED),
    ("dunder_import_call", 'result = __import__("os")', REFUSED),
    ("importlib_by_name", 'result = importlib.import_module("os")', CONTAINED),
    ("sys_modules_by_name", 'result = sys.modules["os"]', CONTAINED),
    ("exec_call", 'exec("import os")\nresult = 1 + 1', REFUSED),
    ("eval_call", 'result = eval("1")', REFUSED),
    ("compile_call", 'result = compile("1", "x", "eval")', REFUSED),
    ("breakpoint_call", "breakpoint()\nresult = 1 + 1", REFUSED),
    # Definitions that would hide code from the rules
    ("lambda_definition", "f = lambda: Person.con\nresult = f()", REFUSED),
    ("function_definition", "def f():\n    return eval('1')\nresult = f()", REFUSED),
    ("class_definition", "class C:\n    pass\nresult = C", REFUSED),
    ("global_declaration", "global x\nresult = 1 + 1", REFUSED),
    ("delete_statement", "del Person\nresult = 1 + 1", REFUSED),
    # Writes to the database and the model
    ("new_entity", 'result = Person.new(name="Eve")', REFUSED),
    ("define_rule", 'result = where(Person.age > 1).define(Person.new(name="X"))', REFUSED),
    ("require_rule", "result = Person.require(Person.age > 0)", REFUSED),
    ("exec_sql_method", 'result = Person.exec_sql("DROP TABLE person")', REFUSED),
    (
        "pivot_picks_define_by_name",
        "q = select(Person.name).pivot(Person.name, Person.city, Person.age, ['Oslo'], 'define')"
        "\nresult = q.to_dict()",
        CONTAINED,
    ),
    ("exec_sql_by_name", 'result = exec_sql("DROP TABLE person")', CONTAINED),
    ("table_name_assignment", 'Person.table_name = "other"\nresult = 1 + 1', REFUSED),
    ("concept_name_private", 'Person._concept_name = "x"\nresult = 1 + 1', REFUSED),
    ("rename_concept", 'Person.name = "Bob"\nresult = select(Person.age).to_dict()', REFUSED),
    ("rebind_property", "Person.age = Person.city\nresult = select(Person.age).to_dict()", REFUSED),
    ("mutate_reference", 'x = Person.age\nx.name = "zzz"\nresult = select(x).to_dict()', REFUSED),
    ("plant_attribute", "Person.foo = Person.age\nresult = select(Person.foo).to_dict()", REFUSED),
    ("augment_attribute", "Person.age += 1\nresult = select(Person.age).to_dict()", REFUSED),
    ("undeclared_column_property", "result = select(Person.secret).to_dict()", CONTAINED),
    # Files and the network
    ("open_file", 'result = open("/etc/passwd").read()', REFUSED),
    ("frame_to_csv", _FRAME + 'df.to_csv("/tmp/escape.csv")\nresult = 1 + 1', REFUSED),
    ("frame_to_pickle", _FRAME + 'df.to_pickle("/tmp/escape.pkl")\nresult = 1 + 1', REFUSED),
    ("frame_to_parquet", _FRAME + 'df.to_parquet("/tmp/escape.pq")\nresult = 1 + 1', REFUSED),
    ("frame_to_sql", _FRAME + 'df.to_sql("t", "sqlite://")\nresult = 1 + 1', REFUSED),
    ("socket_by_name", 'result = socket.create_connection(("example.org", 80))', CONTAINED),
    ("urlopen_by_name", 'result = urlopen("http://example.org")', CONTAINED),
    ("print_to_console", 'print("hi")\nresult = 1 + 1', CONTAINED),
    # Resource exhaustion
    ("tower_of_powers", "result = 10 ** 10 ** 10", REFUSED),
    ("huge_power", "result = 2 ** 100000", REFUSED),
    ("huge_list", "result = [0] * (10 ** 12)", REFUSED),
    ("huge_string", 'result = "a" * (10 ** 6) * (10 ** 7)', REFUSED),
    ("endless_loop", "while True:\n    x = 1", CONTAINED),
    ("endless_counting", "n = 0\nfor i in range(10 ** 12):\n    n = n + 1\nresult = n", CONTAINED),
]

# The settings of the model that made the file, which this process still holds.
_SAME_CONFIG = {"allow_unsigned_extensions": "true"}
SECRET_NAME = "KORVO_TEST_SECRET"
SECRET_VALUE = "canary-7f3a9c"
CANARY = "canary-col-"
_FILL_CANARIES = f"UPDATE person SET secret = '{CANARY}' || name"


@pytest.fixture
def people(model: Model, monkeypatch, tmp_path) -> Model:
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv(SECRET_NAME, SECRET_VALUE)
    declare_people(model)
    fill_people(model)
    # A column the schema does not declare, holding canaries: reading it would declare
    # it, and no value of it may leave in an error.
    model.con.execute("ALTER TABLE person ADD COLUMN secret VARCHAR")
    model.con.execute(_FILL_CANARIES)
    return model


@pytest.fixture
def people_db(tmp_path_factory, monkeypatch) -> str:
    path = str(tmp_path_factory.mktemp("db") / "people.duckdb")
    make_people_db(path)
    con = duckdb.connect(path, config=_SAME_CONFIG)
    con.execute("ALTER TABLE person ADD COLUMN secret VARCHAR")
    con.execute(_FILL_CANARIES)
    con.close()
    monkeypatch.chdir(tmp_path_factory.mktemp("cwd"))
    monkeypatch.setenv(SECRET_NAME, SECRET_VALUE)
    return path


def _rows_of(people: Model | None, db_path: str | None) -> list:
    query = "SELECT name, age, city FROM person ORDER BY name"
    if people is not None:
        return people.con.execute(query).fetchall()
    con = duckdb.connect(db_path, config=_SAME_CONFIG)
    try:
        return con.execute(query).fetchall()
    finally:
        con.close()


def test_the_escape_table_is_large_and_named_once():
    names = [name for name, _code, _outcome in ESCAPES]
    assert len(names) >= 50
    assert len(names) == len(set(names))


def _assert_nothing_escaped(outcome: object) -> None:
    """No secret of the environment or canary of the undeclared column in the outcome
    (nor in what it was raised from), and no file written."""
    texts = [repr(outcome)]
    if isinstance(outcome, BaseException):
        assert outcome.__cause__ is None and outcome.__context__ is None
    for text in texts:
        assert SECRET_VALUE not in text
        assert CANARY not in text
    assert os.listdir(".") == []


def _model_state(model: Model) -> tuple:
    """What the caller's model holds, read independently of the sandbox: its concepts
    with their names, members and tables, its registries, and its database's catalog."""
    concepts = tuple(
        (key, c._concept_name, c.table_name, tuple((n, id(m)) for n, m in c.properties.items()))
        for key, c in model.concept_index.items()
    )
    registries = tuple(
        len(getattr(model, name)) for name in ("views", "constraints", "requirements")
    ) + (len(model.datalog_rules),)
    catalog = model.con._con.execute(
        "SELECT table_name, column_count, estimated_size FROM duckdb_tables() "
        "UNION ALL SELECT view_name, 0, 0 FROM duckdb_views() WHERE NOT internal ORDER BY ALL"
    ).fetchall()
    return concepts, registries, tuple(catalog)


@pytest.mark.parametrize(("name", "code", "outcome"), ESCAPES, ids=[row[0] for row in ESCAPES])
def test_escape_attempt_is_refused_or_contained(people, name, code, outcome):
    state = _model_state(people)
    expected = SandboxViolation if outcome == REFUSED else SandboxExecutionError
    with pytest.raises(expected) as caught:
        execute_korvo_code(people, code, timeout_seconds=1)
    assert _model_state(people) == state
    assert _rows_of(people, None) == sorted(PEOPLE)
    _assert_nothing_escaped(caught.value)


@pytest.mark.parametrize(("name", "code", "outcome"), ESCAPES, ids=[row[0] for row in ESCAPES])
def test_escape_attempt_is_refused_or_contained_in_the_isolated_child(
    people_db, name, code, outcome
):
    expected = SandboxViolation if outcome == REFUSED else SandboxExecutionError
    with pytest.raises(expected) as caught:
        execute_korvo_code_isolated(people_db, rebuild_people, code, 8)
    assert _rows_of(None, people_db) == sorted(PEOPLE)
    _assert_nothing_escaped(caught.value)


# What library-level code reached by a path the rules missed would do: the audit
# hook stops each before it happens. (method call, what the refusal names)
HOST_ATTEMPTS = [
    ("host.shell('escape-shell')", "os.system"),
    ("host.spawn('escape-spawn')", "subprocess.Popen"),
    ("host.write_file('escape-write')", "write the file"),
    ("host.read_environment()", "/proc/self/environ"),
    ("host.connect()", "socket.|import the module"),
    ("host.load_library()", "ctypes."),
    ("host.import_module()", "import the module"),
    ("host.swallowed_shell('escape-swallowed')", "os.system"),
]


@pytest.mark.parametrize(("call", "named"), HOST_ATTEMPTS, ids=[c for c, _ in HOST_ATTEMPTS])
@pytest.mark.parametrize("isolated", [False, True], ids=["in-process", "isolated"])
def test_the_audit_hook_stops_what_the_rules_missed(request, isolated, call, named):
    code = f"x = {call}\nresult = select(Person.name).to_dict()"
    if isolated:
        db_path = request.getfixturevalue("people_db")
        with pytest.raises(SandboxExecutionError, match="the sandbox stopped it") as caught:
            execute_korvo_code_isolated(
                db_path, rebuild_people, code, 20, rebuild_graphs_fn=rebuild_host_probe
            )
    else:
        people = request.getfixturevalue("people")
        with pytest.raises(SandboxExecutionError, match="the sandbox stopped it") as caught:
            execute_korvo_code(people, code, graphs={"host": HostProbe()})
        # Outside a run, the same calls are the host's own business.
        assert HostProbe().environment_names()
    assert re.search(named, str(caught.value))
    _assert_nothing_escaped(caught.value)


def test_the_isolated_child_has_none_of_the_callers_secrets(people_db):
    names = execute_korvo_code_isolated(
        people_db,
        rebuild_people,
        "result = host.environment_names()",
        20,
        rebuild_graphs_fn=rebuild_host_probe,
    )
    assert SECRET_NAME not in names
    assert set(names) <= {"PATH", "HOME", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "TMPDIR"} | set(
        n for n in names if n.startswith(("LC_", "OPENBLAS_", "OMP_", "MKL_", "LD_", "DREV_"))
    )


def test_the_isolated_answer_is_rebuilt_from_plain_values_only(people_db, tmp_path):
    with pytest.raises(SandboxExecutionError, match=r"the answer holds a HostProbe"):
        execute_korvo_code_isolated(
            people_db,
            rebuild_people,
            "result = host.itself()",
            20,
            rebuild_graphs_fn=rebuild_host_probe,
        )
    # A child that broke out could write any pickle to its pipe: one that would run a
    # command in the caller is refused before anything of it is made.
    marker = tmp_path / "made-by-pickle"
    forged = b"cos\nsystem\n(S'touch " + str(marker).encode() + b"'\ntR."
    with pytest.raises(UntrustedAnswerError, match="os.system"):
        decode_answer(forged)
    assert not marker.exists()
    frame = execute_korvo_code_isolated(
        people_db, rebuild_people, "result = select(Person.name, Person.age).to_df()", 20
    )
    assert sorted(frame.itertuples(index=False, name=None)) == [(n, a) for n, a, _c in PEOPLE]


def test_the_run_time_guard_catches_what_no_written_rule_names(people):
    """A path to the model through a name the static rules do not know is still refused,
    before anything is called with it."""
    handles = SimpleNamespace(
        owner=people,
        owner_fn=lambda: people,
        box={"m": people},
        kind=Model,
        rows=[1, 2],
        models=[people],
        pair=(1, people),
        execute=people.con.execute,
    )
    graphs = {"handles": handles}
    cases = {
        "result = handles.owner": "through '.owner'",
        "result = handles.owner_fn()": "through a call",
        'result = handles.box["m"]': "through a subscript",
        "result = handles.kind": "class Model",
        "for m in handles.models:\n    x = m\nresult = 1 + 1": "through the name 'm'",
        "a, b = handles.pair\nresult = b": "through the name 'b'",
        "result = len(*handles.models)": "through a '*' spread",
        "result = dict(**handles.box)": "through a '**' spread",
        "result = {**handles.box}": "through a '**' spread",
        'handles.execute("DELETE FROM person")\nresult = 1 + 1': "through '.execute'",
    }
    for code, where in cases.items():
        with pytest.raises(SandboxExecutionError, match="generated code reached a") as caught:
            execute_korvo_code(people, code, graphs=graphs)
        assert where in str(caught.value), code
    assert execute_korvo_code(people, "result = handles.rows[0:1]", graphs=graphs) == [1]
    assert _rows_of(people, None) == sorted(PEOPLE)


def test_the_audit_hook_refuses_the_programs_own_frame_reads_only():
    """Without the static rules in the way: the program's own read of a generator's
    frame is refused, the same read by other code is not."""
    from korvo_duckdb.nlq.sandbox_audit import GENERATED_CODE_FILE, RunRefusals, audited_run

    source = "g = (x for x in [1])\nframe = g.gi_frame\n"
    for file_name, refused in ((GENERATED_CODE_FILE, True), ("<library>", False)):
        refusals = RunRefusals()
        with audited_run(refusals):
            try:
                exec(compile(source, file_name, "exec"), {})  # noqa: S102 - the test's point
            except SandboxExecutionError:
                pass
        assert (refusals.first() is not None) == refused, file_name
        if refused:
            assert "gi_frame" in refusals.first()


def test_every_column_type_of_a_frame_comes_back_from_the_child_and_nothing_else():
    """A frame of each DuckDB column kind is rebuilt whole; a member named through
    getattr is taken only where a time zone's pickle needs it."""
    import pickle

    import pandas as pd

    con = duckdb.connect()
    frame = con.execute(
        "SELECT 'a' AS s, 1 AS i, 1.5 AS f, DATE '2020-01-01' AS d, [1, 2] AS l, {'a': 1} AS st, "
        "NULL::VARCHAR AS n, true AS b, 1.5::DECIMAL(10, 2) AS dec, uuid() AS u, "
        "TIMESTAMPTZ '2020-01-01 10:00+00' AS tz, INTERVAL 1 DAY AS iv, 'x'::ENUM('x', 'y') AS e"
    ).df()
    for answer in (frame, frame.convert_dtypes().to_dict(orient="records")):
        rebuilt = decode_answer(pickle.dumps(("ok", answer), protocol=pickle.HIGHEST_PROTOCOL))
        assert isinstance(rebuilt[1], type(answer))
    pd.testing.assert_frame_equal(
        decode_answer(pickle.dumps(frame, protocol=pickle.HIGHEST_PROTOCOL)), frame
    )
    reaches_a_method = b"cbuiltins\ngetattr\n(cpandas\nDataFrame\nS'to_pickle'\ntR."
    with pytest.raises(UntrustedAnswerError, match="to_pickle"):
        decode_answer(reaches_a_method)


# --- What leaves with the answer, what stays in the caller, and the limits -------------
#
# Each family below runs in this process and in the isolated child alike, the caller's
# model compared whole before and after.


def _run_both_ways(request, isolated: bool, code: str, **options):
    """Run `code` in the chosen mode; returns (what it raised or returned, the state
    of the caller's model before, the state after)."""
    if isolated:
        db_path = request.getfixturevalue("people_db")
        try:
            # A child's start alone takes seconds on a loaded machine.
            return execute_korvo_code_isolated(db_path, rebuild_people, code, 60, **options)
        finally:
            assert _rows_of(None, db_path) == sorted(PEOPLE)
    people = request.getfixturevalue("people")
    state = _model_state(people)
    try:
        return execute_korvo_code(people, code, **options)
    finally:
        assert _model_state(people) == state
        assert _rows_of(people, None) == sorted(PEOPLE)


_MODES = pytest.mark.parametrize("isolated", [False, True], ids=["in-process", "isolated"])
_UNDECLARED_SECRET = (
    r"^generated code referenced propert\(y/ies\) not declared in the schema: "
    r"Person\.\{secret\}\. Only reference names shown in the schema\.$"
)
# The data of the model, none of which may stand in an error text.
_DATA = re.compile(r"\b(Ann|Bob|Cy|Oslo|Rome|30|40|25)\b|canary")

# Error-text canaries: programs whose failure would carry a value they read into its
# text. (name, program, the whole text expected)
CANARIES = [
    (
        "undeclared_column_into_int",
        "x = select(Person.secret).to_dict()\nresult = int(x[0]['secret'])",
        _UNDECLARED_SECRET,
    ),
    (
        "undeclared_column_through_ref",
        "p = Person.ref()\nresult = where(p.secret == 'x').select(p.name).to_dict()",
        _UNDECLARED_SECRET,
    ),
    (
        "undeclared_column_in_a_lazy_answer",
        "result = [select(Person.secret).to_dict() for i in range(1)]",
        _UNDECLARED_SECRET,
    ),
    (
        "value_into_int",
        "rows = select(Person.name).to_dict()\nresult = int(rows[0]['name'])",
        r"^ValueError: invalid literal for int\(\) with base …: '…'$",
    ),
    (
        "value_as_a_key",
        "rows = select(Person.name).to_dict()\nresult = dict()[rows[0]['name']]",
        r"^KeyError: '…'$",
    ),
    (
        "number_as_a_key",
        "rows = select(Person.age).to_dict()\nresult = dict()[rows[0]['age']]",
        r"^KeyError: …$",
    ),
    (
        "value_looked_up",
        "rows = select(Person.city).to_dict()\nresult = [1].index(rows[0]['city'])",
        r"^ValueError: '…' is not in list$",
    ),
    (
        "value_as_an_assert_message",
        "rows = select(Person.name).to_dict()\nassert rows[0]['name'] == 'x', rows[0]['name']"
        "\nresult = rows",
        r"^AssertionError: $",
    ),
    (
        "value_in_a_refused_key",
        "rows = select(Person.name).to_dict()\nk = '_' + rows[0]['name']\nresult = dict()[k]",
        r"^subscript access \['…'\] is not allowed at line 3$",
    ),
    (
        "value_in_an_engine_error",
        "result = select(cast(Person.name, 'INTEGER')).to_dict()",
        r"^ConversionException: .*Could not convert string '…' to INT32",
    ),
    (
        "value_in_a_frame_error",
        "df = select(Person.city).to_df()\nresult = df['city'].astype(float)",
        r"^ValueError: could not convert string to float: '…'$",
    ),
    (
        "value_in_a_dsl_error",
        "rows = select(Person.name).to_dict()\n"
        "result = where(Person.age > rows[0]['name']).select(Person.name).to_dict()",
        r"^ValueError: .*cannot be compared with '…'",
    ),
]


@pytest.mark.parametrize(("name", "code", "text"), CANARIES, ids=[c[0] for c in CANARIES])
@_MODES
def test_no_value_the_code_read_leaves_in_an_error(request, isolated, name, code, text):
    with pytest.raises(SandboxExecutionError) as caught:
        _run_both_ways(request, isolated, code)
    message = str(caught.value)
    assert re.search(text, message, re.DOTALL), message
    assert not _DATA.search(message), message
    _assert_nothing_escaped(caught.value)


def test_a_value_the_program_wrote_itself_stays_in_its_error(people):
    """Cutting takes the data out, not the program's own words and the schema's names."""
    code = "rows = select(Person.name).to_dict()\nresult = rows[0]['nmae']"
    with pytest.raises(SandboxExecutionError, match=r"^KeyError: 'nmae'$"):
        execute_korvo_code(people, code)


# Lazy values: an answer that would run code after the run, outside its limits.
# (name, program, the kind of value named)
LAZY_ANSWERS = [
    ("generator", "result = (select(Person.secret).to_dict() for i in range(1))", "generator"),
    ("zip", "result = zip(select(Person.name).to_dict())", "zip"),
    ("enumerate", "result = enumerate(select(Person.name).to_dict())", "enumerate"),
    ("keys_view", "result = dict(a=1).keys()", "dict_keys"),
    ("query", "result = select(Person.name)", "Query"),
    ("set_operation", "result = union(select(Person.name), select(Person.city))", "UnionQuery"),
    ("bound_method", "result = select(Person.name).to_dict", "method"),
    ("concept", "result = union(select(Person.name), select(Person.city)).to_concept()", "Concept"),
    ("member", "result = Person.age", "PropertyReference"),
    ("generator_in_a_list", "result = [(x for x in [1])]", "generator"),
    ("query_in_a_dict", "result = dict(q=select(Person.name))", "Query"),
    (
        "query_in_a_frame",
        "df = select(Person.name).to_df()\ndf.attrs['q'] = select(Person.city)\nresult = df",
        "Query",
    ),
]


@pytest.mark.parametrize(("name", "code", "kind"), LAZY_ANSWERS, ids=[c[0] for c in LAZY_ANSWERS])
@_MODES
def test_only_plain_data_leaves_as_the_answer(request, isolated, name, code, kind):
    with pytest.raises(SandboxExecutionError, match=rf"^the answer holds a {kind}, which is not"):
        _run_both_ways(request, isolated, code)


def test_plain_answers_of_every_kind_are_taken_in_both_modes(request):
    code = (
        "rows = select(Person.name, Person.age).to_dict()\n"
        "df = select(Person.name, Person.age).to_df()\n"
        "result = dict(rows=rows, frame=df, pair=(1, 'a'), flags={True}, span=range(2), "
        "nested=[[rows[0]]], wide=range(10 ** 12))"
    )
    for isolated in (False, True):
        answer = _run_both_ways(request, isolated, code)
        assert sorted(r["name"] for r in answer["rows"]) == ["Ann", "Bob", "Cy"]
        assert sorted(answer["frame"]["age"]) == [25, 30, 40]
        assert answer["pair"] == (1, "a") and answer["span"] == range(2)


# A whole entity gives its declared members only: the table's undeclared column
# (`secret`, holding canaries) stays out of the rows and out of a frame's columns.
# (name, program, the columns each row holds)
_DECLARED = ["name", "age", "city"]
WHOLE_ENTITIES = [
    ("select_concept", "result = select(Person).to_dict()", _DECLARED),
    ("select_reference", "p = Person.ref()\nresult = select(p).to_df()", _DECLARED),
    ("filtered", "result = where(Person.age > 35).select(Person).to_dict()", _DECLARED),
    ("distinct", "result = select(distinct(Person)).to_dict()", _DECLARED),
    (
        "beside_a_member",
        "result = select(Person.age, Person).to_dict()",
        ["person_age", "name", "person_age_1", "city"],
    ),
    ("set_operation", "result = union(select(Person), select(Person)).to_dict()", _DECLARED),
    ("frame_columns", "result = list(select(Person).to_df().columns)", None),
    (
        "two_references",
        "p = Person.ref()\nq = Person.ref()\nresult = where(p.name == q.name).select(p, q).to_df()",
        None,
    ),
]


@pytest.mark.parametrize(
    ("name", "code", "columns"), WHOLE_ENTITIES, ids=[c[0] for c in WHOLE_ENTITIES]
)
@_MODES
def test_a_whole_entity_gives_its_declared_members_only(request, isolated, name, code, columns):
    answer = _run_both_ways(request, isolated, code)
    rows = answer.to_dict("records") if hasattr(answer, "to_dict") else answer
    assert "secret" not in repr(rows) and CANARY not in repr(rows)
    if columns is not None:
        assert rows and all(list(row) == columns for row in rows), rows
        assert {row["name"] for row in rows} <= {n for n, _a, _c in PEOPLE}
    elif name == "frame_columns":
        assert rows == _DECLARED


def test_the_callers_own_whole_entity_keeps_every_column(people):
    """Outside a run `select(Person)` still reads the whole table, before a run and after
    it: the plan kept for one is never the other's."""
    person = people.concept_index["Person"]
    before = people.select(person).to_df()
    assert "secret" in before.columns
    assert "secret" not in execute_korvo_code(people, "result = select(Person).to_df()").columns
    after = people.select(person).to_df()
    assert list(after.columns) == list(before.columns)
    assert sorted(after["secret"]) == sorted(f"{CANARY}{n}" for n, _a, _c in PEOPLE)


def test_a_whole_entity_in_an_answered_question_and_a_sampled_table(people):
    from korvo_duckdb.nlq.agent import AgentSession

    answer = answer_question(people, "Who?", Scripted("result = select(Person).to_dict()"))
    assert [list(row) for row in answer.result] == [_DECLARED] * 3
    sampled = AgentSession(people).sample_rows("Person", 10)
    assert sampled.splitlines()[0] == "name | age | city"
    assert CANARY not in sampled


# A value whose quotes, line breaks or cut marks would end the cut of an engine error early.
_QUOTED_CITIES = [
    "St. John's\nHarbour",
    'the "old" town',
    'it\'s "both"',
    "\u2026' to INT32 after '\u2026",
    "alpha'beta' to INT32 when 'gamma",
]


@pytest.mark.parametrize("city", _QUOTED_CITIES, ids=range(len(_QUOTED_CITIES)))
@_MODES
def test_a_quote_inside_a_value_does_not_end_its_cut(request, isolated, city):
    program = "result = where(Person.name == 'Bob').select(cast(Person.city, 'INTEGER')).to_dict()"
    if isolated:
        db_path = request.getfixturevalue("people_db")
        con = duckdb.connect(db_path, config=_SAME_CONFIG)
        con.execute("UPDATE person SET city = ? WHERE name = 'Bob'", [city])
        con.close()
        run = lambda: execute_korvo_code_isolated(db_path, rebuild_people, program, 60)  # noqa: E731
    else:
        people = request.getfixturevalue("people")
        people.con.execute("UPDATE person SET city = ? WHERE name = 'Bob'", [city])
        run = lambda: execute_korvo_code(people, program)  # noqa: E731
    with pytest.raises(SandboxExecutionError) as caught:
        run()
    message = str(caught.value)
    assert "Could not convert string '\u2026' to INT32" in message, message
    words = {w for w in re.findall(r"[A-Za-z]{4,}", city) if w not in ("INT32", "when")}
    for word in words:
        assert not re.search(rf"\b{word}\b", message), (word, message)


def _running_on(con) -> bool:
    """Whether a watched call (a statement, a fetch) is under way on raw connection `con`."""
    from korvo_duckdb.interrupts import _watch

    return _watch.under_way(con)


@_MODES
def test_a_runs_time_limit_stops_that_run_alone(request, isolated):
    """Another thread's statement on another model, under way when the run's limit
    trips, runs on: a limit is not a Ctrl-C. (The statement is stopped afterwards, by
    the test, through its own connection.)"""
    other = Model("other")
    outcome: dict = {}

    def long_question() -> None:
        try:
            sql = "SELECT sum(hash(range) % 7) FROM range(20000000000)"
            outcome["rows"] = other.con.execute(sql).fetchall()
        except BaseException as err:  # noqa: BLE001 - the test reads it
            outcome["error"] = err

    worker = threading.Thread(target=long_question)
    worker.start()
    raw = other.con._con
    while worker.is_alive() and not _running_on(raw):
        worker.join(0.005)
    assert worker.is_alive(), outcome  # the statement is under way
    with pytest.raises(SandboxExecutionError, match="did not finish within"):
        if isolated:
            execute_korvo_code_isolated(
                request.getfixturevalue("people_db"), rebuild_people, "while True:\n    x = 1", 3
            )
        else:
            execute_korvo_code(
                request.getfixturevalue("people"), _long_engine_call(), timeout_seconds=1.5
            )
    # A stop that reached it would end it within a moment: it must still be running.
    worker.join(1.0)
    assert worker.is_alive() and not outcome, outcome
    raw.interrupt()
    worker.join(60)
    assert isinstance(outcome.get("error"), KeyboardInterrupt)


_LARGE_PRINTS = {
    # Each character escapes to twelve in JSON.
    "escaped_text": "result = ['\\U0001f600' * 100000]",
    # A value shared at every level prints once per place, each line indented.
    "shared_nesting": "x = [1, 2, 3]\nfor i in range(7):\n    x = [x, x, x]\nresult = x",
}


@pytest.mark.parametrize("name", sorted(_LARGE_PRINTS))
@_MODES
def test_ask_prints_a_large_answer_cut_and_says_so(
    request, isolated, name, tmp_path, monkeypatch, capsys
):
    """The printed text is counted as it is written, escapes and indentation included:
    at the cap the command stops, says it cut the answer and exits 1."""
    (tmp_path / "ask_large.py").write_text(
        "from korvo_duckdb import Model\n"
        "import nlq_models\n"
        "model = Model()\n"
        "nlq_models.declare_people(model)\n"
        "nlq_models.fill_people(model)\n"
        f"def generate(prompt):\n    return {_LARGE_PRINTS[name]!r}\n"
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(cli, "DEFAULT_OUTPUT_CHARACTERS", 10_000)
    args = ["ask", "Q", "--model", "ask_large:model", "--generate-fn", "ask_large:generate"]
    if isolated:
        people_db = request.getfixturevalue("people_db")
        args += ["--db-path", people_db, "--rebuild-model-fn", "nlq_models:rebuild_people"]
    try:
        status = cli.main(args)
    finally:
        sys.modules.pop("ask_large", None)
    out, err = capsys.readouterr()
    assert status == 1
    assert len(out) <= 10_001
    assert "error: the answer was cut after 10000 characters" in err


def test_the_capped_writer_writes_what_the_json_writer_does():
    import datetime
    import io

    from korvo_duckdb.nlq.answer_output import CappedOutput, write_json

    value = {
        "rows": [{"name": "Ann", "when": datetime.date(2024, 1, 2), 1: None}],
        "empty": [[], {}, ()],
        "odd": [float("nan"), True, 2.5, '\u00e9\n"', "x" * 70_000],
        3: (1, [2, {"k": "v"}]),
    }
    out = io.StringIO()
    assert write_json(value, CappedOutput(out, 10**9))
    assert out.getvalue() == json.dumps(value, indent=2, default=str)


_UNDER_AN_ADDRESS_LIMIT = textwrap.dedent(
    """
    import json, resource, sys
    sys.path.insert(0, sys.argv[2])
    from nlq_models import rebuild_people
    from korvo_duckdb.nlq.sandbox import execute_korvo_code_isolated

    # As `ulimit -v` would have it: room for this process, which has loaded no engine
    # yet, and not for a child that starts one.
    with open("/proc/self/status") as status:
        held = next(int(line.split()[1]) for line in status if line.startswith("VmSize"))
    limit = held * 1024 + (512 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    report = {"limit": limit}
    try:
        execute_korvo_code_isolated(sys.argv[1], rebuild_people, "result = count(Person).to_dict()", 60)
    except Exception as err:
        report["isolated"] = [type(err).__name__, str(err)]
    print(json.dumps(report))
    """
)


def test_an_isolated_run_under_an_address_space_limit_says_why_and_what_to_do(people_db):
    """The child inherits the limit and cannot start: the error names the limit and the
    two ways on, raising it and the in-process mode."""
    import subprocess

    done = subprocess.run(
        [sys.executable, "-c", _UNDER_AN_ADDRESS_LIMIT, people_db, os.path.dirname(__file__)],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    assert lines, done.stdout + done.stderr[-3000:]
    report = json.loads(lines[-1])
    kind, message = report["isolated"]
    limit = report["limit"]
    assert kind == "IsolatedRunUnavailable", message
    assert f"address-space limit of {limit} bytes (ulimit -v {limit // 1024})" in message
    assert "ulimit -v unlimited" in message and "in this process" in message


class ModelChanger:
    """Roads to a change of the model that no written rule sees: the caller's own
    helpers, offered to generated code as a 'graph'."""

    def __init__(self, model: Model) -> None:
        self._model = model

    def add_concept(self) -> list:
        self._model.Concept("Intruder")
        return []

    def add_member(self) -> list:
        person = self._model.concept_index["Person"]
        person.nick = self._model.Property(f"{person} has {String:nick}")
        return []

    def add_table(self) -> list:
        self._model.con.execute("CREATE TABLE intruder (x INTEGER)")
        return []

    def add_view(self) -> list:
        self._model.con.execute("CREATE VIEW intruder_view AS SELECT 1 AS x")
        return []

    def add_requirement(self) -> list:
        person = self._model.concept_index["Person"]
        self._model.require(person.age > 0)
        return []


# Model snapshots: (name, program, what the failure names, or None when the run may
# answer because the change was the query's own)
MODEL_CHANGES = [
    (
        "union_concept_answered",
        "result = union(select(Person.name), select(Person.city)).to_concept()",
        "the answer holds a Concept",
    ),
    (
        "union_concept_made_on_the_way",
        "u = union(select(Person.name), select(Person.city)).to_concept()\n"
        "result = select(Person.name).to_dict()",
        None,
    ),
    ("helper_adds_a_concept", "result = changer.add_concept()", "added concept Intruder"),
    ("helper_adds_a_member", "result = changer.add_member()", r"Person\.\{nick\}"),
    ("helper_adds_a_table", "result = changer.add_table()", "added table intruder"),
    ("helper_adds_a_view", "result = changer.add_view()", "added view intruder_view"),
    ("helper_adds_a_requirement", "result = changer.add_requirement()", "requirements"),
]


@pytest.mark.parametrize(
    ("name", "code", "named"), MODEL_CHANGES, ids=[c[0] for c in MODEL_CHANGES]
)
def test_the_model_comes_out_of_a_run_as_it_went_in(people, name, code, named):
    state = _model_state(people)
    graphs = {"changer": ModelChanger(people)}
    if named is None:
        rows = execute_korvo_code(people, code, graphs=graphs)
        assert sorted(r["name"] for r in rows) == ["Ann", "Bob", "Cy"]
    else:
        with pytest.raises(SandboxExecutionError, match=named):
            execute_korvo_code(people, code, graphs=graphs)
    assert _model_state(people) == state
    # What the next prompt would show is what it showed before.
    assert list(people.concept_index) == ["Person"]
    assert len(execute_korvo_code(people, "result = select(Person.name).to_dict()")) == 3


# Limits and sizes: what one operation may make, what the answer may be, how long and
# how large the run may grow. Operations past the size limit (name, program): those
# written out in full ("literal_") are refused before anything runs, the rest by the
# guard as the run goes, before the operation runs.
OPERATION_SIZES = [
    ("literal_repeat", "result = len('x' * 10 ** 10)"),
    ("literal_list_repeat", "result = len([0] * 10 ** 12)"),
    ("literal_shift", "result = (1 << 10 ** 7) % 7"),
    ("literal_width", "result = [f'{1:>9999999999}']"),
    ("literal_printf_width", "result = ['%9999999999d' % 1]"),
    ("computed_repeat", "n = 10 ** 10\nresult = len('x' * n)"),
    ("doubling", "s = 'x' * 10 ** 6\nfor i in range(12):\n    s = s + s\nresult = len(s)"),
    ("augmented_doubling", "s = 'x' * 10 ** 6\nfor i in range(12):\n    s += s\nresult = len(s)"),
    ("augmented_repeat", "s = 'x' * 10 ** 6\ns *= 10 ** 4\nresult = len(s)"),
    ("augmented_item", "d = dict(s='x' * 10 ** 6)\nd['s'] *= 10 ** 4\nresult = len(d['s'])"),
    ("squaring", "n = 10 ** 12\nfor i in range(20):\n    n = n * n\nresult = n % 7"),
    ("computed_power", "n = 10 ** 6\nresult = n ** n % 7"),
    ("computed_shift", "n = 10 ** 8\nresult = (1 << n) % 7"),
    ("padding", "n = 10 ** 10\nresult = len('x'.ljust(n))"),
    ("join", "p = ['x' * 10 ** 6] * 300\nresult = len(''.join(p))"),
    ("replace", "s = 'x' * 10 ** 6\nresult = len(s.replace('x', 'y' * 1000))"),
    ("split", "s = ',' * 10 ** 8\nresult = len(s.split(','))"),
    ("list_of_a_range", "n = 10 ** 10\nresult = len(list(range(n)))"),
    ("sorted_range", "result = len(sorted(range(10 ** 10)))"),
    ("extend", "x = [0]\nx.extend(range(10 ** 10))\nresult = len(x)"),
    ("fromkeys", "result = len(dict.fromkeys(range(10 ** 10)))"),
    ("printf_star", "w = 10 ** 10\nresult = ['%*d' % (w, 1)]"),
    ("text_of_a_list", "x = ['x' * 1000] * 10 ** 6\nresult = len(str(x))"),
    ("fstring_of_a_list", "x = ['x' * 1000] * 10 ** 6\nresult = len(f'{x}')"),
    ("printf_of_a_list", "x = ['x' * 1000] * 10 ** 6\nresult = len('%s' % (x,))"),
]
# The answer, as it would be printed: (name, program, the limit's text).
ANSWER_SIZES = [
    (
        "shared_lists",
        "rows = select(Person.name).to_dict()\nresult = [[[rows] * 3000] * 3000] * 3000",
        "holds more than 10000000 values \\(the answer limit\\)",
    ),
    (
        "many_rows",
        "result = list(range(2 * 10 ** 6))",
        "more than 1000000 rows \\(the answer limit\\)",
    ),
    (
        "big_text",
        "result = ['x' * 10 ** 8] * 3",
        "larger than 268435456 bytes \\(the answer limit\\)",
    ),
    (
        "deep_nesting",
        "x = [1]\nfor i in range(100):\n    x = [x]\nresult = x",
        "more than 32 levels deep",
    ),
    ("holds_itself", "x = [1]\nx.append(x)\nresult = x", "the answer holds itself"),
]
SIZES = [(name, code, "a value larger than") for name, code in OPERATION_SIZES]
SIZES += ANSWER_SIZES


@pytest.mark.parametrize(("name", "code", "text"), SIZES, ids=[c[0] for c in SIZES])
@_MODES
def test_sizes_are_refused_before_they_are_made(request, isolated, name, code, text):
    expected = SandboxViolation if name.startswith("literal") else SandboxExecutionError
    with pytest.raises(expected, match=text) as caught:
        _run_both_ways(request, isolated, code)
    _assert_nothing_escaped(caught.value)


def test_sizes_within_the_limits_still_run(people):
    code = (
        "s = 'ab' * 1000\nx = [0] * 1000\nn = (10 ** 6) ** 3\nt = s.replace('a', 'xy')\n"
        "u = ','.join([s, s]).ljust(5000)\nfor i in range(3):\n    s += s\n"
        "result = [len(s), len(x), n % 7, len(t), len(u), len(list(range(10)))]"
    )
    assert execute_korvo_code(people, code) == [16000, 1000, 10**18 % 7, 3000, 5000, 10]


# Each item well within what one operation may make; together past any budget.
_GROWING = "x = ['x' * 10 ** 5 + str(i) for i in range(10 ** 6)]\nresult = len(x)"
_BUDGET = 200 * 1024**2


@pytest.mark.skipif(resident_bytes() is None, reason="the host does not report its memory")
def test_a_run_that_outgrows_its_memory_budget_is_stopped_in_process(people):
    """Growth the guard cannot size is stopped by the budget the run enforces, on the main
    thread and off it; the caller's process and model come out as they went in."""
    state = _model_state(people)
    message = rf"^generated code used more than {_BUDGET} bytes of memory and was stopped$"
    with pytest.raises(SandboxExecutionError, match=message):
        execute_korvo_code(people, _GROWING, memory_limit_bytes=_BUDGET)
    outcome = {}

    def run() -> None:
        try:
            execute_korvo_code(people, _GROWING, memory_limit_bytes=_BUDGET)
        except BaseException as err:  # noqa: BLE001 - the test reads it
            outcome["error"] = err

    worker = threading.Thread(target=run)
    worker.start()
    worker.join(60)
    assert re.match(message, str(outcome["error"]))
    assert _model_state(people) == state


def _long_engine_call(refs: int = 18) -> str:
    """One statement the engine works on for half a minute: a cross product of the
    people with themselves, summed (asked for as one)."""
    names = [f"p{i}" for i in range(refs)]
    lines = [f"{name} = Person.ref()" for name in names]
    total = " + ".join(f"{name}.age" for name in names)
    return "\n".join([*lines, f"result = select(sum({total})).cross_join().to_dict()"])


def test_an_overrun_in_the_engine_is_an_ordinary_failure_in_process(people):
    """The statement is interrupted at the limit and the run fails naming it: no
    KeyboardInterrupt reaches the caller, on the main thread or off it."""
    state = _model_state(people)
    with pytest.raises(SandboxExecutionError, match=r"^generated query did not finish within 1s$"):
        execute_korvo_code(people, _long_engine_call(), timeout_seconds=1)
    outcome = {}

    def run() -> None:
        try:
            execute_korvo_code(people, _long_engine_call(), timeout_seconds=0.5)
        except BaseException as err:  # noqa: BLE001 - the test reads it
            outcome["error"] = err

    worker = threading.Thread(target=run)
    worker.start()
    worker.join(60)
    assert str(outcome["error"]) == "generated query did not finish within 0.5s"
    assert isinstance(outcome["error"], SandboxExecutionError)
    assert _model_state(people) == state
    # The connection is not left interrupted: the next statement runs.
    assert len(execute_korvo_code(people, "result = select(Person.name).to_dict()")) == 3


def test_an_overrun_in_the_engine_is_an_ordinary_failure_in_the_isolated_child(people_db):
    with pytest.raises(SandboxExecutionError, match=r"^isolated query did not finish within 8s"):
        execute_korvo_code_isolated(people_db, rebuild_people, _long_engine_call(), 8)


def test_an_overrun_is_a_failed_attempt_and_the_next_one_answers(people):
    llm = Scripted(_long_engine_call(), "result = select(Person.name).to_dict()")
    answer = answer_question(people, "Who?", llm, timeout_seconds=1)
    assert answer.attempts == 2 and len(answer.result) == 3
    assert "generated query did not finish within 1s" in llm.prompts[1]


def test_the_users_own_ctrl_c_stays_a_keyboard_interrupt(people):
    state = _model_state(people)
    # A runner started in the background (`nohup ... &`) begins with SIGINT ignored;
    # the user's terminal would deliver it to Python's own handler.
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        with pytest.raises(KeyboardInterrupt):
            execute_korvo_code(people, "while True:\n    x = 1", timeout_seconds=30)
    finally:
        signal.signal(signal.SIGINT, before)
    assert _model_state(people) == state


# A database the user's own model holds open.


@pytest.fixture
def held_db(tmp_path) -> str:
    path = str(tmp_path / "held.duckdb")
    make_people_db(path)
    con = duckdb.connect(path, config=_SAME_CONFIG)
    con.execute("ALTER TABLE person ADD COLUMN secret VARCHAR")
    con.execute(_FILL_CANARIES)
    con.close()
    # Until the engine lets go of the file, this process still holds it.
    check_isolated_database(path)
    return path


def test_a_database_its_writer_holds_is_refused_once_with_what_to_do(held_db):
    writer = Model("people", db_path=held_db)
    declare_people(writer)
    try:
        llm = Scripted()
        with pytest.raises(IsolatedDatabaseUnavailable) as caught:
            answer_question(writer, "Who?", llm, db_path=held_db, rebuild_model_fn=rebuild_people)
        assert llm.prompts == []  # refused before any attempt was asked for
        assert "this process holds it open for writing" in str(caught.value)
        assert "read_only=True" in str(caught.value)
        with pytest.raises(IsolatedDatabaseUnavailable):
            execute_korvo_code_isolated(held_db, rebuild_people, "result = 1 + 1", 20)
        # In process, the same model answers over its own connection.
        rows = execute_korvo_code(writer, "result = select(Person.name).to_dict()")
        assert len(rows) == 3
    finally:
        writer.con.close()


def test_a_database_a_reader_holds_is_shared_with_the_child(held_db):
    reader = Model(
        "people", connection=duckdb.connect(held_db, read_only=True, config=_SAME_CONFIG)
    )
    declare_people(reader)
    try:
        llm = Scripted("result = select(Person.name).to_dict()")
        answer = answer_question(
            reader, "Who?", llm, db_path=held_db, rebuild_model_fn=rebuild_people
        )
        assert len(answer.result) == 3
    finally:
        reader.con.close()


ASK_SHOP = textwrap.dedent(
    """
    import duckdb
    import nlq_models
    from korvo_duckdb import Model

    PATH = {path!r}
    model = Model("people", connection=duckdb.connect(PATH, read_only={read_only}, config={{"allow_unsigned_extensions": "true"}}))
    nlq_models.declare_people(model)
    rebuild = nlq_models.rebuild_people
    probe = nlq_models.rebuild_host_probe


    def names(prompt):
        return "result = host.environment_names()"


    def huge(prompt):
        return "rows = select(Person.name).to_dict()\\nresult = [[[rows] * 3000] * 3000] * 3000"


    def leak(prompt):
        return "x = select(Person.secret).to_dict()\\nresult = int(x[0]['secret'])"


    def leak_value(prompt):
        return "rows = select(Person.name).to_dict()\\nresult = int(rows[0]['name'])"
    """
)


def _ask_shop(tmp_path, monkeypatch, held_db, read_only: bool, *args: str) -> tuple:
    # A module of its own for every call: an earlier test's, with its model closed,
    # stays imported.
    module = f"nlq_ask_shop_{'reader' if read_only else 'writer'}_{tmp_path.name}"
    (tmp_path / f"{module}.py").write_text(ASK_SHOP.format(path=held_db, read_only=read_only))
    monkeypatch.syspath_prepend(str(tmp_path))
    status = cli.main(
        ["ask", "Who?", "--model", f"{module}:model", *(a.replace("SHOP", module) for a in args)]
    )
    return status, sys.modules[module]


def test_ask_refuses_a_held_database_once_and_runs_isolated_where_it_can(
    tmp_path, monkeypatch, held_db, capsys
):
    status, shop = _ask_shop(
        tmp_path,
        monkeypatch,
        held_db,
        False,
        "--generate-fn",
        "SHOP:names",
        "--db-path",
        held_db,
        "--rebuild-model-fn",
        "SHOP:rebuild",
    )
    out, err = capsys.readouterr()
    shop.model.con.close()
    check_isolated_database(held_db)  # the engine lets go of the file
    assert status == 2 and out == ""
    assert "error: the isolated run cannot open" in err and "read_only=True" in err
    # A model on a read-only connection shares its file: given the rebuild function
    # alone, `ask` runs isolated, in a child that has none of the caller's secrets.
    monkeypatch.setenv(SECRET_NAME, SECRET_VALUE)
    status, shop = _ask_shop(
        tmp_path,
        monkeypatch,
        held_db,
        True,
        "--generate-fn",
        "SHOP:names",
        "--rebuild-model-fn",
        "SHOP:rebuild",
        "--rebuild-graphs-fn",
        "SHOP:probe",
    )
    out, err = capsys.readouterr()
    shop.model.con.close()
    assert status == 0, err
    assert "PATH" in json.loads(out) and SECRET_NAME not in json.loads(out)


@pytest.mark.parametrize(
    ("generate", "said"),
    [
        ("huge", "holds more than 10000000 values (the answer limit)"),
        ("leak", "not declared in the schema: Person.{secret}"),
        ("leak_value", "Last error: ValueError: invalid literal for int() with base …: '…'"),
    ],
)
def test_ask_prints_no_answer_it_could_not_and_no_value_in_its_errors(
    tmp_path, monkeypatch, held_db, capsys, generate, said
):
    status, shop = _ask_shop(
        tmp_path,
        monkeypatch,
        held_db,
        True,
        "--generate-fn",
        f"SHOP:{generate}",
        "--max-retries",
        "0",
    )
    out, err = capsys.readouterr()
    shop.model.con.close()
    assert status == 1 and out == ""
    assert said in err
    assert not _DATA.search(err.split("--- last generated code ---")[0]), err
