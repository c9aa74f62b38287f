"""Logic constraints as soft-logic losses: array nodes, compilers, grounding, static values.

Array nodes are checked value by value against the Lukasiewicz formulas and
their subgradients against finite differences; grounding and static values
against SQL written by hand over the same tables of a real model.
"""

from __future__ import annotations

import warnings
from collections import Counter

import numpy as np
import pytest

from korvo_duckdb.expression import AliasedExpression, Expression, NegatedExpression
from korvo_duckdb.reasoners.predictive import predictive_logic as logic
from korvo_duckdb.reasoners.predictive.predictive_logic import (
    StaticValuesUnavailable,
    compile_logic_constraints,
    extract_properties_and_variables,
    load_static_property_values,
)
from korvo_duckdb.reasoners.predictive.predictive_logic_numpy import (
    _DTYPE,
    _Binary,
    _Const,
    _Node,
    _Not,
    _Ones,
    _Probs,
    compile_expr_numpy,
    logic_loss_and_grad,
)
from korvo_duckdb.types import Boolean, Date, Float, Integer, String

F32 = np.float32


def run(node, probs, cot=None):
    """Forward then backward once; returns (output, gradient into probs)."""
    probs = np.asarray(probs, dtype=_DTYPE)
    out = node.forward(probs)
    d = np.zeros_like(probs)
    node.backward(np.ones_like(out) if cot is None else np.asarray(cot, _DTYPE), probs, d)
    return out, d


def finite_difference(nodes, probs, eps=1e-3):
    probs = np.asarray(probs, dtype=np.float64)
    grad = np.zeros_like(probs)
    for i in range(len(probs)):
        up, down = probs.copy(), probs.copy()
        up[i] += eps
        down[i] -= eps
        grad[i] = (logic_loss_and_grad(nodes, up)[0] - logic_loss_and_grad(nodes, down)[0]) / (
            2 * eps
        )
    return grad


# -- array nodes -----------------------------------------------------------------

# (op, a, b, truth, gradient into a, gradient into b) for cotangent 1, on the
# bounds where the subgradient convention decides and just off them.
CONNECTIVES = [
    ("&", 0.25, 0.75, 0.0, 1.0, 1.0),  # a + b = 1: on the bound, gradient passes
    ("&", 0.25, 0.5, 0.0, 0.0, 0.0),
    ("&", 0.75, 0.75, 0.5, 1.0, 1.0),
    ("|", 0.25, 0.75, 1.0, 1.0, 1.0),
    ("|", 0.75, 0.5, 1.0, 0.0, 0.0),
    ("|", 0.25, 0.5, 0.75, 1.0, 1.0),
    ("implies", 0.5, 0.5, 1.0, -1.0, 1.0),
    ("implies", 0.25, 0.75, 1.0, 0.0, 0.0),
    ("implies", 0.75, 0.25, 0.5, -1.0, 1.0),
    ("=", 0.5, 0.5, 1.0, 0.0, 0.0),
    ("==", 0.5, 0.5, 1.0, 0.0, 0.0),
    ("!=", 0.5, 0.5, 0.0, 0.0, 0.0),
    ("==", 0.75, 0.25, 0.5, -1.0, 1.0),
    ("=", 0.25, 0.75, 0.5, 1.0, -1.0),
    ("!=", 0.75, 0.25, 0.5, 1.0, -1.0),
    (">=", 0.75, 0.25, 0.0, 0.0, 0.0),
    ("+", 0.75, 0.25, 0.0, 0.0, 0.0),
]


@pytest.mark.parametrize("op,a,b,truth,da,db", CONNECTIVES)
def test_binary_value_and_subgradient(op, a, b, truth, da, db):
    node = _Binary(op, _Probs([0]), _Probs([1]))
    out, d = run(node, [a, b])
    assert out.dtype == _DTYPE and out.tolist() == [truth]
    assert d.tolist() == [da, db]


@pytest.mark.parametrize("op", ["&", "|", "implies", "==", "!="])
def test_loss_gradient_matches_finite_differences(op):
    # Leaves overlap and repeat positions, so the scatter-add and the
    # chain through negation are both exercised; values stay off the kinks.
    rng = np.random.default_rng(7)
    probs = rng.uniform(0.05, 0.95, 6)
    left = _Not(_Probs([0, 1, 2, 2, 5]))
    right = _Probs([3, 4, 5, 0, 1])
    nodes = [_Binary(op, left, right), _Binary("&", _Probs(), _Const(rng.uniform(0.4, 0.9, 6)))]
    np.testing.assert_allclose(
        logic_loss_and_grad(nodes, probs)[1], finite_difference(nodes, probs), atol=2e-3
    )


