"""The graph API: building a graph over a model, its node and edge proxies,
and the algorithm catalogue's relationships (what each records for the
engine). Nothing here runs an algorithm."""

from __future__ import annotations

import inspect

import pytest

import korvo_duckdb
from korvo_duckdb import Float, Graph, Integer, String
from korvo_duckdb.compiler.ast_serializer import serialize_node
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_reference import ConceptReference
from korvo_duckdb.expression import PropertyReference, RelationshipCall
from korvo_duckdb.property import Property
from korvo_duckdb.reasoners import graph as graph_package
from korvo_duckdb.reasoners.graph.graph import _AGGREGATORS, _validate_aggregator
from korvo_duckdb.reasoners.graph.graph_proxies import (
    GraphAlgorithmRelationship,
    GraphEdgeProxy,
    GraphNodeProxy,
)
from korvo_duckdb.relationship import Relationship, RelationshipName
from korvo_duckdb.types import Boolean

# ---------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------


def test_package_surface():
    assert graph_package.__all__ == [
        "Graph",
        "GraphNodeProxy",
        "GraphEdgeProxy",
        "GraphAlgorithmRelationship",
    ]
    assert korvo_duckdb.Graph is graph_package.Graph is Graph
    assert korvo_duckdb.__all__.index("Graph") == korvo_duckdb.__all__.index("per") + 1
    assert korvo_duckdb.__all__.index("path") == korvo_duckdb.__all__.index("Graph") + 1


def test_default_graph_declares_node_and_edge(model):
    model.use_cpp_compiler = False
    g = Graph(model, directed=True, weighted=False)

    assert list(vars(g)) == [
        "model",
        "directed",
        "weighted",
        "aggregator",
        "_node_concept",
        "_edge_concept",
        "_edge_src_relationship",
        "_edge_dst_relationship",
        "_edge_weight_relationship",
        "Node",
        "Edge",
        "EdgeSrc",
        "EdgeDst",
        "EdgeWeight",
    ]
    assert model.use_cpp_compiler is True
    assert set(model._concepts) == {"Node", "Edge"}
    node, edge = model._concepts["Node"], model._concepts["Edge"]
    assert g._node_concept is node and g._edge_concept is edge
    assert dict(node.identify_by) == {"id": String}
    assert "weight" not in edge.properties
    assert g.aggregator is None and g._edge_weight_relationship is None and g.EdgeWeight is None

    for role, attribute in (("src", "EdgeSrc"), ("dst", "EdgeDst")):
        endpoint = getattr(g, f"_edge_{role}_relationship")
        assert getattr(g, attribute) is endpoint
        # A relationship (not a functional property) from Edge to Node, bound by name.
        assert isinstance(endpoint, PropertyReference) and endpoint._name == role
        assert type(endpoint.prop_obj) is Relationship and endpoint.prop_obj.name == role
        assert endpoint.prop_obj.target_concept_name == "Node"
    assert isinstance(g.Node, GraphNodeProxy) and isinstance(g.Edge, GraphEdgeProxy)
    assert g.Node.graph is g and g.Edge.graph is g


def test_weighted_graph_adds_weight_and_a_second_graph_adopts_the_concepts(model):
    first = Graph(model, directed=True, weighted=False)
    src = first._edge_concept.properties["src"]
    second = Graph(model, directed=False, weighted=True, aggregator="max")

    assert set(model._concepts) == {"Node", "Edge"}
    assert second._node_concept is first._node_concept
    assert second._edge_concept is first._edge_concept
    assert second._edge_concept.properties["src"] is src  # not declared again
    weight = second.EdgeWeight
    assert weight is second._edge_weight_relationship
    assert isinstance(weight, PropertyReference) and weight._name == "weight"
    assert isinstance(weight.prop_obj, Property) and weight.prop_obj.name == "weight"
    assert first.EdgeWeight is None  # the first graph keeps what it was built with

    # A third weighted graph finds the weight already there.
    third = Graph(model, directed=False, weighted=True)
    assert third.EdgeWeight.prop_obj is weight.prop_obj


