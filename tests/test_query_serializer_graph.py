"""Graph-algorithm calls as text: every algorithm's row, the graph's options,
the recorded parameters and the refusals; every text read back by the engine."""

from __future__ import annotations

from types import SimpleNamespace

import pytest
from compiler_fixtures import build_world_with_refs
from test_ast_roundtrip import READER_FAULTS, compile_outcome

from korvo_duckdb.compiler.ast_serializer import serialize_node
from korvo_duckdb.compiler.ast_serializer_graph import ALGO_COLUMNS
from korvo_duckdb.compiler.ast_serializer_query import serialize_query
from korvo_duckdb.concept import Concept
from korvo_duckdb.expression import PropertyReference
from korvo_duckdb.query import Query
from korvo_duckdb.reasoners.graph.graph_proxies import GraphAlgorithmRelationship
from korvo_duckdb.types import Float


def make_graph(w, **fields) -> SimpleNamespace:
    """An undirected, unweighted graph of Person nodes and Knows edges, endpoints knows_src/dst."""
    if "Knows" not in w.__dict__:
        w.Knows = Concept(w.model, "Knows")
    knows = w.Knows
    endpoint = SimpleNamespace(target_concept_name="Person")
    graph = SimpleNamespace(
        model=w.model,
        _node_concept=w.Person,
        _edge_concept=knows,
        _edge_src_relationship=SimpleNamespace(name="knows_src", **vars(endpoint)),
        _edge_dst_relationship=SimpleNamespace(name="knows_dst", **vars(endpoint)),
        _edge_weight_relationship=None,
        directed=False,
        weighted=False,
        aggregator=None,
    )
    graph.__dict__.update(fields)
    return graph


# Keywords each algorithm records, with the reasoner's defaults (None: not given).
RECORDED = {
    "pagerank": {"damping_factor": 0.85, "tolerance": 1e-06, "max_iter": 200, "diagnostic_info": False},
    "eigenvector_centrality": {"tolerance": 1e-06, "max_iter": 100, "diagnostic_info": False},
    "betweenness_centrality": {"num_pivots": None, "diagnostic_info": False},
    "reachable": {"full": True, "from_": None, "to": None, "between": None, "use_cache": False},
    "weakly_connected_component": {"of": None, "use_cache": False},
    "is_connected": {"use_cache": False},
    "infomap": {"max_levels": 4, "max_sweeps": 8, "level_tolerance": 0.01, "sweep_tolerance": 0.0001, "teleportation_rate": 0.15, "visit_rate_tolerance": 1e-15, "randomization_seed": 8, "diagnostic_info": False},
    "louvain": {"max_levels": 4, "max_sweeps": 20, "level_tolerance": 0.01, "sweep_tolerance": 0.0001, "randomization_seed": 8, "diagnostic_info": False},
    "label_propagation": {"max_sweeps": 20, "sweep_tolerance": 0.0001, "randomization_seed": 8, "diagnostic_info": False},
    "leiden": {"resolution": 1.0, "max_levels": 3, "of": None},
    "triangle": {"full": False},
    "unique_triangle": {"full": False},
}  # fmt: skip
for _name in ("distance", "jaccard_similarity", "cosine_similarity", "adamic_adar",
              "preferential_attachment", "common_neighbor"):  # fmt: skip
    RECORDED[_name] = {"full": False, "from_": None, "to": None, "between": None}
for _name in ("degree", "indegree", "outdegree", "weighted_degree", "weighted_indegree",
              "weighted_outdegree", "degree_centrality", "local_clustering_coefficient",
              "neighbor", "inneighbor", "outneighbor", "triangle_count"):  # fmt: skip
    RECORDED[_name] = {"of": None}