def test_leaf_nodes():
    probs = np.array([0.2, 0.9, 0.5, 0.4], dtype=_DTYPE)
    out, d = run(_Probs([3, 3]), probs, cot=[0.5, 0.25])
    assert out.tolist() == [probs[3]] * 2 and d.tolist() == [0, 0, 0, 0.75]
    out, d = run(_Probs([]), probs, cot=[])
    assert out.size == 0 and not d.any()
    out, d = run(_Probs(), probs)
    assert out is probs and d.tolist() == [1, 1, 1, 1]
    assert run(_Const(None, [0, 2]), probs)[0].tolist() == [0, 0]
    out, d = run(_Const(2), probs)
    assert out.tolist() == [2] * 4 and not d.any()
    assert run(_Const(np.array([1, 2, 3, 4]), [3, 0]), probs)[0].tolist() == [4, 1]
    out, d = run(_Ones(), probs)
    assert out.tolist() == [1] * 4 and not d.any()
    out, d = run(_Not(_Not(_Probs())), probs, cot=[1, 2, 3, 4])
    np.testing.assert_allclose(out, probs)
    assert d.tolist() == [1, 2, 3, 4]
    with pytest.raises(IndexError):
        _Probs([4]).forward(probs)
    with pytest.raises(NotImplementedError):
        _Node().forward(probs)


def test_operands_of_different_lengths():
    probs = np.array([0.2, 0.9, 0.5], dtype=_DTYPE)
    # A literal meets a quantified variable's two groundings as a single number.
    out, d = run(_Binary("&", _Const(1.0), _Probs([1, 2])), probs)
    np.testing.assert_allclose(out, [0.9, 0.5])
    assert d.tolist() == [0, 1, 1]
    # A single grounding spread over three collects all three cotangents.
    out, d = run(_Binary("|", _Probs([0]), _Const(np.array([0.1, 0.2, 0.3]))), probs)
    np.testing.assert_allclose(out, [0.3, 0.4, 0.5])
    assert d.tolist() == [3, 0, 0]
    with pytest.raises(ValueError, match="'&': operands of lengths"):
        _Binary("&", _Probs([0, 1]), _Probs([0, 1, 2])).forward(probs)


def test_loss_over_a_prediction_vector():
    p = np.array([0.2, 0.6, 1.0, 0.4])
    assert logic_loss_and_grad([], p)[0] == 0.0
    assert logic_loss_and_grad([], p)[1].tolist() == [0] * 4

    total, d = logic_loss_and_grad([_Probs()], p)
    assert total == pytest.approx(np.mean(1 - p)) and np.allclose(d, -0.25)
    assert isinstance(total, float) and d.dtype == _DTYPE

    # Repeats count in the mean and sum into the gradient; two constraints add.
    total, d = logic_loss_and_grad([_Probs([1, 1, 3]), _Ones(), _Const(0.0), _Probs([])], p)
    assert total == pytest.approx((0.4 + 0.4 + 0.6) / 3 + 0 + 1.0 + 0)
    np.testing.assert_allclose(d, [0, -2 / 3, 0, -1 / 3], rtol=1e-6)


# -- array compiler ----------------------------------------------------------------


@pytest.fixture
def people(model):
    """Persons 1..4 with a predicted label, a score, a flag and a friend link."""
    Person = model.Concept("Person", identify_by={"pid": Integer})
    City = model.Concept("City", identify_by={"cid": Integer})
    Person.label = model.Property(f"{Person} has {Float:label}")
    Person.score = model.Property(f"{Person} has {Float:score}")
    Person.flag = model.Property(f"{Person} has {Boolean:flag}")
    Person.note = model.Property(f"{Person} has {String:note}")
    Person.born = model.Property(f"{Person} has {Date:born}")
    Person.friend = model.Property(f"{Person} has {Integer:friend}")
    Person.city = model.Property(f"{Person} lives in {City:city}")
    City.label = model.Property(f"{City} has {Float:label}")
    rows = [
        (1, 0.5, True, "TRUE", 2),
        (2, None, False, "3.5", 3),
        (3, 1.0, None, "hello", 9),
        (4, 0.25, True, "False", 2),
    ]
    model.define(
        *(
            Person.new(pid=i, label=0.0, score=s, flag=f, note=n, friend=fr)
            for i, s, f, n, fr in rows
        )
    )
    return Person, City


