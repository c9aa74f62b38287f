"""Variables, aliases, key columns, definition binding and output column names."""

from __future__ import annotations

from types import SimpleNamespace

import pytest
from compiler_fixtures import build_world, carrier
from dsl_stand_ins import member

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.utils import (
    AliasWrapper,
    bind_definition,
    extract_variables,
    get_alias,
    get_canonical_str,
    get_pk_column,
    get_projection_columns,
    get_table_name_with_alias,
    is_constant_val,
)
from korvo_duckdb.concept import Concept
from korvo_duckdb.expression import (
    AliasedExpression,
    ExistsExpression,
    Expression,
    FunctionCallExpression,
    PropertyReference,
    PropertyReferenceCall,
)
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.query import Query, QueryColumnReference
from korvo_duckdb.std.aggregates import LagLeadExpression, SortKey, WindowAggExpression
from korvo_duckdb.types import Integer, String
from korvo_duckdb.union_query import UnionQuery
from korvo_duckdb.wrapper import DataColumnReference, DataFrameWrapper


class Ordered:
    """The insertion-ordered collector the query serialiser uses, reduced to a list."""

    def __init__(self) -> None:
        self.items: list = []

    def add(self, item) -> None:
        self.items.append(item)


def variables_of(expr) -> list:
    found = Ordered()
    extract_variables(expr, found)
    return found.items


@pytest.fixture
def w():
    return build_world()


# -- extract_variables ---------------------------------------------------------------


def test_walk_order_is_the_from_order(w):
    p, q, c = w.Person.ref("p"), w.Person.ref("q"), w.Company.ref("c")
    agg = AggregateExpression("SUM", p.age).per(q.name).where(c.name == "x")
    assert variables_of(agg) == [p, q, c]
    # a variable used twice is entered once
    assert variables_of((p.age > 1) & (p.name == "a")) == [p]
    exists = ExistsExpression(AggregateExpression("COUNT", q), False)
    assert variables_of(exists) == [q]


def test_a_navigation_source_comes_before_what_it_reaches(w):
    p = w.Person.ref("p")
    company_name = p.employer.name
    assert variables_of(company_name)[0] is p
    reached = variables_of(company_name)[1]
    assert reached.concept is w.Company


def test_lists_and_tuples_are_entered_only_where_the_walk_says(w):
    p, q = w.Person.ref("p"), w.Person.ref("q")
    assert variables_of(FunctionCallExpression("join", [[p.name, q.name], ", "])) == [p, q]
    assert variables_of(FunctionCallExpression("f", [(p.name, q.name)])) == []
    call = PropertyReferenceCall(w.Person.employer, (p, q))
    assert variables_of(call) == [w.Person, p, q]
    assert variables_of(PropertyReferenceCall(PropertyReference(p, "x", None), [q])) == [p]
    assert variables_of([p, q]) == [] and variables_of(None) == [] and variables_of(7) == []


def test_windows_walk_argument_sort_keys_and_partition(w):
    p, q, r = w.Person.ref("p"), w.Person.ref("q"), w.Person.ref("r")
    lag = LagLeadExpression("lag", p.age, (SortKey(q.age, "DESC"),), default=r.age).per(r)
    assert variables_of(lag) == [p, q, r]
    assert variables_of(WindowAggExpression("sum", p.age).per(q)) == [p, q]


def test_columns_of_data_and_unions_and_the_walks_silent_kinds(w):
    frame = DataFrameWrapper(SimpleNamespace(columns=["a"]), "sales")
    assert variables_of(DataColumnReference(frame, "a") + DataColumnReference(frame, "b")) == [
        frame,
        frame,
    ]
    member_query = Query(w.model)
    union = UnionQuery([member_query])
    assert variables_of(union[0]) == [union]
    registered = Concept(w.model, union.alias)
    assert variables_of(union[1]) == [registered]
    silent = [member_query, QueryColumnReference(member_query, 0), Parameter("n"), Integer.ref("x")]
    assert all(variables_of(item) == [] for item in silent)


def test_a_computed_property_yields_its_bound_definitions_variables(w):
    w.Person.label = member(target_type=String)
    w.Person.label.prop_obj.definition = w.Person.name + " " + w.Company.name
    p = w.Person.ref("p")
    assert variables_of(p.label) == [p, w.Company]


def test_a_computed_property_that_reads_itself_is_refused(w):
    w.Person.score = member(target_type=Integer)
    w.Person.bonus = member(target_type=Integer)
    w.Person.score.prop_obj.definition = w.Person.bonus + 1
    w.Person.bonus.prop_obj.definition = w.Person.score * 2
    with pytest.raises(
        ValueError,
        match=r"drev: the computed property 'score' is defined in terms of itself \(score -> bonus -> score\)",
    ):
        variables_of(w.Person.ref("p").score)


# -- aliases, key columns, canonical text --------------------------------------------


def test_aliases(w):
    p = w.Person.ref("p")
    frame = DataFrameWrapper(SimpleNamespace(columns=["name"]), "sales")
    wrapper = AliasWrapper("rel_knows", "k")
    cases = [(p, "p"), (w.Company, "companies"), (Integer.ref("x"), "x"), (frame, "sales"),
             (wrapper, "rel_knows"), (200, "200"), (None, "None")]  # fmt: skip
    assert [get_alias(var) for var in (case[0] for case in cases)] == [c[1] for c in cases]
    assert get_table_name_with_alias(w.Company.ref("of_var")) == "companies AS of_var"
    assert get_table_name_with_alias(w.Company) == "companies"
    assert get_table_name_with_alias(wrapper) == str(wrapper) == "rel_knows AS k"


