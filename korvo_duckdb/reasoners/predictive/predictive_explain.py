"""One GNN prediction explained as data of the model: weighted nodes and edges.

`explain` gathers the nodes and edges that weigh on one target node, from the
explainer of the back end that trained the estimator or, without a trained
network, from the edges that touch the target. It writes them into two tables
of the estimator, shows the target's rows through two views and declares a
concept over each view, so the explanation is queried like any other concept.

Every object is named after the estimator (its `gnn_name`), never after the
target: an estimator has one explanation at a time, and each call replaces it.

>>> nodes, edges = explain(gnn, 17)  # doctest: +SKIP
>>> n = nodes.ref("n")  # doctest: +SKIP
>>> model.select(n.node, n.weight).to_df()  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.concept import Concept
from korvo_duckdb.connection_lock import statement_lock_of
from korvo_duckdb.property import Property
from korvo_duckdb.reasoners.predictive import predictive_nn
from korvo_duckdb.reasoners.predictive.predictive_numpy import explain_gnn_numpy
from korvo_duckdb.sql_text import quote_identifier, sql_string_literal

__all__ = ["explain"]

# The weight of the target itself and of every neighbour-fallback entry.
_TARGET_WEIGHT = 1.0
_NEIGHBOUR_WEIGHT = 0.8


def torch_backend() -> tuple[bool, Any]:
    """(`HAS_TORCH_PYG`, `explain_gnn_local`) of the torch back end, asked at each call."""
    return predictive_nn.HAS_TORCH_PYG, predictive_nn.explain_gnn_local


# ----------------------------------------------------------------------
# Weighted nodes and edges
# ----------------------------------------------------------------------


def _explainer_entries(
    gnn: Any, target_id: Any, src_cname: str, top_k: int, method: str, noise_std: float
) -> tuple[list, list] | None:
    """The trained network's (node entries, edge entries), or None when no network explains."""
    has_torch_pyg, local_explainer = torch_backend()
    if has_torch_pyg and gnn.torch_model is not None and gnn.pyg_data is not None:
        name = "explain_gnn_local"
        result = local_explainer(
            gnn.torch_model,
            gnn.pyg_data,
            target_id,
            gnn.node_to_idx,
            gnn.idx_to_node,
            src_cname,
            gnn.task_type,
            top_k,
            method,
            noise_std,
        )
    elif gnn.numpy_model is not None:
        name = "explain_gnn_numpy"
        result = explain_gnn_numpy(
            gnn.numpy_model,
            gnn.numpy_state,
            target_id,
            gnn.node_to_idx,
            gnn.idx_to_node,
            src_cname,
            gnn.task_type,
            top_k,
            method,
            noise_std,
            seed=getattr(gnn, "seed", None),
        )
    else:
        return None
    try:
        nodes, edges = result
    except (TypeError, ValueError) as exc:
        raise ValueError(
            f"explain(): {name} returned {result!r}; expected a pair (node entries, edge entries)"
        ) from exc
    return list(nodes), list(edges)


def _neighbour_entries(gnn: Any, target_id: Any, src_cname: str) -> tuple[list, list]:
    """Every edge touching the target, of any type and in either direction, at 0.8."""
    target_idx = gnn.node_to_idx[src_cname].get(target_id)
    if target_idx is None:
        return [], []
    # A node is its concept and row index together: equal indices of
    # different concepts are different nodes.
    incident: dict[tuple[str, int], list[tuple[tuple, int, int]]] = {}
    for edge_type, pairs in gnn.edge_index_dict.items():
        src_concept, dst_concept = edge_type[0], edge_type[-1]
        for u, v in pairs:
            incident.setdefault((src_concept, u), []).append((edge_type, u, v))
            incident.setdefault((dst_concept, v), []).append((edge_type, u, v))
    nodes: list = []
    edges: list = []
    for edge_type, u, v in incident.get((src_cname, target_idx), ()):
        s = gnn.idx_to_node[edge_type[0]][u]
        d = gnn.idx_to_node[edge_type[-1]][v]
        edges.append((s, d, _NEIGHBOUR_WEIGHT))
        nodes.append((s, _NEIGHBOUR_WEIGHT))
        nodes.append((d, _NEIGHBOUR_WEIGHT))
    return nodes, edges


def _weight(entry: Any, weight: Any) -> float:
    try:
        return float(weight)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"explain(): entry {entry!r} has weight {weight!r}, not a real") from exc


def _unique_node_rows(target_text: str, node_weights: list) -> list[tuple[str, str, float]]:
    """One row per node id, the first entry's weight kept.

    Ids are compared by the text the table stores: a target given as "7" where
    the graph holds 7 is still one node, written once with weight 1.0.
    """
    seen: set[str] = set()
    rows = []
    for entry in node_weights:
        try:
            nid, w = entry
        except (TypeError, ValueError) as exc:
            raise ValueError(
                f"explain(): node entry {entry!r} is not a pair (node id, weight)"
            ) from exc
        text = str(nid)
        if text in seen:
            continue
        rows.append((target_text, text, _weight(entry, w)))
        seen.add(text)
    return rows