def nodes_of(keys):
    """A node map as the graph reader builds it: every key also under its text."""
    positions = {k: i for i, k in enumerate(keys)}
    return {**positions, **{str(k): i for k, i in positions.items()}}


def test_compile_expr_numpy_dispatch(model, people):
    Person, City = people
    p = Person.ref("p")
    probs = np.array([0.2, 0.9, 0.5, 0.4], dtype=_DTYPE)
    score = np.array([1, 2, 3, 4], dtype=_DTYPE)

    def value(expr, v2i=None):
        return compile_expr_numpy(expr, "label", {"score": score}, v2i).forward(probs).tolist()

    assert value(p.label, {"p": [2, 0, 2]}) == [probs[2], probs[0], probs[2]]
    assert value(p.label, {"q": [1]}) == probs.tolist()
    assert value(p.label, {}) == probs.tolist()
    assert value(Person.label, {"Person": [1]}) == [probs[1]]
    assert value(City.label) == probs.tolist()  # the name decides, not the concept
    assert value(p.score, {"p": [3, 0]}) == [4, 1]
    assert value(p.friend, {"p": [3, 0]}) == [0, 0]
    assert value(AliasedExpression(p.label, "x")) == probs.tolist()
    assert value(AliasedExpression(AliasedExpression(p.label, "x"), "y")) == [0] * 4
    assert value(NegatedExpression(NegatedExpression(p.label))) == pytest.approx(probs.tolist())
    assert value(True) == [1] * 4 and value(False) == [0] * 4 and value("yes") == [0] * 4
    assert value(3) == [3] * 4
    assert value(Expression(p.label, ">=", p.score)) == [0] * 4


# -- analysis ------------------------------------------------------------------------


def test_extract_properties_and_variables(model, people):
    Person, City = people
    p, q, c = Person.ref("p"), Person.ref("p"), City.ref("c")
    cases = [
        (p.score & p.label, {"score"}, [p]),
        ([p.label, p.label == p.score, NegatedExpression(p.label)], {"score"}, [p]),
        (p.label == q.label, set(), [p, q]),  # same alias, two objects
        (p.city.label, set(), []),  # read at the far end of a navigation
        (p.city == c, {"city"}, [p]),
        (Person.score | 1, {"score"}, [Person]),
        (model.where(p.friend == q.pid, c.label), {"friend", "pid"}, [p, q]),
        (Expression(3, "&", None), set(), []),
    ]
    for expr, want_props, want_vars in cases:
        props, vars_set = set(), set()
        extract_properties_and_variables(expr, "Person", "label", props, vars_set)
        assert props == want_props, expr
        assert len(vars_set) == len(want_vars) and all(v in vars_set for v in want_vars), expr


# -- static values ---------------------------------------------------------------------


def test_static_values_follow_node_order_and_convert(model, people):
    Person, _ = people
    order = [4, 1, 3, 2, 5]  # 5 is a node without a row
    n2i = {"Person": nodes_of(order)}
    by_key = dict(
        model.con.execute('SELECT pid, score FROM "person"').fetchall()
    )  # hand-written read of the same column
    got = load_static_property_values(model, "Person", "score", n2i)
    assert got.dtype == np.float32
    assert got.tolist() == [by_key.get(k) or 0.0 for k in order]
    assert load_static_property_values(model, "Person", "flag", n2i).tolist() == [1, 1, 0, 0, 0]
    assert load_static_property_values(model, "Person", "note", n2i).tolist() == [0, 1, 0, 3.5, 0]
    assert load_static_property_values(model, "Person", "born", n2i).tolist() == [0] * 5
    assert load_static_property_values(model, "Person", "score", {}).tolist() == []
    empty = {"City": nodes_of([1, 2])}
    assert load_static_property_values(model, "City", "label", empty).tolist() == [0, 0]


