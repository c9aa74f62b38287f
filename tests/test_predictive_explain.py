"""GNN explanation tables, views and concepts, on real models with the engine loaded.

The graph holds people and companies whose row indices collide (person 2 and
company "acme" are both row 0), linked by jobs, a knows relationship and an
owner relationship. The neighbour fallback's rows are checked against SQL
written by hand over the link tables; the views and concepts against the
tables; the trained back ends' explainers are stood in for by functions that
record their arguments, since those back ends do not exist yet.
"""

from __future__ import annotations

from collections import Counter

import numpy as np
import pytest

from korvo_duckdb.reasoners.graph.graph import Graph
from korvo_duckdb.reasoners.predictive import predictive_explain
from korvo_duckdb.reasoners.predictive.predictive import GNN
from korvo_duckdb.reasoners.predictive.predictive_data import prepare_gnn_data
from korvo_duckdb.types import Integer, String


class Encoder:
    """A feature encoder that encodes every node as one zero feature."""

    category = continuous = datetime = integer = text = ()

    def fit_transform(self, concept_name, df):
        return np.zeros((len(df), 1))

    def transform(self, concept_name, df):
        return np.zeros((len(df), 1))


def rows(model, sql: str, params=None) -> Counter:
    return Counter(tuple(row) for row in model.con.execute(sql, params or []).fetchall())


def bridge(model, concept: str, rel: str) -> str:
    return model._concepts[concept].properties[rel].bridge_for(concept).table_name


