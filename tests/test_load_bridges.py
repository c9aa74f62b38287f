"""Bridge rows of new entities: inline relationship fields, from literals and from frames."""

import pandas as pd
import pytest
from db_helpers import rows
from loader_world import bridge, edge_count, links, people, record_statements, writes

from korvo_duckdb.loader import load_facts
from korvo_duckdb.relationship import JoinTable
from korvo_duckdb.types import Integer, String


@pytest.fixture
def world(model):
    return people(model)


# -- single entities -------------------------------------------------------------


def test_inline_fields_write_bridge_rows_and_report_each_edge_both_ways(model, world):
    P, City = world.Person, world.City
    model.define(City.new(id="paris", name="Paris"), P.new(id=1, name="Ada"))
    before = edge_count(model)
    model.define(
        P.new(id=2, knows=P.lookup(id=1), lives_in=City.lookup(name="Paris"), tags="admin"),
        P.new(id=3, knows=2, tags=None),
    )
    assert links(model, P.knows, P) == [(2, 1), (3, 2)]
    assert links(model, P.lives_in, P) == [(2, "paris")]
    assert links(model, P.tags, P) == [(2, "admin")]
    assert edge_count(model) == before + 6  # two links per relationship; none for values


def test_a_target_created_in_the_same_define_is_found(model, world):
    P = world.Person
    model.define(P.new(id=2, knows=P.lookup(id=1)), P.new(id=1))
    assert links(model, P.knows, P) == [(2, 1)]


def test_bridge_rows_of_many_entities_are_one_insert_per_table(model, world, monkeypatch):
    P = world.Person
    seen = record_statements(model, monkeypatch)
    model.define(*(P.new(id=i, knows=max(i - 1, 1), tags=f"t{i}") for i in range(1, 101)))
    assert len(writes(seen)) == 3  # people, knows, tags
    assert len(links(model, P.knows, P)) == 100


def test_an_entity_without_identity_shares_its_generated_id_with_its_bridge_rows(model, world):
    City = world.City
    City.twin = model.Relationship(f"{City} is twinned with {City:twin}")
    model.define(City.new(id="rome", name="Rome"))
    model.define(City.new(name="Paris", twin=City.lookup(name="Rome")))
    ((paris,),) = rows(model, "SELECT id FROM city WHERE name = 'Paris'")
    assert len(paris) == 36
    assert links(model, City.twin, City) == [(paris, "rome")]


@pytest.mark.parametrize(
    ("facts", "message"),
    [
        (
            lambda P: [P.new(id=5, tags="x", knows=P.lookup(id=99))],
            "model.define(Person.new(...)) sets 'knows' to Person.lookup(id=99), which matches "
            "no Person. Nothing of this load was written.",
        ),
        (
            lambda P: [P.new(id=5, knows=P.lookup(name="twin"))],
            "sets 'knows' to Person.lookup(name='twin'), which matches 2 Person entities, so it "
            "names no single one.",
        ),
        (
            lambda P: [P.new(id=5, knows=P.ref("p"))],
            "sets 'knows', a bridge-backed relationship, to a ConceptReference -- not a value",
        ),
        (
            lambda P: [P.new(id=5, knows=P.new(name="no key"))],
            "sets 'knows' to a Person.new(...) with no literal 'id'",
        ),
        (
            lambda P: [P.new(name="no id", knows=P.lookup(id=1))],
            "no value for the identity column 'id' was passed to .new(...)",
        ),
    ],
)
def test_an_unwritable_inline_field_leaves_nothing_of_the_load(model, world, facts, message):
    P = world.Person
    model.define(P.new(id=1, name="twin"), P.new(id=2, name="twin"))
    with pytest.raises(ValueError) as caught:
        load_facts(model, [P.new(id=4, name="earlier"), *facts(P)])
    assert message in str(caught.value)
    assert rows(model, "SELECT id FROM person ORDER BY id") == [(1,), (2,)]
    assert links(model, P.tags, P) == [] and links(model, P.knows, P) == []


def test_a_weighted_binary_field_is_refused_before_any_lookup_is_probed(model, world, monkeypatch):
    P = world.Person
    P.rates = model.Property(
        f"{P} rates {P:rated} with {Integer:stars}", mapped_to=JoinTable("ratings", "s", "t")
    )
    seen = record_statements(model, monkeypatch)
    with pytest.raises(ValueError, match="sets 'rates', a weighted-binary"):
        load_facts(model, [P.new(id=1, knows=P.lookup(id=7), rates=P.lookup(id=2))])
    assert not any("LIMIT 2" in sql for sql in seen)


