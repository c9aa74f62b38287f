"""Differential test of facts stated again: random programs state people's ages,
cities and a flag again and again, through literal `new(...)` facts (a few, or more
than a VALUES statement takes), frames of attributes, the unconditional define of a
query over a frame and property facts; and random organisations (their staff rows
written by the user's own SQL, by `define` or by `define_facts`, and the managers asked
before or after a question reading none) derive managers by a rule that may give an
employee two. Each program's store is checked against a plain
Python model of the same facts after every step:

- a value stated for an unset attribute is stored, one equal to the stored one changes
  nothing, and one that differs (from the stored one, or from another of the same load)
  refuses the whole load, which writes nothing;
- a flag stated true is set, and never conflicts;
- the rule's answer is every employee's one manager, and a program in which some
  employee gets two is refused naming `Employee.manager`, that employee and both, while
  the model's other rule keeps answering, and every staff row written is kept.
A failure names the seed and the step.
"""

from __future__ import annotations

import random

import pandas as pd
import pytest

from korvo_duckdb import Model
from korvo_duckdb.types import Integer, String

CITIES = ["Oslo", "Rome", "Bern"]
ROADS = ["few literals", "many literals", "frame", "query define", "property fact"]


class People:
    """The model and the Python record of what its facts say."""

    def __init__(self) -> None:
        m = self.model = Model()
        p = self.person = m.Concept("P", identify_by={"id": Integer})
        p.age = m.Property(f"{p} has {Integer:age}")
        p.city = m.Property(f"{p} lives in {String:city}")
        p.hot = m.Relationship(f"{p} is hot")
        self.known: dict[int, dict] = {}

    def state(self, road: str, facts: list[dict]) -> None:
        """Each fact: {"id": ..., and some of "age", "city", "hot"}."""
        m, p = self.model, self.person
        if road == "few literals":
            m.define(*[p.new(**self._literal(f)) for f in facts])
        elif road == "many literals":
            padding = [p.new(id=10_000 + i) for i in range(70)]
            m.define(*[p.new(**self._literal(f)) for f in facts], *padding)
        elif road in ("frame", "query define"):
            # one frame for the whole load: a missing value states nothing
            columns = {
                "id": pd.array([f["id"] for f in facts], dtype="Int64"),
                "age": pd.array([f.get("age") for f in facts], dtype="Int64"),
                "city": pd.Series([f.get("city") for f in facts], dtype=object),
                "hot": pd.array([bool(f.get("hot")) for f in facts], dtype="boolean"),
            }
            frame = m.data(pd.DataFrame(columns))
            creation = p.new(id=frame.id, age=frame.age, city=frame.city, hot=frame.hot)
            (m.where().define if road == "query define" else m.define)(creation)
        else:
            calls = []
            for fact in facts:
                entity = p.lookup(id=fact["id"])
                for name in ("age", "city"):
                    if name in fact:
                        calls.append(getattr(p, name)(entity, fact[name]))
            m.define(*calls)

    @staticmethod
    def _literal(fact: dict) -> dict:
        return {k: (() if k == "hot" else v) for k, v in fact.items()}

    def expected(self, road: str, facts: list[dict]) -> dict | None:
        """The record after the facts, or None when the load is refused."""
        after = {key: dict(values) for key, values in self.known.items()}
        stated: dict[tuple, object] = {}
        for fact in facts:
            row = after.setdefault(fact["id"], {})
            for name in ("age", "city"):
                if name not in fact:
                    continue
                value = fact[name]
                earlier = stated.setdefault((fact["id"], name), value)
                if earlier != value and road != "property fact":
                    return None
                if road == "property fact":
                    row[name] = value  # a property fact sets its value
                elif row.get(name, value) != value:
                    return None
                row[name] = value
            if fact.get("hot"):
                row["hot"] = True
        if road == "many literals":
            for i in range(70):
                after.setdefault(10_000 + i, {})
        return after

    def stored(self) -> dict:
        rows = self.model.con.execute("SELECT id, age, city, hot FROM p").fetchall()
        return {
            key: {
                name: value
                for name, value in (("age", age), ("city", city), ("hot", hot or None))
                if value is not None
            }
            for key, age, city, hot in rows
        }