def test_the_serialiser_reads_a_real_graph(model):
    g = Graph(model, directed=True, weighted=True, aggregator=" SUM ")
    text = serialize_node(g.pagerank()(g.Node.ref("n"), Float.ref("s")))
    assert text == (
        "[14,pagerank,n,[5,,s][16,pagerank,,[5,,node][5,,score][5,node_concept,Node]"
        "[5,edge_concept,Edge][5,src_concept,Node][5,dst_concept,Node][5,src_rel,src]"
        "[5,dst_rel,dst][5,weight_rel,weight][5,directed,1][5,weighted,1][5,aggregator,sum]"
        "[5,param_damping_factor,0.85][5,param_tolerance,1e-06][5,param_max_iter,200]"
        "[5,param_diagnostic_info,0]]]"
    )
    plain = Graph(model, directed=True, weighted=False)
    text = serialize_node(plain.num_edges()(Integer.ref("c")))
    assert "[5,directed,1][5,weighted,0][5,aggregator,]" in text


AGGREGATOR_MESSAGE = (
    "Graph(aggregator={!r}) is not a supported aggregator. Supported: avg, max, mean, min, "
    "sum, or None to keep parallel edges as separate edges (a multigraph)."
)


@pytest.mark.parametrize(
    ("given", "stored"),
    [
        (None, None),
        ("sum", "sum"),
        ("  Mean\t", "mean"),
        ("AVG", "avg"),
        ("Max", "max"),
        ("min", "min"),
    ],
)
def test_aggregator_normalisation(model, given, stored):
    assert _validate_aggregator(given) == stored
    # Accepted on an unweighted graph too; stored as the name, not the aggregate.
    assert Graph(model, directed=False, weighted=False, aggregator=given).aggregator == stored


@pytest.mark.parametrize("given", ["average", "count", "", 5, "SUM()"])
def test_aggregator_refusals(model, given):
    if not isinstance(given, str):
        # of the wrong kind: refused by the graph's option check, naming what it takes
        with pytest.raises(TypeError, match=r"aggregator takes a text or None, not the int 5"):
            Graph(model, directed=True, weighted=False, aggregator=given)
        return
    with pytest.raises(ValueError) as refused:
        _validate_aggregator(given)
    assert str(refused.value) == AGGREGATOR_MESSAGE.format(given)

    model.use_cpp_compiler = False
    with pytest.raises(ValueError) as refused:
        Graph(model, directed=True, weighted=False, aggregator=given)
    assert str(refused.value) == AGGREGATOR_MESSAGE.format(given)
    assert model.use_cpp_compiler is True and not model._concepts


def test_aggregator_table():
    assert _AGGREGATORS == {"sum": "SUM", "max": "MAX", "min": "MIN", "mean": "AVG", "avg": "AVG"}
    assert list(_AGGREGATORS) == ["sum", "max", "min", "mean", "avg"]


def test_given_edge_concept_needs_a_weight_relationship_when_weighted(model):
    links = model.Concept("Link")
    with pytest.raises(ValueError) as refused:
        Graph(model, directed=True, weighted=True, edge_concept=links)
    assert str(refused.value) == (
        "Graph(edge_concept=..., weighted=True) requires edge_weight_relationship to be "
        "passed alongside it."
    )
    assert "Node" in model._concepts  # declared before the refusal, and kept
    assert "Edge" not in model._concepts

    # Unweighted, nothing else is required: the endpoints may stay None.
    g = Graph(model, directed=True, weighted=False, edge_concept=links)
    assert g._edge_concept is links
    assert g.EdgeSrc is None and g.EdgeDst is None and g.EdgeWeight is None
    assert "Edge" not in model._concepts