def test_keys_of_composite_and_qualified_ends_are_the_stored_keys(model, world):
    P = world.Person
    Slot = model.Concept("Slot", identify_by={"day": String, "hour": Integer})
    Slot.booked_by = model.Relationship(f"{Slot} is booked by {P:booker}")
    P.attends = model.Relationship(f"{P} attends {Slot:slot}")
    P.follows = model.Relationship(
        f"{P} follows {P:followee}",
        mapped_to=JoinTable("follows", "src", "dst", source_qualified=True, target_qualified=False),
    )
    model.define(P.new(id=1), Slot.new(day="mon", hour=9, booked_by=P.lookup(id=1)))
    model.define(P.new(id=2, attends=Slot.new(day="mon", hour=9), follows=1))
    slot_key = rows(model, "SELECT id FROM slot")[0][0]
    assert links(model, Slot.booked_by, Slot) == [(slot_key, 1)]
    assert links(model, P.attends, P) == [(2, slot_key)]
    assert rows(model, "SELECT * FROM follows") == [("Person:2", 1)]


# -- from a DataFrame ------------------------------------------------------------


def test_a_frame_of_ten_thousand_people_with_friends_is_a_few_set_statements(
    model, world, monkeypatch
):
    P = world.Person
    n = 10_000
    frame = pd.DataFrame({"id": range(n), "friend": [(i + 1) % n for i in range(n)]})
    frame.loc[5, "friend"] = None  # a row without a friend has no link
    df = model.data(frame)
    before = edge_count(model)
    seen = record_statements(model, monkeypatch)
    model.define(P.new(id=df.id, knows=df.friend))
    assert len(writes(seen)) == 2
    assert len(seen) < 20
    expected = frame.dropna().astype(int)
    back = model.con.execute(f'SELECT * FROM "{bridge(P.knows, P)}" ORDER BY 1').df()
    assert back.values.tolist() == expected.values.tolist()
    assert edge_count(model) == before + 2 * len(expected)
    model.define(P.new(id=df.id, knows=df.friend))
    assert len(links(model, P.knows, P)) == len(expected)


def test_frame_targets_that_match_nothing_are_refused_showing_five(model, world):
    P = world.Person
    model.define(P.new(id=1))
    frame = pd.DataFrame({"id": range(10, 20), "friend": [1] + list(range(100, 109))})
    df = model.data(frame)
    with pytest.raises(ValueError) as caught:
        model.define(P.new(id=df.id, knows=df.friend))
    text = str(caught.value)
    assert text.startswith(
        "model.define(Person.new(...)) sets 'knows' from column 'friend', which contains value(s) "
        "matching no Person row: "
    )
    shown = text.split("row: ")[1].split(". Writing")[0].split(", ")
    assert len(shown) == 5 and set(shown) <= {str(v) for v in range(100, 109)}
    assert f"would leave '{bridge(P.knows, P)}' holding rows that point at nothing" in text
    assert rows(model, "SELECT id FROM person") == [(1,)]


def test_a_frame_of_people_who_know_each_other_loads_in_one_define(model, world):
    P = world.Person
    df = model.data(pd.DataFrame({"id": [1, 2, 3], "boss": [None, 1, 1]}))
    model.define(P.new(id=df.id, knows=df.boss))
    assert links(model, P.knows, P) == [(2, 1), (3, 1)]


@pytest.mark.parametrize("by", ["name", "code"])
def test_a_frame_target_looked_up_by_any_field(model, world, by):
    P, C = world.Person, world.Company
    C.staff = model.Relationship(f"{C} employs {P:staffer}")
    model.define(P.new(id=1, name="Ada"), P.new(id=2, name="Bo"))
    frame = pd.DataFrame({"code": ["A", "B"], "who": ["Bo", "Ada"], "pid": [2, 1]})
    df = model.data(frame)
    field, column = ("name", df.who) if by == "name" else ("id", df.pid)
    model.define(C.new(code=df.code, staff=P.lookup(**{field: column})))
    assert links(model, C.staff, C) == [("A", 2), ("B", 1)]


def test_a_frame_value_bridge_and_a_column_named_by_text(model, world):
    P = world.Person
    df = model.data(pd.DataFrame({"id": [1, 2], "tag": ["x", None], "f": [2, 1]}))
    model.define(P.new(id=df.id, tags=df.tag, knows="f"))
    assert links(model, P.tags, P) == [(1, "x")]
    assert links(model, P.knows, P) == [(1, 2), (2, 1)]


def test_a_frame_field_that_names_no_column_is_refused(model, world):
    P = world.Person
    df = model.data(pd.DataFrame({"id": [1]}))
    with pytest.raises(ValueError, match="sets 'knows' from 'nope', which is no column"):
        model.define(P.new(id=df.id, knows="nope"))
    with pytest.raises(ValueError, match="sets 'knows' from a Expression"):
        load_facts(model, [P.new(id=df.id, knows=P.age + 1)])


