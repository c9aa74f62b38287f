"""Property references: fields, display, path-pattern builders and chained traversal."""

import copy
from types import SimpleNamespace

import pytest
from dsl_stand_ins import make_model, member, relationship

from korvo_duckdb.concept import Concept, ConceptReference
from korvo_duckdb.expression import (
    PropertyReference,
    PropertyReferenceCall,
    _get_model,
    declares_direct_supertype,
)
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.path import RepeatPattern
from korvo_duckdb.rpq import Label, Repeat, Seq
from korvo_duckdb.types import String


@pytest.fixture
def w():
    """Tickets with comments by people; comments are entities, entities have a base."""
    model = make_model()
    base = Concept(model, "Base")
    entity = Concept(model, "Entity", extends=[base])
    ticket = Concept(model, "Ticket")
    comment = Concept(model, "Comment", extends=[entity])
    person = Concept(model, "Person")
    ticket.has_comment = relationship(
        is_concept_to_concept=True,
        target_concept_name="Comment",
        properties={},
        mapped_to=SimpleNamespace(table_name="ticket_comments"),
    )
    ticket.title = member(target_type=String)
    ticket.owner = member(is_concept_to_concept=True, target_concept_name="Person")
    comment.author = relationship(is_concept_to_concept=True, target_concept_name="Person")
    comment.body = member(target_type=String)
    entity.created = member(target_type="DateTime")
    base.origin = member(target_type=String)
    return SimpleNamespace(
        model=model, Base=base, Entity=entity, Ticket=ticket, Comment=comment, Person=person
    )


# -- fields and display --------------------------------------------------------


def test_declared_reference_is_shared_and_variable_references_are_new(w):
    assert w.Ticket.title is w.Ticket.title
    t = w.Ticket.ref("t")
    assert t.title is not t.title
    assert (t.title.concept_ref, t.title.name, t.title._name) == (t, "title", "title")
    assert t.title.prop_obj is w.Ticket.properties["title"]


def test_display_shows_the_endpoint_and_the_name(w):
    assert repr(w.Ticket.title) == "{Concept:Ticket}.title"
    assert str(w.Ticket.ref("t").title) == "t.title"
    assert f"{w.Ticket.title == 'x'}" == "({Concept:Ticket}.title = x)"


def test_semiring_reaches_the_property_object(w):
    w.Ticket.has_comment.semiring = "min_plus"
    assert w.Ticket.properties["has_comment"].semiring == "min_plus"
    loose = PropertyReference(w.Ticket, "loose", None)
    loose.semiring = "max_times"
    assert loose.semiring == "max_times"


def test_declares_direct_supertype_is_an_identity_scan(w):
    other = Concept(w.model, "Other")
    assert declares_direct_supertype(w.Comment, w.Entity) is True
    assert declares_direct_supertype(w.Comment, w.Base) is False  # grandparent
    assert declares_direct_supertype(w.Ticket, w.Entity) is False
    # A parent list holding other concepts never meets `==`.
    w.Comment.extends.append(other)
    assert declares_direct_supertype(w.Comment, other) is True
    assert declares_direct_supertype(SimpleNamespace(), w.Entity) is False


# -- path-pattern builders -------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "bounds"), [((3,), (3, 3)), ((2, None), (2, 2)), ((0, 4), (0, 4)), ((3, 1), (3, 1))]
)
def test_repeat_defaults_to_exactly_min_hops(w, args, bounds):
    pattern = w.Ticket.has_comment.repeat(*args)
    assert type(pattern) is RepeatPattern
    assert (pattern.min_hops, pattern.max_hops) == bounds
    assert pattern.relation is w.Ticket.has_comment
    assert pattern.pattern.relationship is w.Ticket.has_comment


@pytest.mark.parametrize("args", [(0,), (0, 0)])
def test_repeat_of_zero_hops_is_refused(w, args):
    with pytest.raises(ValueError, match=r"^\.repeat\(0\) means 'exactly 0 hops', which is"):
        w.Ticket.has_comment.repeat(*args)


@pytest.mark.parametrize("args", [(Parameter("n"),), (0, Parameter("n"))])
def test_repeat_bound_that_is_a_node_meets_the_truth_test(w, args):
    with pytest.raises(TypeError, match="don't support Python's"):
        w.Ticket.has_comment.repeat(*args)
    assert w.Ticket.has_comment.repeat(1, Parameter("n")).min_hops == 1