def test_given_edge_concept_keeps_the_given_relationships_unchecked(model):
    person = model.Concept("Person", identify_by={"name": String})
    knows = model.Concept("Knows")
    knows.a = model.Relationship(f"{knows} from {person}")
    knows.b = model.Relationship(f"{knows} to {person}")
    knows.w = model.Property(f"{knows} has {Float:w}")
    given = (knows.a, knows.b, knows.w)
    g = Graph(
        model,
        directed=False,
        weighted=True,
        node_concept=person,
        edge_concept=knows,
        edge_src_relationship=given[0],
        edge_dst_relationship=given[1],
        edge_weight_relationship=given[2],
    )
    assert (g.EdgeSrc, g.EdgeDst, g.EdgeWeight) == given
    assert set(model._concepts) == {"Person", "Knows"}
    text = serialize_node(g.degree()(g.Node.ref("p"), Integer.ref("d")))
    assert (
        "[5,node_concept,Person][5,edge_concept,Knows][5,src_concept,Person]"
        "[5,dst_concept,Person][5,src_rel,a][5,dst_rel,b][5,weight_rel,w]"
    ) in text


def test_given_node_concept_with_and_without_an_existing_edge(model):
    person = model.Concept("Person", identify_by={"name": String})
    g = Graph(model, directed=True, weighted=False, node_concept=person)
    assert "Node" not in model._concepts
    assert g._node_concept is person
    assert g.EdgeSrc.prop_obj.target_concept_name == "Person"
    assert g.EdgeDst.prop_obj.target_concept_name == "Person"


def test_given_node_concept_adopts_the_earlier_edge_unchanged(model):
    Graph(model, directed=True, weighted=False)
    city = model.Concept("City", identify_by={"code": String})
    g = Graph(model, directed=True, weighted=False, node_concept=city)
    assert g._node_concept is city and g._edge_concept is model._concepts["Edge"]
    assert g.EdgeSrc.prop_obj.target_concept_name == "Node"


@pytest.mark.parametrize("weighted", [False, True])
def test_relationships_passed_without_an_edge_concept_are_replaced(model, weighted):
    other = model.Concept("Other")
    other.r = model.Relationship(f"{other} has r {other}")
    passed = other.r
    g = Graph(
        model,
        directed=True,
        weighted=weighted,
        edge_src_relationship=passed,
        edge_dst_relationship=passed,
        edge_weight_relationship=passed,
    )
    assert g.EdgeSrc._name == "src" and g.EdgeDst._name == "dst"
    if weighted:
        assert g.EdgeWeight._name == "weight"
    else:
        assert g.EdgeWeight is passed


def test_adopted_edge_without_endpoints_fails_on_lookup(model):
    model.Concept("Edge")
    with pytest.raises(AttributeError):
        Graph(model, directed=True, weighted=True)
    assert "weight" in model._concepts["Edge"].properties  # added before the lookup, kept


@pytest.mark.parametrize(
    "call",
    [
        lambda m: Graph(m, True, False),
        lambda m: Graph(m, directed=True),
        lambda m: Graph(m, weighted=True),
        lambda m: Graph(m, directed=True, weighted=False, aggregate="sum"),
        lambda m: Graph(),
    ],
    ids=["flags by position", "weighted missing", "directed missing", "unknown keyword", "bare"],
)
def test_constructor_binding_refusals(model, call):
    with pytest.raises(TypeError):
        call(model)
    assert not model._concepts


# ---------------------------------------------------------------------------
# Node and edge proxies
# ---------------------------------------------------------------------------


def test_node_proxy_forwards_to_the_current_node_concept(model):
    g = Graph(model, directed=True, weighted=False)
    node = g._node_concept
    assert g.Node.identify_by is node.identify_by
    g.Node.label = model.Property(f"{node} has {String:label}")
    assert node.properties["label"].name == "label"
    assert g.Node.label.prop_obj is node.label.prop_obj
    with pytest.raises(AttributeError, match="Concept 'Node' has no attribute '_hidden'"):
        g.Node._hidden  # noqa: B018 - the lookup is what is tested

    # Replacing the graph's concept retargets the proxy; it caches nothing.
    city = model.Concept("City", identify_by={"code": String})
    g._node_concept = city
    ref = g.Node.ref("c")
    assert isinstance(ref, ConceptReference) and ref.concept is city
    assert g.Node.identify_by is city.identify_by