@pytest.fixture
def est(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    company = model.Concept("Company", identify_by={"code": String})
    job = model.Concept("Job", identify_by={"jid": Integer})
    job.who = model.Relationship(f"{job} held by {person}")
    job.where_ = model.Relationship(f"{job} at {company}")
    person.knows = model.Relationship(f"{person} knows {person:friend}")
    company.owner = model.Relationship(f"{company} owned by {person}")
    model.define(*(person.new(pid=i) for i in (1, 2, 3, 4)))
    model.define(*(company.new(code=c) for c in ("acme", "globex", "o'neil")))
    jobs = [(10, 1, "acme"), (11, 2, "acme"), (12, 2, "globex")]
    model.define(
        *(
            job.new(jid=j, who=person.lookup(pid=p), where_=company.lookup(code=c))
            for j, p, c in jobs
        )
    )
    model.define(
        person.knows(person.lookup(pid=1), person.lookup(pid=2)),
        person.knows(person.lookup(pid=3), person.lookup(pid=1)),
    )
    model.define(
        company.owner(company.lookup(code="acme"), person.lookup(pid=3)),
        company.owner(company.lookup(code="o'neil"), person.lookup(pid=1)),
    )
    g = Graph(
        model,
        directed=True,
        weighted=False,
        edge_concept=job,
        edge_src_relationship=job.who,
        edge_dst_relationship=job.where_,
    )
    gnn = GNN(graph=g, property_transformer=Encoder(), train=person)
    prepare_gnn_data(gnn)
    gnn.train_cname = "Person"
    return gnn


def all_links_sql(model) -> str:
    """Every link of the graph as (src, dst) text, written out by hand."""
    who, where = bridge(model, "Job", "who"), bridge(model, "Job", "where_")
    knows, owner = bridge(model, "Person", "knows"), bridge(model, "Company", "owner")
    return f"""
        SELECT CAST(w.target_id AS VARCHAR) AS src, CAST(c.target_id AS VARCHAR) AS dst
          FROM "{who}" w JOIN "{where}" c ON w.source_id = c.source_id
        UNION ALL SELECT CAST(source_id AS VARCHAR), CAST(target_id AS VARCHAR) FROM "{knows}"
        UNION ALL SELECT CAST(source_id AS VARCHAR), CAST(target_id AS VARCHAR) FROM "{owner}"
    """


def expected(model, target: str) -> tuple[Counter, Counter]:
    """(node rows, edge rows) the fallback should write for a Person target, by hand."""
    touching = f"SELECT DISTINCT src, dst FROM ({all_links_sql(model)}) WHERE src = ? OR dst = ?"
    edges = rows(
        model, f"SELECT ?, src, dst, 0.8::DOUBLE FROM ({touching})", [target, target, target]
    )
    nodes = rows(
        model,
        f"""SELECT ?, node, CASE WHEN node = ? THEN 1.0::DOUBLE ELSE 0.8::DOUBLE END FROM (
              SELECT ? AS node UNION SELECT src FROM ({touching}) UNION SELECT dst FROM ({touching}))""",
        [target, target, target, target, target, target, target],
    )
    return nodes, edges


def names(gnn) -> dict:
    g = gnn.gnn_name
    return {
        "node_tbl": f"drev_explain_nodes_{g}",
        "edge_tbl": f"drev_explain_edges_{g}",
        "node_view": f"explain_nodes_{g}",
        "edge_view": f"explain_edges_{g}",
    }


def written(gnn) -> dict[str, Counter]:
    m, n = gnn.model, names(gnn)
    return {key: rows(m, f'SELECT * FROM "{name}"') for key, name in n.items()}


def concept_rows(model, exp_node, exp_edge) -> tuple[Counter, Counter]:
    n, e = exp_node.ref("n"), exp_edge.ref("e")
    nodes = model.select(n.node, n.weight).to_df()
    edges = model.select(e.src, e.dst, e.weight).to_df()
    return Counter(map(tuple, nodes.values.tolist())), Counter(map(tuple, edges.values.tolist()))


def without_target(counter: Counter) -> Counter:
    return Counter({row[1:]: k for row, k in counter.items()})


# -- neighbour fallback ---------------------------------------------------------


@pytest.mark.parametrize(
    "target",
    [
        2,  # row 0, like company "acme": acme's own links are not person 2's
        1,  # source and destination of knows, destination of owner
        3,  # edges of two types, once as source, once as destination
        "3",  # the text form finds the same node, and is written once
        4,  # a person without links
        99,  # not a node of the graph
    ],
)
def test_fallback_writes_every_link_touching_the_target(est, target):
    model = est.model
    exp_node, exp_edge = predictive_explain.explain(est, target, top_k=1)

    want_nodes, want_edges = expected(model, str(target))
    got = written(est)
    assert got["node_tbl"] == want_nodes
    assert got["edge_tbl"] == want_edges  # every link, whatever top_k
    assert got["node_view"] == without_target(want_nodes)
    assert got["edge_view"] == without_target(want_edges)
    if target in (4, 99):
        assert got["node_tbl"] == Counter({(str(target), str(target), 1.0): 1})
        assert got["edge_tbl"] == Counter()

    assert (exp_node.name, exp_edge.name) == (
        f"ExplainNode_{est.gnn_name}",
        f"ExplainEdge_{est.gnn_name}",
    )
    assert (exp_node.table_name, exp_edge.table_name) == (
        names(est)["node_view"],
        names(est)["edge_view"],
    )
    assert model._concepts[exp_node.name] is exp_node
    assert concept_rows(model, exp_node, exp_edge) == (got["node_view"], got["edge_view"])


def test_fallback_neighbours_of_person_2_by_key(est):
    # The hand-written expectation, spelled out once: row 0 is shared with
    # "acme", whose links from person 1 and to person 3 must not appear.
    predictive_explain.explain(est, 2)
    got = written(est)
    assert without_target(got["edge_tbl"]) == Counter(
        {("2", "acme", 0.8): 1, ("2", "globex", 0.8): 1, ("1", "2", 0.8): 1}
    )
    assert without_target(got["node_tbl"]) == Counter(
        {("2", 1.0): 1, ("acme", 0.8): 1, ("globex", 0.8): 1, ("1", 0.8): 1}
    )


def test_two_targets_in_turn_and_two_estimators(est):
    model = est.model
    first_node, first_edge = est.explain(2)
    second_node, second_edge = est.explain(3)
    assert second_node is not first_node
    assert model._concepts[second_node.name] is second_node

    want_nodes, want_edges = expected(model, "3")
    got = written(est)
    assert (got["node_tbl"], got["edge_tbl"]) == (want_nodes, want_edges)
    views = (got["node_view"], got["edge_view"])
    assert concept_rows(model, second_node, second_edge) == views
    # The first call's concepts read the same views, so they show target 3 now.
    assert concept_rows(model, first_node, first_edge) == views

    # Another estimator on the same graph has objects of its own.
    other = GNN(graph=est.graph, property_transformer=Encoder(), train=est.train_rel)
    prepare_gnn_data(other)
    other.train_cname = "Person"
    other_node, other_edge = other.explain(4)
    assert written(other)["node_view"] == Counter({("4", 1.0): 1})
    assert written(est) == got
    assert concept_rows(model, second_node, second_edge) == views
    assert other_node.name != second_node.name and other_edge.name != second_edge.name


def test_target_with_a_quote_is_filtered_by_its_text(est):
    # A company is the training concept here: its key holds a single quote.
    model = est.model
    est.train_cname = "Company"
    exp_node, exp_edge = est.explain("o'neil")
    got = written(est)
    assert got["node_view"] == Counter({("o'neil", 1.0): 1, ("1", 0.8): 1})
    assert got["edge_view"] == Counter({("o'neil", "1", 0.8): 1})
    assert got["edge_tbl"] == Counter({("o'neil", "o'neil", "1", 0.8): 1})
    assert concept_rows(model, exp_node, exp_edge) == (got["node_view"], got["edge_view"])


def test_without_a_training_concept_the_first_node_concept_is_explained(est):
    est.train_cname = None
    assert list(est.node_to_idx)[0] == "Company"
    predictive_explain.explain(est, "globex")
    assert written(est)["edge_view"] == Counter({("2", "globex", 0.8): 1})


# -- explainers of trained networks -------------------------------------------------


class Recorder:
    """Stands in for a back end's explainer: records its call, returns given entries."""

    def __init__(self, result) -> None:
        self.result = result
        self.calls: list = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


ENTRIES = (
    # The target again (as the graph holds it), a node twice, a pair twice
    # under two types and the reversed pair.
    [(2, 0.5), ("acme", 0.3), ("acme", 0.9), ("z", 0.25)],
    [("2", "acme", 0.4), ("2", "acme", 0.7), ("acme", "2", 0.2)],
)


@pytest.mark.parametrize("backend", ["torch", "array", "array_when_torch_lacks_data"])
def test_explainer_entries_are_written_once_each(est, monkeypatch, backend):
    torch_explainer, array_explainer = Recorder(ENTRIES), Recorder(ENTRIES)
    monkeypatch.setattr(predictive_explain, "torch_backend", lambda: (True, torch_explainer))
    monkeypatch.setattr(predictive_explain, "explain_gnn_numpy", array_explainer)
    if backend == "torch":
        est.torch_model, est.pyg_data = "net", "data"
    else:
        est.torch_model = "net" if backend == "array_when_torch_lacks_data" else None
        est.numpy_model, est.numpy_state = "arr", {"w": 1}
        est.seed = 7
    est.task_type = "regression"

    exp_node, exp_edge = est.explain(2)  # the entry point's defaults

    got = written(est)
    assert got["node_view"] == Counter({("2", 1.0): 1, ("acme", 0.3): 1, ("z", 0.25): 1})
    assert got["edge_view"] == Counter({("2", "acme", 0.4): 1, ("acme", "2", 0.2): 1})
    assert concept_rows(est.model, exp_node, exp_edge) == (got["node_view"], got["edge_view"])
    common = (2, est.node_to_idx, est.idx_to_node, "Person", "regression", 5)
    if backend == "torch":
        assert array_explainer.calls == []
        assert torch_explainer.calls == [(("net", "data", *common, "ood_robust", 0.1), {})]
    else:
        assert torch_explainer.calls == []
        # the same arguments as the torch explainer's, in the same places
        assert array_explainer.calls == [
            (("arr", {"w": 1}, *common, "ood_robust", 0.1), {"seed": 7})
        ]


def test_explainer_arguments_are_passed_through(est, monkeypatch):
    explainer = Recorder(([], []))
    monkeypatch.setattr(predictive_explain, "torch_backend", lambda: (True, explainer))
    est.torch_model, est.pyg_data = "net", "data"
    est.explain("99", 3, "gnnexplainer", 0.5)
    args, _ = explainer.calls[0]
    assert (args[2], args[7:]) == ("99", (3, "gnnexplainer", 0.5))
    # An explainer with nothing to say leaves the target's row alone.
    got = written(est)
    assert got["node_tbl"] == Counter({("99", "99", 1.0): 1}) and got["edge_tbl"] == Counter()


# -- refusals --------------------------------------------------------------------


@pytest.mark.parametrize(
    ("setup", "error", "message"),
    [
        (
            lambda gnn, mp: setattr(gnn, "train_cname", "Job"),
            KeyError,
            "'Job'",
        ),
        (
            lambda gnn, mp: (
                setattr(gnn, "numpy_model", "arr"),
                mp.setattr(predictive_explain, "explain_gnn_numpy", Recorder(([], [], []))),
            ),
            ValueError,
            "explain(): explain_gnn_numpy returned ([], [], []); expected a pair "
            "(node entries, edge entries)",
        ),
        (
            lambda gnn, mp: (
                setattr(gnn, "numpy_model", "arr"),
                mp.setattr(predictive_explain, "explain_gnn_numpy", Recorder(([("a",)], []))),
            ),
            ValueError,
            "explain(): node entry ('a',) is not a pair (node id, weight)",
        ),
        (
            lambda gnn, mp: (
                setattr(gnn, "numpy_model", "arr"),
                mp.setattr(predictive_explain, "explain_gnn_numpy", Recorder(([], [("a", "b")]))),
            ),
            ValueError,
            "explain(): edge entry ('a', 'b') is not a triple (source id, destination id, weight)",
        ),
        (
            lambda gnn, mp: (
                setattr(gnn, "numpy_model", "arr"),
                mp.setattr(
                    predictive_explain, "explain_gnn_numpy", Recorder(([("a", "heavy")], []))
                ),
            ),
            ValueError,
            "explain(): entry ('a', 'heavy') has weight 'heavy', not a real",
        ),
    ],
)
def test_refusals_keep_the_previous_explanation(est, monkeypatch, setup, error, message):
    est.explain(2)
    before = written(est)
    setup(est, monkeypatch)
    with pytest.raises(error) as caught:
        est.explain(3)
    assert str(caught.value) == message
    assert written(est) == before


def test_an_estimator_never_fitted_writes_nothing(model):
    g = Graph(model, directed=True, weighted=False)
    gnn = GNN(graph=g, property_transformer=Encoder())
    with pytest.raises(IndexError, match="list index out of range"):
        gnn.explain(1)
    tables = {row[0] for row in model.con.execute("SHOW TABLES").fetchall()}
    assert not any(gnn.gnn_name in name for name in tables)
