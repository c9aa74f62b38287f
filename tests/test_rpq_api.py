"""Regular path patterns, queries and their results, as built (no walk runs here)."""

from __future__ import annotations

from types import SimpleNamespace
from urllib.parse import unquote

import pytest

from korvo_duckdb import rpq
from korvo_duckdb.compiler.ast_serializer_query import serialize_query
from korvo_duckdb.expression import Expression, PropertyReference
from korvo_duckdb.rpq import Alt, Label, Restrictor, RpqQuery, Selector, Seq
from korvo_duckdb.types import Integer, String

RESTRICTORS = "['ACYCLIC', 'SIMPLE', 'TRAIL', 'WALK']"
SELECTORS = (
    "['ALL_SHORTEST', 'ANY', 'ANY_K', 'ANY_SHORTEST', 'REACHABLE', 'SHORTEST_K', "
    "'SHORTEST_K_GROUPS']"
)
SOLE_CONCEPT = (
    "a Concept must be the sole value of rpq's start argument (start from every row of that "
    "concept's own table), not one element of a list/tuple mixed with other values"
)
REFERENCES_OTHERS = (
    "start_where must only reference start's own properties, not another concept or a "
    "relationship traversal"
)


@pytest.fixture
def w(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    person.age = model.Property(f"{person} has {Integer:age}")
    company = model.Concept("Company", identify_by={"cid": Integer})
    company.size = model.Property(f"{company} has {Integer:size}")
    # The relationships themselves: read through the concept, each is a reference.
    follows = model.Relationship(f"{person} follows {person}")
    works = model.Relationship(f"{person} works at {company}")
    person.follows, person.works = follows, works
    return SimpleNamespace(
        model=model, Person=person, Company=company, follows=follows, works=works
    )


# -- patterns --------------------------------------------------------------------------

REGEX_CASES = [
    ("follows then works", lambda f, k: f >> k, "(`follows`) . (`works`)"),
    (
        "follows, then works or follows",
        lambda f, k: f >> rpq.alt(k, f),
        "(`follows`) . ((`works`)|(`follows`))",
    ),
    ("star", lambda f, k: rpq.star(f), "(`follows`)*"),
    ("plus", lambda f, k: rpq.plus(f), "(`follows`)+"),
    ("opt", lambda f, k: rpq.opt(f), "(`follows`)?"),
    ("repeat 2", lambda f, k: rpq.repeat(f, 2), "(`follows`){2,}"),
    ("repeat 2 5", lambda f, k: rpq.repeat(f, 2, 5), "(`follows`){2,5}"),
    ("repeat 1", lambda f, k: rpq.repeat(f, 1), "(`follows`)+"),
    ("repeat 0", lambda f, k: rpq.repeat(f, 0), "(`follows`)*"),
    ("repeat 0 1", lambda f, k: rpq.repeat(f, 0, 1), "(`follows`)?"),
    ("repeat 1 1", lambda f, k: rpq.repeat(f, 1, 1), "(`follows`){1,1}"),
    ("reversed", lambda f, k: rpq.repeat(f, 3, 1), "(`follows`){3,1}"),
    ("zero width", lambda f, k: rpq.repeat(f, 0, 0), "(`follows`){0,0}"),
    ("own repeat", lambda f, k: f.repeat(2), "(`follows`){2,2}"),
    ("named label", lambda f, k: rpq.label(f, "f"), "`f`"),
    ("bare label", lambda f, k: f.label(), "`follows`"),
    ("one-child seq", lambda f, k: rpq.seq(f), "(`follows`)"),
    ("empty seq", lambda f, k: rpq.seq(), ""),
    ("empty alt", lambda f, k: rpq.alt(), ""),
    (
        "nested repeats",
        lambda f, k: rpq.plus(f >> rpq.opt(rpq.alt(k, f))),
        "((`follows`) . (((`works`)|(`follows`))?))+",
    ),
]


@pytest.mark.parametrize(
    ("build", "text"), [c[1:] for c in REGEX_CASES], ids=[c[0] for c in REGEX_CASES]
)
def test_regex_text(w, build, text):
    assert build(w.follows, w.works).to_regex_string() == text


@pytest.mark.parametrize(
    ("build", "text"),
    [
        (lambda f, k: rpq.star(f), "rpq.repeat(rpq.label('follows'), 0, None)"),
        (lambda f, k: f >> k, "rpq.seq(rpq.label('follows'), rpq.label('works'))"),
        (lambda f, k: k | rpq.label(f, "f"), "rpq.alt(rpq.label('works'), rpq.label('f'))"),
    ],
)
def test_printed_patterns(w, build, text):
    assert repr(build(w.follows, w.works)) == text


def test_a_hop_bounded_repeat_prints_as_its_relation_and_bounds(w):
    ref = w.Person.ref("p").follows
    for relation in (w.follows, ref):
        pattern = relation.repeat(2)
        assert repr(pattern) == f"{relation}.repeat(2, 2)" and pattern.relation is relation
        assert type(pattern.pattern) is Label and pattern.pattern.relationship is relation
    assert repr(ref.repeat(1, 4)) == "p.follows.repeat(1, 4)"


def test_chains_build_one_flat_node_and_specs_come_once_in_first_appearance_order(w):
    f, k = w.follows, w.works
    follows_spec, works_spec = ("follows", "Person", "follows"), ("works", "Person", "works")
    chain = f >> k >> f
    assert type(chain) is Seq and len(chain.patterns) == 3
    assert chain.collect_relationship_specs() == [follows_spec, works_spec]
    flat = rpq.seq(rpq.seq(f, k), f)
    assert [type(p) for p in flat.patterns] == [Label, Label, Label]
    nested = f >> rpq.alt(k, f)
    assert type(nested.patterns[1]) is Alt
    choice = rpq.label(f) | k | f
    assert type(choice) is Alt and len(choice.patterns) == 3
    assert choice.collect_relationship_specs() == [follows_spec, works_spec]
    # One relationship under two labels is two specs.
    assert rpq.alt(rpq.label(f, "f"), f).collect_relationship_specs() == [
        ("f", "Person", "follows"),
        follows_spec,
    ]
    assert rpq.seq().collect_relationship_specs() == []
    # Each call computes afresh and hands out a new list.
    first = chain.collect_relationship_specs()
    first.clear()
    assert chain.collect_relationship_specs() == [follows_spec, works_spec]


def test_alternation_operands(w):
    f, k = w.follows, w.works
    p = rpq.star(f)
    with pytest.raises(TypeError, match="unsupported operand"):
        k | f  # noqa: B018 - two bare relationships have no alternation
    assert type(k | p) is Alt and k | p is not p | k
    assert [x.to_regex_string() for x in (k | p).patterns] == ["`works`", "(`follows`)*"]
    ref = w.Person.ref().follows
    # A reference on the left builds the boolean disjunction, never an alternation.
    assert isinstance(ref | p, Expression)
    right = p | ref
    assert type(right) is Alt and right.patterns[1].relationship is ref
    assert right.patterns[1]._rel_obj is w.follows
    assert right.collect_relationship_specs()[-1] == ("follows", "Person", "follows")


@pytest.mark.parametrize(
    ("build", "type_name"),
    [
        (lambda p: p >> "follows", "str"),
        (lambda p: p | 1, "int"),
        (lambda p: rpq.seq(p, 2.5), "float"),
        (lambda p: rpq.star(None), "NoneType"),
        (lambda p: "follows" >> p, "str"),
    ],
)
def test_unusable_operands(w, build, type_name):
    with pytest.raises(TypeError) as refused:
        build(rpq.star(w.follows))
    assert str(refused.value) == f"Cannot use {type_name} as an RPQ pattern operand"


def test_plain_property_references_are_no_pattern_operands(w):
    with pytest.raises(TypeError, match="^Cannot use PropertyReference as an RPQ pattern operand$"):
        rpq.star(w.follows) >> w.Person.ref().age


def test_label_and_repeat_refusals(w):
    with pytest.raises(ValueError) as refused:
        rpq.label(w.follows, "a`b")
    assert str(refused.value) == (
        "RPQ label 'a`b' cannot contain a backtick (drev_rpq_walk's regex grammar has no "
        "escape sequence for one)"
    )
    with pytest.raises(ValueError, match=r"^\.repeat\(0\) means 'exactly 0 hops'"):
        w.follows.repeat(0)
    with pytest.raises(NotImplementedError):
        rpq.Pattern().to_regex_string()
    # An atom over a bare text prints, but has no relationship spec.
    odd = rpq.label("text")
    assert odd.to_regex_string() == "`text`"
    with pytest.raises(AttributeError):
        odd.collect_relationship_specs()


# -- queries -------------------------------------------------------------------------


def test_restrictors(w):
    for restrictor in (Restrictor.TRAIL, "TRAIL"):
        assert RpqQuery(w.model, 1, w.follows, restrictor=restrictor).restrictor == "TRAIL"
    for bad, shown in (("trail", "'trail'"), (None, "None")):
        with pytest.raises(ValueError) as refused:
            RpqQuery(w.model, 1, w.follows, restrictor=bad)
        assert str(refused.value) == f"restrictor must be one of {RESTRICTORS}, got {shown}"
    with pytest.raises(TypeError, match="unhashable"):
        RpqQuery(w.model, 1, w.follows, restrictor=["WALK"])


@pytest.mark.parametrize(
    ("selector", "stored"),
    [
        (Selector.SHORTEST(3), ("SHORTEST_K", 3)),
        (Selector.SHORTEST_GROUPS(2), ("SHORTEST_K_GROUPS", 2)),
        (Selector.ANY, ("ANY", 0)),
        (Selector.REACHABLE, ("REACHABLE", 0)),
        (("ANY_K", 4), ("ANY_K", 4)),
        (("ANY", 5), ("ANY", 5)),
        ("SHORTEST_K", ("SHORTEST_K", 0)),
    ],
)
def test_selectors_are_stored_as_name_and_k(w, selector, stored):
    query = RpqQuery(w.model, 1, w.follows, selector=selector)
    assert (query.selector_name, query.k) == stored


@pytest.mark.parametrize(
    ("selector", "message"),
    [
        (("SHORTEST_K",), "rpq selector tuple must have exactly 2 elements (name, k), got "),
        (("ANY", 1, 2), "rpq selector tuple must have exactly 2 elements (name, k), got "),
        (("SHORTEST", 3), f"selector must be one of {SELECTORS}, got 'SHORTEST'"),
        ("any", f"selector must be one of {SELECTORS}, got 'any'"),
        (None, f"selector must be one of {SELECTORS}, got None"),
    ],
)
def test_bad_selectors(w, selector, message):
    with pytest.raises(ValueError) as refused:
        RpqQuery(w.model, 1, w.follows, selector=selector)
    text = str(refused.value)
    assert text.startswith(message)
    if message.endswith("got "):
        assert text == message + repr(selector)


def test_model_rpq_fills_in_the_defaults(w):
    for query in (
        w.model.rpq(1, w.follows),
        w.model.rpq(1, w.follows, selector=None, restrictor=None),
    ):
        assert (query.selector_name, query.k, query.restrictor) == ("ANY_SHORTEST", 0, "WALK")
        assert query.model is w.model and query.end is None
        assert isinstance(query.pattern, Label) and query.pattern.relationship is w.follows


@pytest.mark.parametrize(
    ("start", "values"),
    [
        (42, [42]),
        ("a", ["a"]),
        ("", [""]),
        (1.5, [1.5]),
        (True, [True]),
        ([1, 2, 3], [1, 2, 3]),
        ((1, "b", 3), [1, "b", 3]),
        ([], []),
    ],
)
def test_literal_starts(w, start, values):
    query = RpqQuery(w.model, start, w.follows)
    assert query.start_values == values and type(query.start_values) is list
    assert query.start_values is not start
    fields = ("start_concept_name", "start_concept_obj", "start_where", "start_pk_prop")
    assert [getattr(query, name) for name in fields] == [None] * 4


def test_bad_starts(w):
    person = w.Person
    for start in ([person], [1, person], person.ref(), [person.ref()]):
        with pytest.raises(TypeError) as refused:
            RpqQuery(w.model, start, w.follows)
        assert str(refused.value) == SOLE_CONCEPT
    for start, shown, type_name in (
        (None, "None", "NoneType"),
        ({1, 2}, "{1, 2}", "set"),
        ([[1, 2]], "[1, 2]", "list"),
    ):
        with pytest.raises(TypeError) as refused:
            RpqQuery(w.model, start, w.follows)
        assert str(refused.value) == (
            f"rpq start value {shown} must be a literal scalar (str/int/float/bool) or a bare "
            f"Concept, got {type_name}"
        )
    for start in (person.ref(), 7, [1, 2]):
        with pytest.raises(ValueError, match="^start_where is only valid when start is a Concept$"):
            RpqQuery(w.model, start, w.follows, start_where=person.age > 3)


def test_concept_starts_and_their_filters(w):
    person = w.Person
    whole = RpqQuery(w.model, person, w.follows, end=person)
    assert (whole.start_values, whole.start_concept_name) == ([], "Person")
    assert whole.start_concept_obj is person and whole.end is person
    assert (whole.start_where, whole.start_pk_prop) == (None, None)
    older = person.age > 3
    narrowed = RpqQuery(w.model, person, w.follows, start_where=older)
    assert narrowed.start_where is older and narrowed.start_pk_prop == "pid"
    bare = w.model.Concept("Thing")
    assert RpqQuery(w.model, bare, w.follows, start_where=bare.id > "0").start_pk_prop == "id"
    assert RpqQuery(w.model, person, w.follows, start_where=True).start_pk_prop == "pid"
    for reaching in (
        (person.age > 3) & (w.Company.size > 1),
        person.works.size > 1,
        person.ref().age > 3,
    ):
        with pytest.raises(ValueError) as refused:
            RpqQuery(w.model, person, w.follows, start_where=reaching)
        assert str(refused.value) == REFERENCES_OTHERS
    pair = w.model.Concept("Pair", identify_by={"a": Integer, "b": String})
    pair.score = w.model.Property(f"{pair} has {Integer:score}")
    assert RpqQuery(w.model, pair, w.follows).start_concept_name == "Pair"
    with pytest.raises(ValueError) as refused:
        RpqQuery(w.model, pair, w.follows, start_where=pair.score > 1)
    assert str(refused.value) == (
        "rpq start_where requires concept 'Pair' to have exactly one identity property, "
        "got ['a', 'b']"
    )


@pytest.mark.parametrize(
    ("kwargs", "error", "starts"),
    [
        # Restrictor before start, start before pattern, pattern before selector.
        ({"start": None, "restrictor": "x"}, ValueError, "restrictor must be one of"),
        ({"start": None, "pattern": "x"}, TypeError, "rpq start value None"),
        ({"pattern": "x", "selector": "x"}, TypeError, "Cannot use str"),
        ({"start": 7, "start_where": 1, "pattern": "x"}, ValueError, "start_where is only"),
    ],
)
def test_checks_run_in_order(w, kwargs, error, starts):
    arguments = {"start": 1, "pattern": w.follows, **kwargs}
    with pytest.raises(error, match="^" + starts):
        RpqQuery(w.model, **arguments)


def test_the_start_filter_compiles_to_the_start_concepts_keys(w):
    model, person = w.model, w.Person
    model.con.execute(
        "INSERT INTO person (pid, age) VALUES (1, 20), (2, 40), (3, 50), (4, NULL), (5, 3)"
    )
    query = model.rpq(person, w.follows >> rpq.star(w.works), start_where=person.age > 30)
    result = query.paths()
    text = serialize_query(model.select(result.src, result.labels))
    marker = text[text.index("[16,__drev_rpq__,") :]
    fields = [unquote(part) for part in marker.replace("]", "[").split("[") if part]
    assert fields[:4] == [
        "16,__drev_rpq__,(`follows`) . ((`works`)*),",
        "5,,ANY_SHORTEST",
        "5,,0",
        "5,,WALK",
    ]
    start_sql = next(f[3:] for f in fields if f.startswith("5,,SELECT"))
    found = sorted(row[0] for row in model.con.execute(start_sql).fetchall())
    expected = model.con.execute("SELECT pid FROM person WHERE age > 30").fetchall()
    assert found == sorted(row[0] for row in expected) == [2, 3]
    specs = "[16,follows,Person,[5,,follows]][16,works,Person,[5,,works]]]"
    assert marker.endswith(specs + "]][15,,,]]")


# -- results -------------------------------------------------------------------------


def test_paths_gives_a_new_result_each_call(w):
    query = w.model.rpq([1, 2], w.follows)
    first, second, third = query.paths(), query.paths(), query.all_paths()
    assert len({id(first), id(second), id(third)}) == 3
    assert [r._var_name for r in (first, second, third)] == [
        "rpq_var_q0",
        "rpq_var_q1",
        "rpq_var_q2",
    ]
    assert first.query is query and first.model is w.model and first.is_optional is False
    assert RpqQuery.all_paths is RpqQuery.paths
    assert repr(first) == "rpq_var_q0_tbl.path_id"
    assert first.alias == "rpq_var_q0_tbl" and first.alias.ref_obj is first


def test_result_columns_and_edges(w):
    result = w.model.rpq(1, w.follows).paths()
    stub = result.concept
    assert stub is w.model._concepts["rpq_var_q0_tbl"]
    for name, column in (("group", "group_num"), ("rank", "rank_num"), ("src", "src")):
        ref = getattr(result, name)
        assert isinstance(ref, PropertyReference) and ref.concept_ref is result
        assert ref.prop_obj is stub.properties[name] and ref.prop_obj.column_name == column
    label = result.edges["label"]
    assert isinstance(label, PropertyReference) and label.concept_ref is result
    assert label.prop_obj is result.labels.prop_obj is stub.properties["labels"]
    with pytest.raises(KeyError) as refused:
        result.edges["labels"]
    assert refused.value.args == ("labels",)
    with pytest.raises(AttributeError) as refused:
        result._secret  # noqa: B018
    assert str(refused.value) == "ConceptReference 'rpq_var_q0_tbl' has no attribute '_secret'"


def test_result_renames(w):
    model = w.model
    result = model.rpq(1, w.follows).paths()
    before = dict(result.__dict__)
    result._rebind_traversal_var("rpq_var_q0")
    model.Concept("rpq_var_q7_tbl")
    result._rebind_traversal_var("rpq_var_q7")
    assert result.__dict__ == before
    result._rebind_traversal_var("rpq_var_q3")
    assert result._var_name == "rpq_var_q3"
    assert result.concept is model._concepts["rpq_var_q3_tbl"]
    assert result.alias == "rpq_var_q3_tbl" and result.alias.ref_obj is result
    assert repr(result) == "rpq_var_q3_tbl.path_id"
    assert result.dst.prop_obj is result.concept.properties["dst"]
    assert "[1,labels,rpq_var_q3_tbl]" in serialize_query(model.select(result.edges["label"]))