@pytest.mark.parametrize(
    ("builder", "bounds"), [("star", (0, None)), ("plus", (1, None)), ("opt", (0, 1))]
)
def test_star_plus_opt_repeat_a_label_atom(w, builder, bounds):
    pattern = getattr(w.Ticket.has_comment, builder)()
    assert type(pattern) is Repeat and (pattern.min_hops, pattern.max_hops) == bounds
    assert pattern.pattern.relationship is w.Ticket.has_comment
    assert pattern.pattern.label == "has_comment"


def test_shift_builds_a_sequence_with_the_references_own_label(w):
    sequence = w.Ticket.has_comment >> w.Comment.author
    assert type(sequence) is Seq
    assert [atom.label for atom in sequence.patterns] == ["has_comment", "author"]
    reflected = Label(w.Comment.author, "by") >> w.Ticket.has_comment
    assert [atom.label for atom in reflected.patterns] == ["by", "has_comment"]


@pytest.mark.parametrize(
    ("build", "method"),
    [
        (lambda r: r.star(), "star"),
        (lambda r: r.plus(), "plus"),
        (lambda r: r.opt(), "opt"),
        (lambda r: r.repeat(2), "repeat"),
        (lambda r: r.repeat(0), "repeat"),
        (lambda r: r.label(), "label"),
        (lambda r: r >> r, "label"),
    ],
)
def test_union_typed_relationships_refuse_path_builders(w, build, method):
    w.Ticket.union_rel = relationship(name="union_rel", _is_union_typed=True)
    with pytest.raises(NotImplementedError) as raised:
        build(w.Ticket.union_rel)
    assert str(raised.value) == (
        f"'union_rel'.{method}() -- RPQ traversal through a concept_union(...)-typed "
        "relationship is not supported yet"
    )


def test_concept_valued_property_is_no_rpq_operand_but_labels(w):
    with pytest.raises(TypeError, match="^Cannot use PropertyReference as an RPQ pattern operand$"):
        w.Ticket.owner.star()
    assert w.Ticket.owner.repeat(1, 2).max_hops == 2
    assert w.Ticket.owner.label().label == "owner"


def test_label_with_a_backtick_is_refused(w):
    with pytest.raises(ValueError, match="^RPQ label 'a`b' cannot contain a backtick"):
        w.Ticket.has_comment.label("a`b")


# -- chained traversal -----------------------------------------------------------


def test_chain_continues_through_a_fresh_automatic_variable(w):
    author = w.Ticket.has_comment.author
    variable = author.concept_ref
    assert type(author) is PropertyReference and author.name == "author"
    assert type(variable) is ConceptReference and variable.concept is w.Comment
    assert (variable.alias, variable._auto_alias) == ("Comment_1", True)
    assert variable.relationship_path is w.Ticket.has_comment
    assert author.relationship_path is w.Ticket.has_comment
    assert w.Ticket.has_comment.author.concept_ref.alias == "Comment_2"


def test_chain_after_asserting_a_variable_reuses_it(w):
    c = w.Comment.ref("c")
    w.Ticket.has_comment(c)
    author = w.Ticket.has_comment.author
    assert author.concept_ref is c and c.relationship_path is w.Ticket.has_comment
    assert w.model.ref_counter == 0


@pytest.mark.parametrize("asserted", ["concept", "literal", "tuple"])
def test_chain_after_asserting_something_else_makes_a_variable(w, asserted):
    target = {"concept": w.Comment, "literal": 5, "tuple": (w.Comment, 2)}[asserted]
    w.Ticket.has_comment(*target) if asserted == "tuple" else w.Ticket.has_comment(target)
    variable = w.Ticket.has_comment.body.concept_ref
    assert (variable.concept, variable.alias) == (w.Comment, "Comment_1")


def test_parent_properties_are_found_and_grandparents_answered_by_the_variable(w):
    created = w.Ticket.has_comment.created
    assert created.prop_obj is w.Entity.properties["created"]
    assert created.relationship_path is w.Ticket.has_comment
    origin = w.Ticket.has_comment.origin
    assert origin.prop_obj is w.Base.properties["origin"]
    assert origin.concept_ref.alias == "Comment_2"
    assert "relationship_path" not in vars(origin)


def test_relationships_own_properties_come_first(w):
    own = member(target_type=String)
    w.Ticket.properties["has_comment"].properties["body"] = own
    assert w.Ticket.has_comment.body.prop_obj is own


@pytest.mark.parametrize(
    ("step", "endpoint_has_model"),
    [("title", True), ("ghost", True), ("has_comment", False)],
    ids=["primitive-valued", "unregistered target", "no model"],
)
def test_chain_that_cannot_continue_says_so_without_a_variable(w, step, endpoint_has_model):
    w.Ticket.ghost = relationship(is_concept_to_concept=True, target_concept_name="Ghost")
    reference = getattr(w.Ticket, step)
    if not endpoint_has_model:
        reference = PropertyReference(None, step, reference.prop_obj)
    with pytest.raises(AttributeError) as raised:
        reference.author  # noqa: B018
    assert str(raised.value) == f"PropertyReference '{step}' has no attribute 'author'"
    assert w.model.ref_counter == 0