def test_static_value_errors(model, people):
    model.Concept("Pair", identify_by={"a": Integer, "b": Integer})
    with pytest.raises(ValueError, match="composite primary key"):
        load_static_property_values(model, "Pair", "x", {})
    with pytest.raises(KeyError):
        load_static_property_values(model, "Nobody", "x", {})
    with pytest.raises(StaticValuesUnavailable, match="'nothing' of concept 'Person'"):
        load_static_property_values(model, "Person", "nothing", {"Person": nodes_of([1])})


# -- constraint compilation --------------------------------------------------------------


def grounded_pairs(term) -> Counter:
    """The (left, right) node positions of a two-variable term's groundings."""
    return Counter(zip(term.left.indices.tolist(), term.right.indices.tolist(), strict=True))


NODES = [1, 2, 3, 4]


def loss_of(term, probs):
    return logic_loss_and_grad([term], probs)[0]


def test_single_variable_constraints_cover_every_node(model, people):
    Person, _ = people
    p = Person.ref("p")
    n2i = {"Person": nodes_of(NODES)}
    score = load_static_property_values(model, "Person", "score", n2i)
    probs = np.array([0.2, 0.9, 0.5, 0.4])
    constraints = [
        p.label | p.score,
        model.where(p.score == 1.0, p.label),  # the scope does not narrow it
    ]
    terms = compile_logic_constraints(model, "Person", "label", n2i, constraints, "numpy")
    assert len(terms) == 2
    assert loss_of(terms[0], probs) == pytest.approx(np.mean(1 - np.minimum(probs + score, 1)))
    assert loss_of(terms[1], probs) == pytest.approx(np.mean(1 - probs))


def test_which_constraints_apply(model, people):
    Person, City = people
    p, c = Person.ref("p"), City.ref("c")
    n2i = {"Person": nodes_of(NODES)}
    three = [p.label, c.label, NegatedExpression(p.label)]
    terms = compile_logic_constraints(model, "Person", "label", n2i, three, "numpy")
    probs = np.array([0.2, 0.9, 0.5, 0.2])
    assert [loss_of(t, probs) for t in terms] == pytest.approx([0.55, 0.45])
    model.require(Person.label | Person.score, name="soft")
    assert compile_logic_constraints(model, "Person", "label", n2i, [], "numpy") == []
    assert len(compile_logic_constraints(model, "Person", "label", n2i, None, "numpy")) == 1
    if not logic.HAS_TORCH:
        for backend in ("torch", "other"):
            assert compile_logic_constraints(model, "Person", "label", n2i, three, backend) == []
    with pytest.raises(AttributeError):  # a relational constraint needs a scope
        compile_logic_constraints(
            model, "Person", "label", n2i, [p.label == Person.ref("q").label], "numpy"
        )


def test_model_requirement_without_requirements_field(model, people):
    class Bare:
        pass

    assert compile_logic_constraints(Bare(), "Person", "label", {}, None, "numpy") == []
    model._requirements.append(("broken", None))
    with pytest.raises(ValueError, match="triple"):
        compile_logic_constraints(model, "Person", "label", {}, None, "numpy")


def test_relational_constraint_is_grounded_by_its_join(model, people):
    Person, _ = people
    p, q = Person.ref("p"), Person.ref("q")
    order = [1, 2, 3, 4]
    n2i = {"Person": nodes_of(order)}
    condition = Expression(p.label, "implies", q.label)
    terms = compile_logic_constraints(
        model, "Person", "label", n2i, [model.where(p.friend == q.pid, condition)], "numpy"
    )
    (term,) = terms
    pairs = model.con.execute(
        'SELECT a.pid, b.pid FROM "person" a JOIN "person" b ON a.friend = b.pid'
    ).fetchall()
    # Friend 9 is no node: that row is dropped; friend 2 is grounded twice.
    expected = Counter((order.index(a), order.index(b)) for a, b in pairs)
    assert sum(expected.values()) == 3
    assert grounded_pairs(term) == expected

    probs = np.array([0.9, 0.3, 0.6, 0.8])
    want = np.mean([1 - min(1 - probs[a] + probs[b], 1) for a, b in expected.elements()])
    total, d = logic_loss_and_grad(terms, probs)
    assert total == pytest.approx(want)
    np.testing.assert_allclose(d, finite_difference(terms, probs), atol=2e-3)