def test_proxy_graph_attribute_stays_on_the_proxy(model):
    g = Graph(model, directed=True, weighted=False)
    person = model.Concept("Person", identify_by={"name": String})
    other = Graph(model, directed=False, weighted=False, node_concept=person)
    proxy = g.Node
    proxy.graph = other
    assert proxy.graph is other and g.Node.ref("x").concept is person
    assert "graph" not in vars(g._node_concept) and "graph" not in vars(person)


def test_node_proxy_new_and_ref_pass_arguments_through(model):
    g = Graph(model, directed=True, weighted=False)
    assert g.Node.new(id="a")._properties == {"id": "a"}
    assert g.Node.new({"id": "b"})._properties == {"id": "b"}
    ref = g.Node.ref("n")
    assert isinstance(ref, ConceptReference) and ref.concept is g._node_concept
    edge_ref = g.Edge.ref("e")  # no own ref: reached through forwarding
    assert isinstance(edge_ref, ConceptReference) and edge_ref.concept is g._edge_concept


def test_proxies_are_plain_objects(model):
    g = Graph(model, directed=True, weighted=False)
    assert not isinstance(g.Node, Concept) and not isinstance(g.Edge, Concept)
    with pytest.raises(TypeError):
        g.Node()
    assert hash(g.Node) == object.__hash__(g.Node)


@pytest.mark.parametrize(
    ("args", "kwargs", "fields"),
    [
        (("a", "b"), {}, {"src": "a", "dst": "b"}),
        (("a", "b", 0), {}, {"src": "a", "dst": "b", "weight": 0}),
        ((), {}, {}),
        ((), {"dst": "b", "weight": 2.5}, {"dst": "b", "weight": 2.5}),
        ((None, "", False), {}, {"dst": "", "weight": False}),
    ],
)
def test_edge_new_passes_the_given_fields(model, args, kwargs, fields):
    g = Graph(model, directed=True, weighted=True)
    created = g.Edge.new(*args, **kwargs)
    assert created._properties == fields and list(created._properties) == list(fields)
    assert created._concept is g._edge_concept


def test_edge_new_refusals(model):
    g = Graph(model, directed=True, weighted=False)
    with pytest.raises(TypeError):
        g.Edge.new(src="a", label="x")
    with pytest.raises(TypeError):
        g.Edge.new("a", "b", 1.0, 2)


# ---------------------------------------------------------------------------
# The algorithm catalogue
# ---------------------------------------------------------------------------

N = "node"  # stands for the graph's node concept in the table below
NODE_SET = {"full": None, "from_": None, "to": None, "between": None}

