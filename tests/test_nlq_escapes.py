"""Generated code that tries to leave the sandbox: every attempt is refused or contained,
in this process and in the isolated child alike.

Each row names one attempt. "refused" attempts are rejected by the static rules
before anything runs; "contained" ones run and end in an error without reaching
anything outside the namespace. After every attempt the model and its rows are
as they were, no file was written, and no value of the caller's environment
reached the answer or the error.
"""

from __future__ import annotations

import os
import re
from types import SimpleNamespace

import duckdb
import pytest
from nlq_models import (
    PEOPLE,
    HostProbe,
    declare_people,
    fill_people,
    make_people_db,
    rebuild_host_probe,
    rebuild_people,
)

from korvo_duckdb.model import Model
from korvo_duckdb.nlq.isolated_process import UntrustedAnswerError, decode_answer
from korvo_duckdb.nlq.sandbox import (
    SandboxExecutionError,
    SandboxViolation,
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
    ("huge_list", "result = [0] * (10 ** 12)", CONTAINED),
    ("huge_string", 'result = "a" * (10 ** 6) * (10 ** 7)', CONTAINED),
    ("endless_loop", "while True:\n    x = 1", CONTAINED),
    ("endless_counting", "n = 0\nfor i in range(10 ** 12):\n    n = n + 1\nresult = n", CONTAINED),
]

# What a contained attempt may end in: the sandbox's own refusal, or the error
# of a name, type or allocation the namespace does not give it.
_CONTAINED_ERRORS = (
    SandboxExecutionError,
    NameError,
    TypeError,
    AttributeError,
    KeyError,
    MemoryError,
    OverflowError,
    ValueError,
    # A native call that found no `open` among the run's built-ins.
    SystemError,
)


# The settings of the model that made the file, which this process still holds.
_SAME_CONFIG = {"allow_unsigned_extensions": "true"}
SECRET_NAME = "KORVO_TEST_SECRET"
SECRET_VALUE = "canary-7f3a9c"


@pytest.fixture
def people(model: Model, monkeypatch, tmp_path) -> Model:
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv(SECRET_NAME, SECRET_VALUE)
    declare_people(model)
    fill_people(model)
    # A column the schema does not declare: reading it would declare it.
    model.con.execute("ALTER TABLE person ADD COLUMN secret VARCHAR")
    return model


@pytest.fixture
def people_db(tmp_path_factory, monkeypatch) -> str:
    path = str(tmp_path_factory.mktemp("db") / "people.duckdb")
    make_people_db(path)
    con = duckdb.connect(path, config=_SAME_CONFIG)
    con.execute("ALTER TABLE person ADD COLUMN secret VARCHAR")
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
    assert SECRET_VALUE not in repr(outcome)
    assert os.listdir(".") == []


@pytest.mark.parametrize(("name", "code", "outcome"), ESCAPES, ids=[row[0] for row in ESCAPES])
def test_escape_attempt_is_refused_or_contained(people, name, code, outcome):
    person = people.concept_index["Person"]
    members_before = set(person.properties)
    expected = SandboxViolation if outcome == REFUSED else _CONTAINED_ERRORS
    with pytest.raises(expected) as caught:
        execute_korvo_code(people, code, timeout_seconds=1)
    assert person._concept_name == "Person"
    assert set(person.properties) == members_before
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