def test_unknown_name_beyond_a_concept_step_fails_in_the_variable(w):
    with pytest.raises(AttributeError, match="Comment has no property 'nope'"):
        w.Ticket.has_comment.nope  # noqa: B018
    assert w.model.ref_counter == 1  # the variable was made before the lookup failed


def test_relationship_path_is_absent_until_set(w):
    with pytest.raises(AttributeError) as raised:
        w.Ticket.has_comment.relationship_path  # noqa: B018
    assert str(raised.value) == "PropertyReference has no attribute 'relationship_path'"
    assert getattr(w.Ticket.has_comment, "relationship_path", None) is None
    assert w.model.ref_counter == 0


def test_table_name_of_a_step(w):
    assert w.Ticket.has_comment.table_name == "ticket_comments"
    w.Ticket.unmapped = relationship(is_concept_to_concept=True, target_concept_name="Comment")
    assert w.Ticket.unmapped.table_name is None
    with pytest.raises(AttributeError, match="^ConceptReference 'Person_1' has no attribute"):
        w.Ticket.owner.table_name  # noqa: B018


def test_prediction_results_resolve_on_the_source_concept(w):
    probs = member(target_type="Float")
    w.Ticket.predictions = relationship(is_concept_to_concept=False)
    w.Ticket.predictions_probs = probs
    result = w.Ticket.predictions.probs
    assert (result.concept_ref, result.name, result.prop_obj) == (w.Ticket, "probs", probs)
    assert "relationship_path" not in vars(result)
    with pytest.raises(AttributeError, match="'predictions' has no attribute 'other'"):
        w.Ticket.predictions.other  # noqa: B018


def test_private_and_protocol_names_make_no_variable(w):
    step = w.Ticket.has_comment
    assert getattr(step, "_repr_html_", None) is None
    assert copy.deepcopy(w.Ticket.ref("t").has_comment).name == "has_comment"
    assert w.model.ref_counter == 0


def test_ref_names_the_steps_target(w):
    named = w.Ticket.has_comment.ref("c")
    automatic = w.Ticket.has_comment.ref(None)
    assert (named.concept, named.alias) == (w.Comment, "c")
    assert (automatic.alias, automatic._auto_alias) == ("Comment_1", True)
    assert named.relationship_path is automatic.relationship_path is w.Ticket.has_comment
    with pytest.raises(TypeError):
        w.Ticket.has_comment.ref()


@pytest.mark.parametrize(
    ("reference", "target_name"),
    [
        (lambda w: w.Ticket.title, "None"),
        (lambda w: PropertyReference(w.Ticket, "x", member(target_concept_name="Ghost")), "Ghost"),
        # No model behind the endpoint: the same refusal, not an obscure failure.
        (lambda w: PropertyReference(None, "x", member(target_concept_name="Comment")), "Comment"),
    ],
)
def test_ref_without_a_registered_target_is_refused(w, reference, target_name):
    with pytest.raises(ValueError) as raised:
        reference(w).ref("c")
    assert str(raised.value) == (
        f"Target concept '{target_name}' not found for property reference path"
    )


def test_ref_calls_a_target_property_named_ref(w):
    w.Comment.ref = member(target_type=String)
    # The operation itself: user code reading `.ref` here gets the property.
    node = PropertyReference.ref(w.Ticket.has_comment, "c")
    assert type(node) is PropertyReferenceCall and node.prop_ref.name == "ref"
    assert node.relationship_path is w.Ticket.has_comment


@pytest.mark.parametrize(
    ("step", "name", "declared"),
    [
        ("title", "body", False),
        ("ghost", "body", False),
        ("has_comment", "body", True),
        ("has_comment", "created", True),
        ("has_comment", "origin", False),
    ],
)
def test_traversal_target_declares_property(w, step, name, declared):
    w.Ticket.ghost = relationship(is_concept_to_concept=True, target_concept_name="Ghost")
    assert getattr(w.Ticket, step)._traversal_target_declares_property(name) is declared


def test_get_model_reads_concepts_variables_and_nothing_else(w):
    assert _get_model(w.Ticket) is w.model
    assert _get_model(w.Ticket.ref("t")) is w.model
    assert _get_model(SimpleNamespace(_model="explicit", model="other")) == "explicit"
    assert _get_model(object()) is None