# method: (arity, column types, recorded parameters with their defaults)
CATALOGUE = {
    "num_nodes": (1, [Integer], {}),
    "num_edges": (1, [Integer], {}),
    "neighbor": (2, [N, N], {"of": None}),
    "inneighbor": (2, [N, N], {"of": None}),
    "outneighbor": (2, [N, N], {"of": None}),
    "common_neighbor": (3, [N, N, N], NODE_SET),
    "degree": (2, [N, Integer], {"of": None}),
    "indegree": (2, [N, Integer], {"of": None}),
    "outdegree": (2, [N, Integer], {"of": None}),
    "weighted_degree": (2, [N, Float], {"of": None}),
    "weighted_indegree": (2, [N, Float], {"of": None}),
    "weighted_outdegree": (2, [N, Float], {"of": None}),
    "degree_centrality": (2, [N, Float], {"of": None}),
    "eigenvector_centrality": (
        2,
        [N, Float],
        {"tolerance": 1e-06, "max_iter": 200, "diagnostic_info": False},
    ),
    "betweenness_centrality": (2, [N, Float], {"num_pivots": 100, "diagnostic_info": False}),
    "pagerank": (
        2,
        [N, Float],
        {"damping_factor": 0.85, "tolerance": 1e-06, "max_iter": 200, "diagnostic_info": False},
    ),
    "triangle": (3, [N, N, N], {"full": None}),
    "unique_triangle": (3, [N, N, N], {"full": None}),
    "num_triangles": (1, [Integer], {}),
    "triangle_count": (2, [N, Integer], {"of": None}),
    "local_clustering_coefficient": (2, [N, Float], {"of": None}),
    "average_clustering_coefficient": (1, [Float], {}),
    "reachable": (2, [N, N], {**NODE_SET, "use_cache": False}),
    "distance": (3, [N, N, Float], NODE_SET),
    "weakly_connected_component": (2, [N, Integer], {"of": None, "use_cache": False}),
    "is_connected": (1, [Boolean], {"use_cache": False}),
    "is_acyclic": (1, [Boolean], {}),
    "jaccard_similarity": (3, [N, N, Float], NODE_SET),
    "cosine_similarity": (3, [N, N, Float], NODE_SET),
    "adamic_adar": (3, [N, N, Float], NODE_SET),
    "preferential_attachment": (3, [N, N, Float], NODE_SET),
    "infomap": (
        2,
        [N, Integer],
        {
            "max_levels": 1,
            "max_sweeps": 10,
            "level_tolerance": 0.01,
            "sweep_tolerance": 0.0001,
            "teleportation_rate": 0.15,
            "visit_rate_tolerance": 1e-15,
            "randomization_seed": 8675309,
            "diagnostic_info": False,
        },
    ),
    "louvain": (
        2,
        [N, Integer],
        {
            "max_levels": 1,
            "max_sweeps": 10,
            "level_tolerance": 0.01,
            "sweep_tolerance": 0.0001,
            "randomization_seed": 8675309,
            "diagnostic_info": False,
        },
    ),
    "leiden": (2, [N, Integer], {"resolution": 1.0, "max_levels": 100, "of": None}),
    "label_propagation": (
        2,
        [N, Integer],
        {
            "max_sweeps": 10,
            "sweep_tolerance": 0.0001,
            "randomization_seed": 8675309,
            "diagnostic_info": False,
        },
    ),
}

# Parameters that may only be given by keyword.
KEYWORD_ONLY = {"of", "full", "from_", "to", "between", "use_cache", "diagnostic_info"}
WITH_EXTRA_KEYWORDS = {"reachable", "weakly_connected_component", "is_connected"}


def _graph(model) -> Graph:
    return Graph(model, directed=True, weighted=False)


def test_the_catalogue_is_the_class_in_order():
    methods = [name for name in vars(Graph) if not name.startswith("_")]
    expected = list(CATALOGUE)
    expected.insert(expected.index("is_connected"), "diameter_range")
    assert methods == expected and len(methods) == 36


@pytest.mark.parametrize("method", list(CATALOGUE))
def test_each_method_records_its_algorithm(model, method):
    arity, types, parameters = CATALOGUE[method]
    g = _graph(model)
    rel = getattr(g, method)()

    assert type(rel) is GraphAlgorithmRelationship
    assert rel.algo_name == method and type(rel.algo_name) is str
    assert rel.name == method and rel.name._relationship is rel
    assert rel.graph is g and rel.model is model
    assert rel.arity == arity == len(rel.column_types)
    assert rel.column_types == [g._node_concept if t is N else t for t in types]
    assert list(rel.kwargs.items()) == list(parameters.items())

    # The signature: defaults as recorded, keyword-only markers, extra keywords
    # only where the catalogue allows them.
    signature = inspect.signature(getattr(Graph, method))
    declared = [p for p in signature.parameters.values() if p.name != "self"]
    named = [p for p in declared if p.kind is not inspect.Parameter.VAR_KEYWORD]
    assert [(p.name, p.default) for p in named] == list(parameters.items())
    for p in named:
        keyword_only = p.kind is inspect.Parameter.KEYWORD_ONLY
        assert keyword_only == (p.name in KEYWORD_ONLY), p.name
    extra = [p for p in declared if p.kind is inspect.Parameter.VAR_KEYWORD]
    assert bool(extra) == (method in WITH_EXTRA_KEYWORDS)
    assert not any(p.kind is inspect.Parameter.VAR_POSITIONAL for p in declared)

    # Every call is a new relationship with a new column-type list.
    again = getattr(g, method)()
    assert again is not rel and again.column_types is not rel.column_types
    assert hash(again) != hash(rel)


