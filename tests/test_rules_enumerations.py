"""Enumerations: a class statement on ``model.Enum`` declares a concept, its rows and member references."""

import pytest
from db_helpers import rows

from korvo_duckdb.concept_helpers import ConceptReference


def test_members_become_rows_and_stable_references(model):
    class Color(model.Enum):
        RED = 1
        GREEN = 2
        _hidden = 3
        ratio = 0.5
        FLAG = True

    # FLAG = True writes key 1 again: the first member keeps the row.
    assert rows(model, "SELECT id, name FROM color ORDER BY id") == [(1, "RED"), (2, "GREEN")]
    red = Color.RED
    assert isinstance(red, ConceptReference) and red.lookup_fields == {"id": 1}
    assert Color.RED is red and list(Color) == [Color.RED, Color.GREEN, Color.FLAG]
    assert (Color._hidden, Color.ratio) == (3, 0.5)
    assert str(Color) == repr(Color) == "Color"
    assert f"{Color:shade}" == "{Concept:Color:shade}"
    assert Color.name.name == "name"  # the concept's property, reached through the class


def test_lookup_by_member_name_else_by_name(model):
    class Size(model.Enum):
        S = 1

    assert Size.lookup("S").lookup_fields == {"id": 1}
    assert Size.lookup("XL").lookup_fields == {"name": "XL"}
    assert Size.lookup(3).lookup_fields == {"name": 3}
    assert Size.lookup("S") is not Size.lookup("S")


def test_duplicate_values_keep_the_first_name(model):
    class Level(model.Enum):
        LOW = 1
        MINIMAL = 1

    assert rows(model, "SELECT id, name FROM level") == [(1, "LOW")]
    assert Level.MINIMAL.lookup_fields == {"id": 1}


def test_a_derived_enumeration_repeats_members_and_the_base_wins_a_clash(model):
    class Base(model.Enum):
        A = 1
        B = 2

    class Wider(Base):
        B = 5
        C = 3

    assert list(Wider._members.items()) == [("B", 2), ("C", 3), ("A", 1)]
    assert rows(model, "SELECT id, name FROM wider ORDER BY id") == [(1, "A"), (2, "B"), (3, "C")]
    assert rows(model, "SELECT count(*) FROM base") == [(2,)]


def test_redeclaring_adds_only_missing_rows(model):
    class Mood(model.Enum):
        HAPPY = 1

    model.con.execute("UPDATE mood SET name = 'GLAD' WHERE id = 1").fetchall()

    class Mood(model.Enum):  # noqa: F811 - the second statement is the case
        HAPPY = 1
        SAD = 2

    assert rows(model, "SELECT id, name FROM mood ORDER BY id") == [(1, "GLAD"), (2, "SAD")]


def test_an_empty_enumeration_has_its_table_and_no_rows(model):
    class Nothing(model.Enum):
        pass

    assert list(Nothing) == [] and rows(model, "SELECT count(*) FROM nothing") == [(0,)]


def test_the_bases_and_misuse_fail_clearly(model):
    with pytest.raises(AttributeError, match="Enum BoundEnum has no attribute RED"):
        model.Enum.RED  # noqa: B018
    with pytest.raises(AttributeError):
        str(model.Enum)
    with pytest.raises(AttributeError):
        model.Enum.lookup("X")
    with pytest.raises(TypeError):

        class Keyworded(model.Enum, flavour=1):
            A = 1

    with pytest.raises(Exception, match="(?i)conver"):

        class Bad(model.Enum):
            A = 1
            B = "not a number"

    assert rows(model, "SELECT id FROM bad") == [(1,)]