def _random_facts(rng: random.Random, road: str, known: dict) -> list[dict]:
    facts = []
    ids = [rng.randint(1, 5) for _ in range(rng.randint(1, 4))]
    if road == "property fact":
        # property facts set the values of stored entities, each once
        ids = sorted({key for key in ids if key in known}) or sorted(known)[:1]
    for key in ids:
        fact: dict = {"id": key}
        if rng.random() < 0.6:
            fact["age"] = rng.choice((20, 30))
        if rng.random() < 0.5:
            fact["city"] = rng.choice(CITIES)
        if rng.random() < 0.3 and road != "property fact":
            fact["hot"] = True
        facts.append(fact)
    return facts


@pytest.mark.parametrize("seed", range(10))
def test_facts_stated_again_store_what_a_plain_record_of_them_says(seed):
    rng = random.Random(seed)
    world = People()
    try:
        for step in range(14):
            road = rng.choice(ROADS)
            if road == "property fact" and not world.known:
                road = "few literals"
            facts = _random_facts(rng, road, world.known)
            want = world.expected(road, facts)
            if want is None:
                before = world.stored()
                with pytest.raises(ValueError):
                    world.state(road, facts)
                assert world.stored() == before, (seed, step, road, facts)
                continue
            world.state(road, facts)
            world.known = want
            assert world.stored() == want, (seed, step, road, facts)
    finally:
        world.model.con.close()


def _org(model, rng: random.Random):
    e = model.Concept("Employee", identify_by={"id": Integer})
    d = model.Concept("Dept", identify_by={"code": String})
    d.head = model.Property(f"{d} is headed by {e:head}")
    e.works_in = model.Relationship(f"{e} works in {d:dept}")
    e.manager = model.Property(f"{e} is managed by {e:manager}")
    e.senior = model.Relationship(f"{e} is senior")
    employees = list(range(1, 7))
    heads = {code: rng.choice(employees) for code in "RSTU"}
    model.define(*[e.new(id=i) for i in employees])
    model.define(*[d.new(code=code, head=e.lookup(id=head)) for code, head in heads.items()])
    x, dept, h = e.ref(), d.ref(), e.ref()
    model.where(e.works_in(x, dept), dept.head(h)).define(x.manager(h))
    model.where(x.id > 4).define(e.senior(x))
    return e, d, heads


@pytest.mark.parametrize("written", ["user's row", "define", "define_facts"])
@pytest.mark.parametrize("seed", range(10))
def test_a_rule_deriving_one_property_answers_or_refuses_as_the_data_says(model, seed, written):
    rng = random.Random(seed)
    e, d, heads = _org(model, rng)
    works: set[tuple[int, str]] = set()
    for step in range(6):
        employee, code = rng.randint(1, 6), rng.choice("RSTU")
        # The fact that may give an employee a second manager: the user's own row,
        # or the model's fact, applied by the settle of the next question. Applied
        # there, it must neither fail a question that does not read the managers
        # nor be lost with the rule's refusal.
        if written == "user's row":
            model.con.execute(
                "INSERT OR IGNORE INTO rel_employee_works_in_dept VALUES (?, ?)", [employee, code]
            )
        else:
            fact = e.works_in(e.lookup(id=employee), d.lookup(code=code))
            (model.define if written == "define" else model.define_facts)(fact)
        works.add((employee, code))
        managers: dict[int, set] = {}
        for who, where_ in works:
            managers.setdefault(who, set()).add(heads[where_])
        s = e.ref()
        seniors_first = rng.random() < 0.5  # the question that reads no manager first, or last
        if seniors_first:
            seniors = model.where(e.senior(s)).select(s.id).to_df()["id"].tolist()
            assert sorted(seniors) == [5, 6], (seed, step, written)
        x, y = e.ref(), e.ref()
        question = model.where(x.manager(y)).select(x.id, y.id.alias("m"))
        twice = {who: found for who, found in managers.items() if len(found) > 1}
        if twice:
            with pytest.raises(ValueError) as refused:
                question.to_df()
            text = str(refused.value)
            assert "Employee.manager" in text, (seed, step)
            assert any(
                f"Employee keyed {who}: {min(found)} and {max(found)}" in text
                for who, found in twice.items()
            ), (seed, step, text)
        else:
            got = sorted(map(tuple, question.to_df().values.tolist()))
            want = sorted((who, next(iter(found))) for who, found in managers.items())
            assert got == want, (seed, step)
        if not seniors_first:
            seniors = model.where(e.senior(s)).select(s.id).to_df()["id"].tolist()
            assert sorted(seniors) == [5, 6], (seed, step, written)
        stored = model.con.execute("SELECT * FROM rel_employee_works_in_dept").fetchall()
        assert set(stored) == works, (seed, step, written)