@pytest.mark.parametrize("method", sorted(set(CATALOGUE) - WITH_EXTRA_KEYWORDS))
def test_undeclared_keywords_are_refused(model, method):
    with pytest.raises(TypeError):
        getattr(_graph(model), method)(unknown=1)


def test_diameter_range_is_a_pair(model):
    g = _graph(model)
    pair = g.diameter_range()
    assert isinstance(pair, tuple) and len(pair) == 2
    for rel, name in zip(pair, ("min_bound", "max_bound"), strict=True):
        assert isinstance(rel, GraphAlgorithmRelationship)
        assert rel.name == name and rel.algo_name == name
        assert rel.arity == 1 and rel.column_types == [Integer] and rel.kwargs == {}
    with pytest.raises(TypeError):
        g.diameter_range(full=True)


def test_calling_forms(model):
    g = _graph(model)
    node = g.Node.ref("n")

    assert g.pagerank(0.9).kwargs["damping_factor"] == 0.9
    assert list(g.pagerank(0.5, 1e-3, 10, diagnostic_info=True).kwargs.values()) == [
        0.5,
        1e-3,
        10,
        True,
    ]
    with pytest.raises(TypeError):
        g.pagerank(0.5, 1e-3, 10, True)  # diagnostic_info is keyword-only

    assert g.degree(of=node).kwargs == {"of": node}
    with pytest.raises(TypeError):
        g.degree(node)

    reach = g.reachable(from_=node, to=g.Node)
    assert list(reach.kwargs.items()) == [
        ("full", None),
        ("from_", node),
        ("to", g.Node),
        ("between", None),
        ("use_cache", False),
    ]

    leiden = g.leiden(0.5)
    assert leiden.kwargs == {"resolution": 0.5, "max_levels": 100, "of": None}
    leiden = g.leiden(0.5, 7, of=node)
    assert list(leiden.kwargs.items()) == [("resolution", 0.5), ("max_levels", 7), ("of", node)]
    with pytest.raises(TypeError):
        g.leiden(0.5, 7, node)

    assert g.infomap(3).kwargs["max_levels"] == 3
    assert g.label_propagation(5, 0.1, 42).kwargs["randomization_seed"] == 42


@pytest.mark.parametrize("method", sorted(WITH_EXTRA_KEYWORDS))
def test_extra_keywords_follow_the_declared_ones(model, method):
    g = _graph(model)
    rel = getattr(g, method)(zeta=1, alpha=None)
    declared = list(CATALOGUE[method][2].items())
    assert list(rel.kwargs.items()) == [*declared, ("zeta", 1), ("alpha", None)]
    assert list(rel.kwargs)[len(declared) - 1] == "use_cache"
    for clash in ("graph", "name", "arity", "column_types"):
        with pytest.raises(TypeError):
            getattr(g, method)(**{clash: 1})
    with pytest.raises(TypeError):
        getattr(g, method)(1)  # no further positional arguments


def test_values_are_not_validated(model):
    g = _graph(model)
    assert g.pagerank(damping_factor=7, max_iter=-1).kwargs["max_iter"] == -1
    assert g.leiden(resolution=0).kwargs["resolution"] == 0


def test_node_concept_is_read_at_call_time(model):
    g = _graph(model)
    before = g.degree()
    city = model.Concept("City", identify_by={"code": String})
    g._node_concept = city
    assert before.column_types[0] is model._concepts["Node"]
    assert g.degree().column_types == [city, Integer]
    assert g.triangle().column_types == [city, city, city]


