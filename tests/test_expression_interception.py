"""Properties whose names collide with a reference's own operations.

User code reading such a name on a step gets the declared property; code of the
compiler, or anything running beneath it, gets the operation.
"""

import types
from types import SimpleNamespace

import pytest
from dsl_stand_ins import make_model, member, relationship, run_in_module

from korvo_duckdb import expression
from korvo_duckdb.concept import Concept
from korvo_duckdb.expression import PropertyReference
from korvo_duckdb.rpq import Seq
from korvo_duckdb.types import String

SHADOWABLE = sorted(PropertyReference._POTENTIALLY_SHADOWED_METHODS)


@pytest.fixture
def w():
    """Orders point at customers, who declare properties named like operations."""
    model = make_model()
    order = Concept(model, "Order")
    customer = Concept(model, "Customer")
    Concept(model, "Supplier")  # declares nothing named like an operation
    order.customer = relationship(is_concept_to_concept=True, target_concept_name="Customer")
    order.supplier = relationship(is_concept_to_concept=True, target_concept_name="Supplier")
    order.note = member(target_type=String)
    for name in [*SHADOWABLE, "name"]:
        setattr(customer, name, member(target_type=String))
    return SimpleNamespace(model=model, Order=order, Customer=customer)


@pytest.mark.parametrize("name", SHADOWABLE)
def test_user_code_reads_the_declared_property(w, name):
    shadowing = getattr(w.Order.customer, name)
    assert type(shadowing) is PropertyReference
    assert shadowing._name == name and shadowing.concept_ref.concept is w.Customer


@pytest.mark.parametrize("name", SHADOWABLE)
def test_compiler_code_reads_the_operation(w, name):
    operation = run_in_module(
        "korvo_duckdb.compiler.ast_serializer_query", f"r.{name}", r=w.Order.customer
    )
    assert type(operation) is types.MethodType and operation.__name__ == name
    assert w.model.ref_counter == 0


@pytest.mark.parametrize(
    ("module", "compiler_side"),
    [
        ("korvo_duckdb.compiler", True),
        ("korvo_duckdb.query", True),
        ("korvo_duckdb.graph_rewrite_helpers", True),
        ("korvo_duckdb.reasoners.path_rewrite", True),
        ("korvo_duckdb.rules", False),
        ("korvo_duckdb.query_postprocess", False),
        ("korvo_duckdb", False),
        ("compiler.korvo_duckdb", False),
    ],
)
def test_only_compiler_modules_count_as_internal(w, module, compiler_side):
    answer = run_in_module(module, "r.ref", r=w.Order.customer)
    assert isinstance(answer, types.MethodType) is compiler_side


def test_code_beneath_a_compiler_frame_reads_the_operation(w):
    def user_helper():
        return w.Order.customer.ref

    answer = run_in_module("korvo_duckdb.compiler.utils", "helper()", helper=user_helper)
    assert type(answer) is types.MethodType


def test_name_reads_the_declared_property_or_the_stored_name(w):
    assert type(w.Order.customer.name) is PropertyReference
    assert run_in_module("korvo_duckdb.compiler", "r.name", r=w.Order.customer) == "customer"
    # Nothing called "name" beyond the step: the stored name, and no variable made.
    before = w.model.ref_counter
    assert w.Order.supplier.name == "supplier"
    assert w.model.ref_counter == before


def test_steps_that_do_not_join_two_concepts_are_never_intercepted(w):
    unbound = PropertyReference(w.Order, "customer", None)
    assert type(unbound.ref) is types.MethodType and unbound.name == "customer"
    assert type(w.Order.note.label) is types.MethodType
    assert w.Order.supplier.isin([1]).op == "in"  # Supplier declares no isin


def test_display_and_shift_never_start_a_traversal(w):
    reference = w.Order.customer
    assert repr(reference) == "{Concept:Order}.customer"
    sequence = reference >> reference
    assert type(sequence) is Seq
    assert [atom.relationship for atom in sequence.patterns] == [reference, reference]
    assert w.model.ref_counter == 0


def test_ordinary_reads_never_walk_the_stack(w, monkeypatch):
    def forbidden():
        raise AssertionError("the stack was walked")

    monkeypatch.setattr(expression, "_compiler_code_on_stack", forbidden)
    reference = w.Order.supplier
    assert reference.concept_ref is w.Order and reference._name == "supplier"
    assert reference.prop_obj is w.Order.properties["supplier"]
    assert type(reference.ref) is types.MethodType and reference.name == "supplier"
    assert w.Order.note.name == "note"
