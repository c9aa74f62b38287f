"""A small model of stand-in objects shared by the compiler tests.

People work at companies and know each other; orders belong to customers. Built
without a database: concepts over a bare registry and members made without a
reading, so each test sees exactly the fields it sets.
"""

from __future__ import annotations

from types import SimpleNamespace

from dsl_stand_ins import make_model, member, relationship

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.concept import Concept
from korvo_duckdb.relationship import JoinTable
from korvo_duckdb.types import Boolean, Float, Integer, String


def build_world() -> SimpleNamespace:
    model = make_model()
    person = Concept(model, "Person")
    company = Concept(model, "Company", table_name="companies")
    order = Concept(model, "Order")
    customer = Concept(model, "Customer")
    person.name = member(target_type=String)
    person.age = member(target_type=Integer)
    person.active = member(target_type=Boolean)
    person.employer = member(is_concept_to_concept=True, target_concept_name="Company")
    company.name = member(target_type=String)
    order.amount = member(target_type=Float)
    order.customer = member(is_concept_to_concept=True, target_concept_name="Customer")
    knows = relationship(
        name="knows",
        is_concept_to_concept=True,
        source_concept_name="Person",
        target_concept_name="Person",
        mapped_to=None,
    )
    works_at = relationship(
        name="works_at",
        is_concept_to_concept=True,
        source_concept_name="Person",
        target_concept_name="Company",
        mapped_to=JoinTable("person_works_at", "person_id", "company_id"),
    )
    return SimpleNamespace(
        model=model,
        Person=person,
        Company=company,
        Order=order,
        Customer=customer,
        knows=knows,
        works_at=works_at,
        Float=Float,
    )


def build_world_with_refs() -> SimpleNamespace:
    """The world with the variables p and q of Person, o of Order and c of Customer."""
    world = build_world()
    world.p, world.q = world.Person.ref("p"), world.Person.ref("q")
    world.o, world.c = world.Order.ref("o"), world.Customer.ref("c")
    return world


def carrier(value: object, *conditions: object) -> AggregateExpression:
    """A case-chain arm: an aggregate with no function carrying a value and its conditions."""
    arm = AggregateExpression.__new__(AggregateExpression)
    arm.__dict__.update(func="", arg=value, _per=[], _filters=list(conditions))
    return arm