def test_alias_wrappers_compare_and_hash_by_their_pair():
    a = AliasWrapper("t", "a")
    assert a == AliasWrapper("t", "a") and hash(a) == hash(AliasWrapper("t", "a"))
    assert a != AliasWrapper("t", "b") and a != "t AS a"


@pytest.mark.parametrize(
    ("identify_by", "columns", "expected"),
    [
        (None, {}, "id"),
        ({"email": String}, {}, "email"),
        ({"email": String}, {"email": "email_address"}, "email_address"),
        ({"first": String, "last": String}, {}, "id"),
        ({"tenant": String, "id": Integer}, {}, "tenant"),
    ],
)
def test_key_columns(w, identify_by, columns, expected):
    concept = Concept(w.model, "Keyed", identify_by=identify_by)
    for name, column in columns.items():
        concept.properties[name].column_name = column
    assert get_pk_column(concept) == get_pk_column(concept.ref("k")) == expected


def test_key_column_of_a_property_reference(w):
    Concept(w.model, "Firm", identify_by={"code": String})
    w.Person.firm = member(is_concept_to_concept=True, target_concept_name="Firm")
    assert get_pk_column(w.Person.ref("p").firm) == "code"
    assert get_pk_column(w.Person.ref("p").age) == get_pk_column(w.Person.age) == "id"


def test_canonical_text(w):
    p, q = w.Person.ref("p"), w.Person.ref("q")
    assert get_canonical_str(Expression(p.name, "=", "Ann")) == "(p.name = 'Ann')"
    assert get_canonical_str(Expression(q.name, "=", "Ann")) == "(q.name = 'Ann')"
    assert get_canonical_str(w.Company) == "companies"
    assert [is_constant_val(v) for v in (0, 1.5, "", True, None, [], p.name)] == [
        True, True, True, True, False, False, False,
    ]  # fmt: skip


# -- bind_definition ---------------------------------------------------------------------


def test_binding_moves_the_definitions_own_references_onto_the_reader(w):
    space = " "
    definition = w.Person.name + space + w.Person.age
    p = w.Person.ref("p")
    bound = bind_definition(definition, p)
    assert bound.left.right is space
    for ref in (bound.left.left, bound.right):
        assert ref.concept_ref is p
    onto_concept = bind_definition(definition, w.Person)
    assert onto_concept.right.concept_ref is w.Person and onto_concept.right is not definition.right


def test_binding_leaves_other_concepts_and_other_nodes_alone(w):
    navigated = w.Person.employer.name
    bound = bind_definition(navigated, w.Person.ref("p"))
    assert bound is navigated
    parent_ref = w.Company.name
    assert bind_definition(parent_ref, w.Person.ref("p")) is parent_ref
    call = FunctionCallExpression("upper", [w.Person.name])
    assert bind_definition(call, w.Person.ref("p")) is call
    assert bind_definition(5, w.Person) == 5


# -- projection column names -------------------------------------------------------


def _query(w, *projections):
    query = Query(w.model)
    query.projections = list(projections)
    return query


def test_projection_column_names(w):
    p, c = w.Person.ref("p"), w.Company.ref("c")
    assert get_projection_columns(_query(w)) == []
    assert get_projection_columns(_query(w, p.name, c.name)) == ["p_name", "c_name"]
    assert get_projection_columns(_query(w, p.name, AliasedExpression(c.name, "cname"))) == [
        "name",
        "cname",
    ]
    assert get_projection_columns(_query(w, p.name, AliasedExpression(c.name, "name"))) == [
        "p_name",
        "name",
    ]
    assert get_projection_columns(_query(w, p.name, p.name)) == ["p_name", "p_name"]
    assert get_projection_columns(_query(w, p)) == ["name", "age", "active"]
    count = AggregateExpression("COUNT", p)
    assert get_projection_columns(_query(w, p.age, count, count)) == ["age", "val", "val"]
    assert get_projection_columns(_query(w, w.Person.age, p.age)) == ["person_age", "p_age"]


# -- aggregate and window shape ---------------------------------------------------------


def test_aggregate_and_window_shape(w):
    from korvo_duckdb.compiler.utils import is_aggregate_or_window_shaped
    from korvo_duckdb.std.aggregates import RankExpression, TopExpression

    count = AggregateExpression("COUNT", w.Person)
    shaped = [count, AggregateExpression("SUM", w.Person.age), RankExpression([], "rank"),
              TopExpression(3, []), WindowAggExpression("sum", 1),
              LagLeadExpression("lag", 1, []), carrier(count), carrier(carrier(count))]  # fmt: skip
    plain = [w.Person.age, 1, FunctionCallExpression("f", [count]), count + 1, None,
             carrier(0), carrier(w.Person.age), carrier(None)]  # fmt: skip
    assert [is_aggregate_or_window_shaped(n) for n in shaped] == [True] * len(shaped)
    assert [is_aggregate_or_window_shaped(n) for n in plain] == [False] * len(plain)
