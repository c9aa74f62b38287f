"""Operators on nodes, the two-operand node, truth testing and caller-sensitive equality."""

import operator

import pytest
from dsl_stand_ins import member, relationship, run_in_module

from korvo_duckdb import expression
from korvo_duckdb.expression import BaseExpression, Expression, FunctionCallExpression
from korvo_duckdb.types import Integer

TRUTH_TEST_MESSAGE = (
    "Korvo expressions don't support Python's `and`/`or`/`not` (Python calls __bool__ on "
    "the operand(s), which can't be overloaded) -- use `&` for and, `|` for or, and "
    "not_(...)/`~` for not: (a & b) not (a and b), (a | b) not (a or b), not_(a)/~a not "
    "(not a)."
)
NOT_IN_NONE_MESSAGE = (
    "not_in() received a list containing None -- SQL's NOT IN with a NULL in the list "
    "matches no rows at all (NULL comparisons are UNKNOWN, not False), which is almost "
    "never what 'exclude these values' means. Drop None from the list first, e.g. "
    "not_in([v for v in values if v is not None])."
)


@pytest.fixture
def a():
    return FunctionCallExpression("a", [])


# (how the operator is written, expected left, op, expected right); "a" is the node.
OPERATOR_CASES = [
    ("a > 5", "a", ">", 5),
    ("a < 5", "a", "<", 5),
    ("a >= 5", "a", ">=", 5),
    ("a <= 5", "a", "<=", 5),
    ("a == 5", "a", "=", 5),
    ("a != 5", "a", "!=", 5),
    ("a == None", "a", "=", None),
    ("a + 5", "a", "+", 5),
    ("a - 5", "a", "-", 5),
    ("a * 5", "a", "*", 5),
    ("a / 5", "a", "/", 5),
    ("a & 5", "a", "&", 5),
    ("a | 5", "a", "|", 5),
    # Reflected arithmetic keeps the written order.
    ("5 + a", 5, "+", "a"),
    ("5 - a", 5, "-", "a"),
    ("2 * a", 2, "*", "a"),
    ("5 / a", 5, "/", "a"),
    # A plain value left of a comparison reaches the node's mirrored hook.
    ("5 < a", "a", ">", 5),
    ("5 >= a", "a", "<=", 5),
    ("5 == a", "a", "=", 5),
    ("None == a", "a", "=", None),
    ("5 != a", "a", "!=", 5),
]


@pytest.mark.parametrize(("written", "left", "op", "right"), OPERATOR_CASES)
def test_operator_builds_expression(a, written, left, op, right):
    node = eval(written, {"a": a})
    assert type(node) is Expression
    assert node.op == op
    assert node.left is (a if left == "a" else left)
    assert node.right is (a if right == "a" else right)


@pytest.mark.parametrize("written", ["5 & a", "5 | a", "-a", "a % 2", "a // 2", "a ** 2", "2 % a"])
def test_operators_without_hooks_are_refused_by_python(a, written):
    with pytest.raises(TypeError, match="unsupported operand|bad operand"):
        eval(written, {"a": a})


def test_operators_between_two_nodes_build_nodes(a):
    b = FunctionCallExpression("b", [])
    for build in (operator.eq, operator.ne, operator.and_, operator.or_, operator.lt):
        node = build(a, b)
        assert node.left is a and node.right is b


def test_a_node_compared_with_itself_gives_truth_values(a):
    assert (a == a) is True
    assert (a != a) is False


@pytest.mark.parametrize(
    "use",
    [bool, lambda a: not a, lambda a: a and 1, lambda a: a or 1, lambda a: 1 if a else 0],
)
def test_truth_testing_a_node_is_refused(a, use):
    with pytest.raises(TypeError) as raised:
        use(a)
    assert str(raised.value) == TRUTH_TEST_MESSAGE


def test_chained_comparison_is_refused_by_the_truth_test(a):
    with pytest.raises(TypeError, match="don't support Python's `and`"):
        1 < a < 5  # noqa: B015


@pytest.mark.parametrize("collection", [[], (1, 2), {1, 2}, frozenset({1}), [1, None]])
def test_isin_accepts_the_four_collection_kinds(a, collection):
    node = a.isin(collection)
    assert node.left is a and node.op == "in" and node.right is collection