def test_relational_requirement_grounds_from_its_violation_query(model, people):
    Person, _ = people
    p, q = Person.ref("p"), Person.ref("q")
    model.where(p.friend == q.pid).require(Expression(p.label, "implies", q.label), name="r")
    model._bypass_requirements = True
    n2i = {"Person": nodes_of(NODES)}
    terms = compile_logic_constraints(model, "Person", "label", n2i, None, "numpy")
    pairs = model.con.execute(
        'SELECT a.pid, b.pid FROM "person" a JOIN "person" b ON a.friend = b.pid'
    ).fetchall()
    probs = np.array([0.9, 0.3, 0.6, 0.8])
    want = np.mean([1 - min(1 - probs[a - 1] + probs[b - 1], 1) for a, b in pairs])
    assert len(terms) == 1 and logic_loss_and_grad(terms, probs)[0] == pytest.approx(want)


def test_grounding_narrows_and_skips(model, people):
    Person, City = people
    p, q = Person.ref("p"), Person.ref("q")
    cond = Expression(p.label, "==", q.label)
    only_ints = {"Person": {1: 0, 2: 1, 3: 2, 4: 3}}
    as_floats = {"Person": {1.0: 0, 2.0: 1, 3.0: 2, 4.0: 3}}
    # The concept used directly is a variable keyed by its own name.
    direct = model.where(Person.friend == q.pid, Expression(Person.label, "==", q.label))
    cases = [
        (only_ints, model.where(p.friend == q.pid, cond), 3),
        (as_floats, model.where(p.friend == q.pid, cond), None),  # "2" never meets "2.0"
        (only_ints, model.where(p.friend == q.pid, p.pid > 100, cond), None),  # no rows
        (only_ints, model.where(cond), None),  # no join variables
        (only_ints, model.where(p.friend == q.pid, City.ref("c").cid > 0, cond), None),  # refused
        (only_ints, direct, 3),
    ]
    for n2i, scoped, groundings in cases:
        terms = compile_logic_constraints(model, "Person", "label", n2i, [scoped, p.label], "numpy")
        assert len(terms) == (1 if groundings is None else 2)
        if groundings is not None:
            assert len(terms[0].left.indices) == groundings
    term = compile_logic_constraints(model, "Person", "label", only_ints, [direct], "numpy")[0]
    assert grounded_pairs(term) == Counter([(0, 1), (1, 2), (3, 1)])


def test_unusable_constraints_are_skipped_with_a_warning(model, people):
    Person, _ = people
    p = Person.ref("p")
    n2i = {"Person": nodes_of(NODES)}
    Person.gone = model.Property(f"{Person} has {Float:gone}")
    model.con.execute('ALTER TABLE "person" DROP COLUMN gone').fetchall()
    constraints = [
        p.label >= 0.5,
        p.label & (p.score + 1 == 2),
        p.label | p.gone,
        p.label,
    ]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        terms = compile_logic_constraints(model, "Person", "label", n2i, constraints, "numpy")
    messages = [str(w.message) for w in caught]
    assert len(terms) == 1 and isinstance(terms[0], _Probs)
    assert any("'custom_constraint_0' uses '>='" in m for m in messages)
    assert any("'custom_constraint_1' uses '+'" in m for m in messages)
    assert any("'gone'" in m and "'custom_constraint_2' skipped" in m for m in messages)


# -- tensor backend -------------------------------------------------------------------------


def test_torch_loss_terms_match_the_array_backend(model, people):
    torch = pytest.importorskip("torch")
    Person, _ = people
    p, q = Person.ref("p"), Person.ref("q")
    n2i = {"Person": nodes_of(NODES)}
    constraints = [
        p.label | p.score,
        NegatedExpression(p.label & p.flag),
        model.where(p.friend == q.pid, Expression(p.label, "implies", q.label)),
    ]
    probs = np.array([0.9, 0.3, 0.6, 0.8], dtype=np.float32)
    arrays = compile_logic_constraints(model, "Person", "label", n2i, constraints, "numpy")
    tensors = compile_logic_constraints(model, "Person", "label", n2i, constraints, "torch")
    t = torch.tensor(probs, requires_grad=True)
    total = sum(term(t).mean() for term in tensors)
    total.backward()
    want, grad = logic_loss_and_grad(arrays, probs)
    assert float(total) == pytest.approx(want)
    np.testing.assert_allclose(t.grad.numpy(), grad, atol=1e-6)