def test_a_frame_load_of_a_concept_without_identity_needs_an_id(model, world):
    City = world.City
    City.twin = model.Relationship(f"{City} is twinned with {City:twin}")
    df = model.data(pd.DataFrame({"name": ["a"], "t": ["b"]}))
    with pytest.raises(ValueError, match="'City' has no identify_by and no explicit id"):
        model.define(City.new(name=df.name, twin=df.t))
    df = model.data(pd.DataFrame({"id": ["a", "b"], "t": ["b", None]}))
    model.define(City.new(id=df.id, twin=df.t))
    assert links(model, City.twin, City) == [("a", "b")]


def test_a_failure_in_a_later_field_leaves_no_half_written_entities(model, world):
    P, City = world.Person, world.City
    df = model.data(pd.DataFrame({"id": [1, 2], "friend": [2, 1], "city": ["x", "nowhere"]}))
    with pytest.raises(ValueError, match="matching no City row: 'nowhere'"):
        model.define(P.new(id=df.id, knows=df.friend, lives_in=df.city), City.new(id="x"))
    assert rows(model, "SELECT count(*) FROM person") == [(0,)]
    assert links(model, P.knows, P) == [] and rows(model, "SELECT count(*) FROM city") == [(0,)]


def test_edges_of_a_load_are_reported_only_once_it_is_committed(model, world, capsys):
    P = world.Person
    model.con.execute("BEGIN TRANSACTION")
    model.define(P.new(id=1), P.new(id=2, knows=1))
    model.con.execute("ROLLBACK")
    assert rows(model, "SELECT count(*) FROM person") == [(0,)]
    load_facts(model, [P.new(id=1), P.new(id=2, knows=1)])
    assert links(model, P.knows, P) == [(2, 1)]
    assert "WARNING" not in capsys.readouterr().out


@pytest.mark.parametrize("inside_transaction", [False, True])
def test_a_bridge_dropped_since_the_last_load_is_made_again(model, world, inside_transaction):
    # Loads skip the CREATE of a bridge the model knows of: a DROP must be noticed.
    P = world.Person
    model.define(P.new(id=1), P.new(id=2, knows=1))
    if inside_transaction:
        model.con.execute("BEGIN TRANSACTION")
    model.con.execute(f'DROP TABLE "{bridge(P.knows, P)}"')
    model.define(P.new(id=3, knows=2))
    if inside_transaction:
        model.con.execute("COMMIT")
    assert links(model, P.knows, P) == [(3, 2)]


@pytest.mark.parametrize("key_type", [Integer, String])
def test_a_link_given_again_is_kept_once(model, key_type):
    # Plain links go in as the rows the bridge lacks: neither a link already
    # stored nor one given twice in the same define is written twice.
    N = model.Concept("N", identify_by={"id": key_type})
    N.to = model.Relationship(f"{N} points to {N:dst}")
    key = int if key_type is Integer else str
    model.define(N.new(id=key(1), to=key(2)), N.new(id=key(2)))
    model.define(
        N.new(id=key(1), to=key(2)),
        N.new(id=key(3), to=key(1)),
        N.new(id=key(3), to=key(1)),
        N.new(id=key(4), to=key(3)),
    )
    table = bridge(N.to, N)
    expected = [(key(1), key(2)), (key(3), key(1)), (key(4), key(3))]
    assert links(model, N.to, N) == sorted(expected)
    assert rows(
        model, f'SELECT count(DISTINCT (source_id, target_id)), count(*) FROM "{table}"'
    ) == [(3, 3)]
    assert edge_count(model) == 6


def test_a_key_column_link_from_a_frame_that_matches_nothing_names_the_table_holding_it(model):
    """A relationship stored in a key column has no bridge: the refusal names the
    table whose rows would point at nothing, never an empty name."""
    from korvo_duckdb.storage_mapping import ForeignKey

    Ship = model.Concept("Ship", identify_by={"id": Integer})
    Port = model.Concept("Port", identify_by={"code": String})
    Port.name = model.Property(f"{Port} is named {String:name}")
    Ship.home = model.Relationship(f"{Ship} has home {Port:home}", mapped_to=ForeignKey("home"))
    model.define(Ship.new(id=1), Ship.new(id=2), Port.new(code="A", name="Alpha"))
    frame = model.data(pd.DataFrame({"s": [1, 2], "p": ["Alpha", "Zed"]}))
    holder = rows(model, "SELECT table_name FROM duckdb_columns() WHERE column_name = 'home'")[0][0]
    with pytest.raises(ValueError, match=f"would leave '{holder}' holding rows"):
        model.define(Ship.home(Ship.lookup(id=frame.s), Port.lookup(name=frame.p)))
        model.select(Ship.id).to_df()  # a load read from a frame is applied at the next read