def _unique_edge_rows(target_text: str, edge_weights: list) -> list[tuple[str, str, str, float]]:
    """One row per ordered (source, destination) pair of ids as text, the first weight kept."""
    seen: set[tuple[str, str]] = set()
    rows = []
    for entry in edge_weights:
        try:
            src, dst, w = entry
        except (TypeError, ValueError) as exc:
            raise ValueError(
                f"explain(): edge entry {entry!r} is not a triple (source id, destination id, weight)"
            ) from exc
        edge_key = (str(src), str(dst))
        if edge_key in seen:
            continue
        rows.append((target_text, *edge_key, _weight(entry, w)))
        seen.add(edge_key)
    return rows


# ----------------------------------------------------------------------
# Tables, views and concepts
# ----------------------------------------------------------------------


def _write_tables_and_views(
    con: Any, gnn_name: str, target_text: str, node_rows: list, edge_rows: list
) -> tuple[str, str]:
    """Replace the estimator's two tables and two views; return the view names.

    The statement lock is held across the whole sequence, so two explanations
    of one estimator on different threads cannot interleave their rows.
    """
    q_node_tbl = quote_identifier(f"drev_explain_nodes_{gnn_name}")
    q_edge_tbl = quote_identifier(f"drev_explain_edges_{gnn_name}")
    view_node = f"explain_nodes_{gnn_name}"
    view_edge = f"explain_edges_{gnn_name}"
    q_view_node = quote_identifier(view_node)
    q_view_edge = quote_identifier(view_edge)
    lit_target_id = sql_string_literal(target_text)
    with statement_lock_of(con):
        con.execute(f"DROP TABLE IF EXISTS {q_node_tbl};")
        con.execute(f"DROP TABLE IF EXISTS {q_edge_tbl};")
        con.execute(
            f"CREATE TABLE {q_node_tbl} (target_id VARCHAR, node_id VARCHAR, weight DOUBLE);"
        )
        con.execute(
            f"CREATE TABLE {q_edge_tbl} "
            "(target_id VARCHAR, src_id VARCHAR, dst_id VARCHAR, weight DOUBLE);"
        )
        for row in node_rows:
            con.execute(f"INSERT INTO {q_node_tbl} VALUES (?, ?, ?);", list(row))
        for row in edge_rows:
            con.execute(f"INSERT INTO {q_edge_tbl} VALUES (?, ?, ?, ?);", list(row))
        con.execute(f"DROP VIEW IF EXISTS {q_view_node};")
        con.execute(f"DROP VIEW IF EXISTS {q_view_edge};")
        con.execute(
            f"CREATE VIEW {q_view_node} AS SELECT node_id AS node, weight FROM {q_node_tbl} "
            f"WHERE target_id = {lit_target_id};"
        )
        con.execute(
            f"CREATE VIEW {q_view_edge} AS SELECT src_id AS src, dst_id AS dst, weight "
            f"FROM {q_edge_tbl} WHERE target_id = {lit_target_id};"
        )
    return view_node, view_edge


def _declare_concept(model: Any, name: str, view: str, members: tuple[tuple[str, str], ...]) -> Any:
    concept = Concept(model, name, table_name=view)
    for member, type_name in members:
        prop = Property(model, f"{{Concept:{concept.name}}} has {{Primitive:{type_name}:{member}}}")
        setattr(concept, member, prop)
    return concept


# ----------------------------------------------------------------------
# Entry point
# ----------------------------------------------------------------------


def explain(
    gnn: Any,
    target_id: Any,
    top_k: int = 5,
    method: str = "ood_robust",
    noise_std: float = 0.1,
) -> tuple[Any, Any]:
    """Explain the prediction for `target_id` of the estimator's training concept.

    Returns the concepts (node weights, edge weights) over the estimator's two
    explanation views. The target's own row always has weight 1.0; a target
    the graph does not know is explained by that row alone.
    """
    node_weights: list = [(target_id, _TARGET_WEIGHT)]
    edge_weights: list = []
    # An estimator never fitted has neither: taking the first concept fails
    # here, before any statement runs.
    src_cname = gnn.train_cname if gnn.train_cname else list(gnn.node_to_idx)[0]

    found = _explainer_entries(gnn, target_id, src_cname, top_k, method, noise_std)
    if found is None:
        found = _neighbour_entries(gnn, target_id, src_cname)
    node_weights.extend(found[0])
    edge_weights.extend(found[1])

    target_text = str(target_id)
    # Converted before any statement, so a malformed entry leaves the
    # previous explanation in place.
    node_rows = _unique_node_rows(target_text, node_weights)
    edge_rows = _unique_edge_rows(target_text, edge_weights)

    model = gnn.model
    gnn_name = gnn.gnn_name
    view_node, view_edge = _write_tables_and_views(
        model.con, gnn_name, target_text, node_rows, edge_rows
    )
    exp_node = _declare_concept(
        model,
        f"ExplainNode_{gnn_name}",
        view_node,
        (("node", "String"), ("weight", "Float")),
    )
    exp_edge = _declare_concept(
        model,
        f"ExplainEdge_{gnn_name}",
        view_edge,
        (("src", "String"), ("dst", "String"), ("weight", "Float")),
    )
    return exp_node, exp_edge