# Every row: the algorithm, its result columns, and the parameter options the
# recorded keywords above give.
ROWS = [
    ("num_nodes", "count", ""),
    ("num_edges", "count", ""),
    *((n, f"node node_{n}", "") for n in ("degree", "indegree", "outdegree")),
    *((n, f"node node_{n}", "") for n in ("weighted_degree", "weighted_indegree", "weighted_outdegree")),
    ("degree_centrality", "node centrality", ""),
    ("pagerank", "node score", "damping_factor=0.85 tolerance=1e-06 max_iter=200 diagnostic_info=0"),
    ("eigenvector_centrality", "node centrality", "tolerance=1e-06 max_iter=100 diagnostic_info=0"),
    ("betweenness_centrality", "node centrality", "diagnostic_info=0"),
    ("reachable", "node_u node_v", "full=1 use_cache=0"),
    ("distance", "node_u node_v score", "full=0"),
    ("weakly_connected_component", "node component_id", "use_cache=0"),
    ("min_bound", "value", ""),
    ("max_bound", "value", ""),
    ("is_connected", "connected", "use_cache=0"),
    ("is_acyclic", "acyclic", ""),
    *((n, "node_u node_v score", "full=0") for n in ("jaccard_similarity", "cosine_similarity", "adamic_adar", "preferential_attachment")),
    ("infomap", "node community_label", "max_levels=4 max_sweeps=8 level_tolerance=0.01 sweep_tolerance=0.0001 teleportation_rate=0.15 visit_rate_tolerance=1e-15 randomization_seed=8 diagnostic_info=0"),
    ("louvain", "node community_label", "max_levels=4 max_sweeps=20 level_tolerance=0.01 sweep_tolerance=0.0001 randomization_seed=8 diagnostic_info=0"),
    ("label_propagation", "node community_label", "max_sweeps=20 sweep_tolerance=0.0001 randomization_seed=8 diagnostic_info=0"),
    ("leiden", "node community_label", "resolution=1.0 max_levels=3"),
    ("local_clustering_coefficient", "node coefficient", ""),
    ("average_clustering_coefficient", "coefficient", ""),
    ("neighbor", "node neighbor_node", ""),
    ("inneighbor", "node inneighbor_node", ""),
    ("outneighbor", "node outneighbor_node", ""),
    ("common_neighbor", "node_u node_v common_neighbor_node", "full=0"),
    ("triangle", "node_a node_b node_c", "full=0"),
    ("unique_triangle", "node_a node_b node_c", "full=0"),
    ("num_triangles", "count", ""),
    ("triangle_count", "node triangle_count", ""),
]  # fmt: skip

FIXED = (
    "[5,node_concept,Person][5,edge_concept,Knows][5,src_concept,Person][5,dst_concept,Person]"
    "[5,src_rel,knows_src][5,dst_rel,knows_dst][5,weight_rel,][5,directed,0][5,weighted,0]"
    "[5,aggregator,]"
)


def test_the_table_has_every_algorithm_once():
    assert len(ROWS) == 37 and [r[0] for r in ROWS] == list(ALGO_COLUMNS)


@pytest.mark.parametrize(("name", "columns", "params"), ROWS, ids=[r[0] for r in ROWS])
def test_every_algorithm_is_written_with_its_columns_and_parameters(engine, name, columns, params):
    w = build_world_with_refs()
    graph = make_graph(w)
    algorithm = GraphAlgorithmRelationship(graph, name, 1, **RECORDED.get(name, {}))
    results = [w.Person.ref(f"r{i}") for i in range(1, len(columns.split()))]
    call = algorithm(w.p, *results)
    column_nodes = "".join(f"[5,,{c}]" for c in columns.split())
    param_nodes = "".join(f"[5,param_{k},{v}]" for k, v in (p.split("=") for p in params.split()))
    targets = "".join(f"[5,,r{i}]" for i in range(1, len(columns.split())))
    expected = f"[14,{name},p,{targets}[16,{name},,{column_nodes}{FIXED}{param_nodes}]]"
    assert serialize_node(call) == expected

    query = Query(w.model, [call]).cross_join()
    query.projections = [w.p, *results]
    outcome = compile_outcome(engine, serialize_query(query))
    assert not any(fault in outcome for fault in READER_FAULTS), outcome