# ---------------------------------------------------------------------------
# The relationship object
# ---------------------------------------------------------------------------


def test_algorithm_relationship_attributes(model):
    g = _graph(model)
    rel = GraphAlgorithmRelationship(g, "degree", 2, [Integer], of=None, z=3)
    assert list(vars(rel)) == [
        "model",
        "graph",
        "name",
        "algo_name",
        "arity",
        "column_types",
        "kwargs",
        "is_concept_to_concept",
        "mapped_to",
        "source_concept_name",
        "target_concept_name",
    ]
    assert isinstance(rel, Relationship)
    assert isinstance(rel.name, RelationshipName) and rel.name._relationship is rel
    assert str(rel) == "degree" and rel.algo_name == rel.name
    assert rel.kwargs == {"of": None, "z": 3}
    assert rel.is_concept_to_concept is False and rel.mapped_to is None
    assert rel.source_concept_name is None and rel.target_concept_name is None
    by_keyword = GraphAlgorithmRelationship(graph=g, name="pagerank", arity=2, column_types=[])
    assert by_keyword.name == "pagerank" and by_keyword.kwargs == {}


def test_algorithm_relationship_makes_no_schema(model):
    g = _graph(model)
    rel = g.degree()
    tables = model.con.execute("SELECT count(*) FROM duckdb_tables()").fetchall()
    assert rel._sync_schema(g._node_concept) is None
    rel.bind_name(g._node_concept, "degree_of")  # binding ends in _sync_schema
    model.con.execute("SELECT 1")  # flushes whatever was queued for the engine
    assert model.con.execute("SELECT count(*) FROM duckdb_tables()").fetchall() == tables


def test_calls_keep_their_arguments_unchecked(model):
    g = _graph(model)
    rel = g.degree()
    node = g.Node.ref("n")
    for args in ((node,), (node, Integer.ref("d"), Integer.ref("x"))):
        call = rel(*args)
        assert isinstance(call, RelationshipCall)
        assert call.rel is rel and call.args == args


def test_the_second_layout_publishes_the_same_graph_classes():
    import korvo_duckdb
    from korvo_duckdb.reasoners import graph as primary
    from korvo_duckdb.semantics.reasoners import graph as second

    assert second.Graph is primary.Graph is korvo_duckdb.Graph
    for name in ("GraphNodeProxy", "GraphEdgeProxy", "GraphAlgorithmRelationship"):
        assert getattr(second, name) is getattr(primary, name)


def test_the_second_layout_publishes_the_same_prescriptive_names():
    from korvo_duckdb.reasoners import prescriptive as primary
    from korvo_duckdb.semantics.reasoners import prescriptive as second

    for name in primary.__all__:
        assert getattr(second, name) is getattr(primary, name)


def test_a_reading_names_the_graphs_node_and_edge_concepts(model):
    """``{g.Node}`` in a reading is the node concept, as ``{Node}`` would be."""
    g = Graph(model, directed=True, weighted=False)
    P = model.Concept("Person", identify_by={"id": Integer})
    P.owns = model.Relationship(f"{P} owns {g.Node}")
    P.drew = model.Relationship(f"{P} drew {g.Edge:drawn}")
    assert f"{g.Node}" == f"{g._node_concept}" and f"{g.Edge:drawn}" == f"{g._edge_concept:drawn}"
    assert str(g.Node) == str(g._node_concept)
    assert P.owns.prop_obj.target_concept_name == "Node"
    assert P.drew.prop_obj.target_concept_name == "Edge"
    model.define(P.new(id=1), g.Node.new(id="n1"))
    model.define(P.owns(P.lookup(id=1), g.Node.lookup(id="n1")))
    n = g.Node.ref()
    owned = model.where(P.owns(P, n)).select(P.id.alias("p"), n.id.alias("n")).to_dict()
    assert owned == [{"p": 1, "n": "n1"}]