@pytest.mark.parametrize(
    ("method", "collection", "type_name"),
    [
        ("isin", range(3), "range"),
        ("isin", "ab", "str"),
        ("isin", {"a": 1}, "dict"),
        ("not_in", range(3), "range"),
        ("not_in", "ab", "str"),
    ],
)
def test_membership_refuses_other_operand_kinds(a, method, collection, type_name):
    with pytest.raises(TypeError) as raised:
        getattr(a, method)(collection)
    assert str(raised.value) == f"{method}() requires a list/tuple/set/frozenset, got {type_name}"


@pytest.mark.parametrize("collection", [[1, None], (None,), {None}])
def test_not_in_refuses_none(a, collection):
    with pytest.raises(ValueError) as raised:
        a.not_in(collection)
    assert str(raised.value) == NOT_IN_NONE_MESSAGE


def test_not_in_over_nodes_looks_for_none_by_identity(a):
    # `None in [node]` would call the node's `==` and then fail its truth test.
    b = FunctionCallExpression("b", [])
    assert a.not_in([b, 1]).op == "not in"


def test_isin_keeps_the_callers_list(a):
    values = [1]
    node = a.isin(values)
    values.append(2)
    assert node.right == [1, 2]


def test_nested_nodes_display_fully_parenthesised(a):
    assert repr((a + 1) > 5) == "((a() + 1) > 5)"
    assert str(a == None) == "(a() = None)"  # noqa: E711
    assert f"{a.isin(['x', 'y'])}" == "(a() in ['x', 'y'])"


def test_comparison_displays_a_primitive_reference_by_its_placeholder():
    assert repr(Integer.ref("x") > 5) == "({Primitive:Integer:x} > 5)"


def test_nodes_serve_as_keys_by_identity(a):
    look_alike = FunctionCallExpression("a", [])
    assert hash(a) == id(a)
    keyed = {a: 1, look_alike: 2}
    assert (keyed[a], keyed[look_alike], len({a, look_alike})) == (1, 2, 2)


# -- the equality rule: plain answers for the library, filters for users --------


@pytest.fixture(params=["property", "relationship"])
def declared_member(request):
    return member() if request.param == "property" else relationship()


def test_user_code_comparing_with_a_member_gets_a_filter(a, declared_member):
    equal = a == declared_member
    unequal = a != declared_member
    assert (type(equal), equal.op, equal.right is declared_member) == (Expression, "=", True)
    assert (type(unequal), unequal.op) == (Expression, "!=")


@pytest.mark.parametrize(
    "module", ["korvo_duckdb.compiler.ast_clone", "korvo_duckdb", "korvo_duckdbx"]
)
def test_library_code_comparing_with_a_member_gets_identity(a, declared_member, module):
    assert run_in_module(module, "a == m", a=a, m=declared_member) is False
    assert run_in_module(module, "a != m", a=a, m=declared_member) is True
    # Container searches have no frame: the code that searched decides.
    assert run_in_module(module, "m in [a]", a=a, m=declared_member) is False


def test_user_code_searching_a_container_meets_the_truth_test(a, declared_member):
    with pytest.raises(TypeError, match="don't support Python's"):
        declared_member in [a]  # noqa: B015


def test_library_code_comparing_two_nodes_still_builds_a_node(a):
    b = FunctionCallExpression("b", [])
    node = run_in_module("korvo_duckdb.compiler.ast_clone", "a == b", a=a, b=b)
    assert type(node) is Expression


def test_ordinary_comparisons_never_inspect_the_stack(a, monkeypatch):
    def forbidden():
        raise AssertionError("the stack was inspected")

    monkeypatch.setattr(expression, "caller_is_internal_ast_code", forbidden)
    for other in (5, "x", None, FunctionCallExpression("b", []), Integer):
        assert isinstance(a == other, Expression)
        assert isinstance(a != other, Expression)


def test_caller_test_answers_false_when_the_stack_is_too_shallow(monkeypatch):
    def shallow(depth):
        raise ValueError("call stack is not deep enough")

    monkeypatch.setattr(expression.sys, "_getframe", shallow)
    assert expression.caller_is_internal_ast_code() is False


def test_base_expression_has_no_state():
    assert BaseExpression().__dict__ == {}