def test_the_pagerank_example_byte_for_byte():
    w = build_world_with_refs()
    score = Float.ref("s")
    pagerank = GraphAlgorithmRelationship(make_graph(w), "pagerank", 2, **RECORDED["pagerank"])
    assert serialize_node(pagerank(w.p, score)) == (
        "[14,pagerank,p,[5,,s][16,pagerank,,[5,,node][5,,score][5,node_concept,Person]"
        "[5,edge_concept,Knows][5,src_concept,Person][5,dst_concept,Person][5,src_rel,knows_src]"
        "[5,dst_rel,knows_dst][5,weight_rel,][5,directed,0][5,weighted,0][5,aggregator,]"
        "[5,param_damping_factor,0.85][5,param_tolerance,1e-06][5,param_max_iter,200]"
        "[5,param_diagnostic_info,0]]]"
    )


def _options(text: str) -> str:
    return text[text.index("[5,node_concept") : text.index("[5,aggregator")]


def test_graph_options_follow_the_edge_concept_and_its_relations():
    w = build_world_with_refs()
    bare = make_graph(
        w,
        _edge_src_relationship=None,
        _edge_dst_relationship=None,
        directed=True,
        weighted=True,
        aggregator="mean",
    )
    text = serialize_node(GraphAlgorithmRelationship(bare, "num_edges", 1)(w.p))
    assert text == (
        "[14,num_edges,p,[16,num_edges,,[5,,count][5,node_concept,Person][5,edge_concept,Knows]"
        "[5,src_concept,Person][5,dst_concept,Person][5,src_rel,][5,dst_rel,][5,weight_rel,]"
        "[5,directed,1][5,weighted,1][5,aggregator,mean]]]"
    )

    # An unregistered target stays at the node concept; a property's target is followed.
    w.model._concepts["Company"] = w.Company
    through_property = PropertyReference(w.Knows, "to_company", w.Person.employer.prop_obj)
    graph = make_graph(
        w,
        _edge_src_relationship=SimpleNamespace(name="src", target_concept_name="Nowhere"),
        _edge_dst_relationship=through_property,
        _edge_weight_relationship=SimpleNamespace(_name="w eight", name="ignored"),
    )
    text = serialize_node(GraphAlgorithmRelationship(graph, "num_edges", 1)(w.p))
    assert _options(text) == (
        "[5,node_concept,Person][5,edge_concept,Knows][5,src_concept,Person]"
        "[5,dst_concept,Company][5,src_rel,src][5,dst_rel,to_company][5,weight_rel,w%20eight]"
        "[5,directed,0][5,weighted,0]"
    )


def test_parameters_name_node_sets_by_alias_and_escape_names():
    w = build_world_with_refs()
    algorithm = GraphAlgorithmRelationship(
        make_graph(w), "degree", 2, of=w.q, at=w.Company, missing=None, **{"odd key": "a,b"}
    )
    text = serialize_node(algorithm(w.p, w.o))
    assert (
        text.endswith("[5,param_of,q][5,param_at,companies][5,param_odd%20key,a%2Cb]]]")
        and "[5,,o][16,degree,," in text
    )


@pytest.mark.parametrize(
    ("name", "kwargs", "message"),
    [
        (
            "degree",
            {"of": ""},
            "degree(of=...) was given a str, which resolves to no query alias -- the graph "
            "operator would receive an empty one. This parameter names a node set by its alias, "
            "so pass a concept or a concept reference (of=Node, or of=Node.ref()) and express "
            "any predicate on those nodes as an ordinary filter in the query. Selecting a node "
            "set with a relationship is not supported.",
        ),
        ("spectral", {}, "no result-column schema registered for graph algorithm 'spectral'"),
        # The parameter is judged before the name.
        ("spectral", {"of": ""}, "spectral(of=...) was given a str"),
    ],
)
def test_refusals(name, kwargs, message):
    w = build_world_with_refs()
    algorithm = GraphAlgorithmRelationship(make_graph(w), name, 1, **kwargs)
    with pytest.raises(ValueError) as refused:
        serialize_node(algorithm(w.p))
    assert str(refused.value).startswith(message)
    with pytest.raises(IndexError):
        serialize_node(algorithm())
