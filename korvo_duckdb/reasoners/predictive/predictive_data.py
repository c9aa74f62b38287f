"""Reading a model as a graph for the predictive estimators.

Node concepts become numbered nodes with feature matrices, the graph's edges
and every relationship between two node concepts become typed index pairs,
and any reference of the modelling language (query, concept, reference,
property, relationship) can be read as a frame whose first column holds
entity keys. Nothing here keeps state: the estimator passed in carries it.

Edges whose ends are keyed by integers or text come from the engine's edge
read (`korvo_duckdb.compiler.edge_read`): the distinct keys and each pair's
ends as positions among them, in arrays, from a list the engine keeps while
the tables it is read from are unchanged; node indexes are then looked up once
per distinct key, never once per edge. Other keys go through the rows of the
edges statement as before. Either way the pairs are those the statements
select; only their order within an edge type differs (the engine's is by
source key, then target key).

Objects of several kinds are told apart by class first and then by the members
they have; a member whose read raises `AttributeError` counts as absent, since
concept and property references compute their members on demand.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator
from typing import Any

import duckdb
import numpy as np
import pandas as pd

from korvo_duckdb.compiler.edge_read import read_pairs
from korvo_duckdb.compiler.main import compile_query
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_reference import ConceptReference
from korvo_duckdb.expression import AliasedExpression, PropertyReference
from korvo_duckdb.library_log import warn
from korvo_duckdb.model_requirements import check_for_reads
from korvo_duckdb.preflight import before_question, serving_question
from korvo_duckdb.property import Property
from korvo_duckdb.relationship import Relationship, is_flag_in_bridge
from korvo_duckdb.sql_text import quote_identifier

__all__ = [
    "call_rel_or_prop",
    "get_df",
    "get_edges_query",
    "get_gnn_pk_column",
    "prediction_reads",
    "prepare_gnn_data",
    "reading_graph",
    "resolve_concept_name",
]

_ABSENT = object()

# Labels the edges statement may carry for an end whose concept it could not
# name (the generic node concept, or a missing value): the owner of the key
# decides the label instead.
_UNTYPED_LABELS = frozenset({"Node", "None", ""})

_INDENT = "\n" + " " * 12


def _member(obj: Any, name: str, default: Any = _ABSENT) -> Any:
    """`obj.name`, or `default` when reading it raises `AttributeError`."""
    try:
        return getattr(obj, name)
    except AttributeError:
        return default


def _display_name(concept: Any) -> str:
    name = _member(concept, "_concept_name", None)
    if name:
        return str(name)
    name = _member(concept, "name", _ABSENT)
    if name is not _ABSENT:
        return str(name)
    return str(concept)


def _member_name(link: Any) -> Any:
    """The name a link is read under on a reference: its `_name`, else its `name`."""
    name = _member(link, "_name", _ABSENT)
    if name is _ABSENT:
        name = link.name
    return name


# ----------------------------------------------------------------------
# Node identity and edge queries
# ----------------------------------------------------------------------


def get_gnn_pk_column(concept: Any) -> str:
    """The single key column of a node concept's table ("id" when it declares none).

    A node is addressed by one value everywhere on the predictive side, so a
    composite key is refused rather than silently cut to its first column.
    """
    identify_by = _member(concept, "identify_by", None) or {}
    columns = list(identify_by)
    if len(columns) > 1:
        listed = "[" + ", ".join(repr(str(column)) for column in columns) + "]"
        raise ValueError(
            f"{_display_name(concept)} has a composite primary key ({listed}) -- the "
            "GNN/predictive reasoner only supports a single-column primary key for a node "
            "concept today. Use a concept with a single-column identify_by, or add a "
            "synthetic single-column surrogate key, for GNN training/prediction."
        )
    if not columns:
        return "id"
    return str(columns[0])


def resolve_concept_name(expr: Any) -> str | None:
    """The concept name behind a concept, reference, property, relationship or query."""
    if expr is None:
        return None
    if isinstance(expr, Concept):
        return expr._concept_name
    if isinstance(expr, (Property, Relationship)):
        return expr.source_concept_name
    concept_ref = _member(expr, "concept_ref")
    if concept_ref is not _ABSENT:
        return resolve_concept_name(concept_ref)
    concept = _member(expr, "concept")
    if concept is not _ABSENT:
        return resolve_concept_name(concept)
    source = _member(expr, "source_concept_name")
    if source is not _ABSENT:
        return source
    projections = _member(expr, "projections", None)
    if projections:
        return resolve_concept_name(projections[0])
    return None


def call_rel_or_prop(rel: Any, src: Any, dst: Any) -> Any:
    """The condition that `rel` links the edge reference `src` to the node reference `dst`."""
    if isinstance(rel, PropertyReference):
        return getattr(src, rel._name)(dst)
    if _member(rel, "prop_obj") is not _ABSENT:
        return getattr(src, _member_name(rel))(dst)
    if _member(rel, "is_concept_to_concept", None) is False:
        return PropertyReference(src, _member_name(rel), rel)(dst)
    return rel(src, dst)


def _endpoint_concept(graph: Any, member: str, fallback: Any) -> Any:
    """The registered concept an edge end leads to, else `fallback`."""
    link = _member(graph, member, None)
    if link is None:
        return fallback
    name = _link_target_name(link)
    if name:
        concept = graph.model._concepts.get(name)
        if concept is not None:
            return concept
    return fallback


def _link_target_name(link: Any) -> str | None:
    name = _member(link, "target_concept_name", None)
    if name is None:
        prop_obj = _member(link, "prop_obj")
        if prop_obj is not _ABSENT:
            name = _member(prop_obj, "target_concept_name", None)
    return name


def _is_standard_edge_concept(edge_concept: Any) -> bool:
    properties = edge_concept.properties
    return edge_concept._concept_name == "Edge" and "src" in properties and "dst" in properties


def _weight_projection(graph: Any, edge_concept: Any, edge_ref: Any, standard: bool) -> Any:
    if standard:
        if graph.weighted and "weight" in edge_concept.properties:
            return AliasedExpression(edge_ref.weight, "weight")
    elif graph.weighted:
        weight = graph._edge_weight_relationship
        if weight is not None:
            prop_obj = _member(weight, "prop_obj")
            if prop_obj is _ABSENT:
                prop_obj = weight
            reference = PropertyReference(edge_ref, _member_name(weight), prop_obj)
            return AliasedExpression(reference, "weight")
    return AliasedExpression(1.0, "weight")


def get_edges_query(graph: Any, undirected: bool = False) -> str:
    """SQL listing the graph's edges as (src, src_type, dst, dst_type, weight).

    An undirected graph lists every edge twice, once per direction; the base
    statement is written out twice rather than shared, so each branch plans alone.
    """
    model = graph.model
    node_concept = graph._node_concept
    edge_concept = graph._edge_concept
    src_concept = _endpoint_concept(graph, "_edge_src_relationship", node_concept)
    dst_concept = _endpoint_concept(graph, "_edge_dst_relationship", node_concept)
    src_ref = src_concept.ref("src_ref")
    dst_ref = dst_concept.ref("dst_ref")
    standard = _is_standard_edge_concept(edge_concept)
    edge_ref = edge_concept.ref("edge_ref")
    query = model.select(
        AliasedExpression(src_ref.id, "src"),
        AliasedExpression(src_concept._concept_name, "src_type"),
        AliasedExpression(dst_ref.id, "dst"),
        AliasedExpression(dst_concept._concept_name, "dst_type"),
    )
    if standard:
        src_link, dst_link = edge_concept.src, edge_concept.dst
    else:
        src_link = _member(graph, "_edge_src_relationship", None)
        dst_link = _member(graph, "_edge_dst_relationship", None)
    query.where(
        call_rel_or_prop(src_link, edge_ref, src_ref),
        call_rel_or_prop(dst_link, edge_ref, dst_ref),
    )
    query.select(_weight_projection(graph, edge_concept, edge_ref, standard))
    base = compile_query(query)
    if not undirected:
        return base
    return (
        f"{_INDENT}SELECT src, src_type, dst, dst_type, weight FROM ("
        f"{base}){_INDENT}UNION ALL{_INDENT}SELECT dst, dst_type, src, src_type, weight FROM ("
        f"{base})\n" + " " * 8
    )


# ----------------------------------------------------------------------
# Graph data preparation: nodes
# ----------------------------------------------------------------------


def _feature_concept_name(concept_ref: Any) -> str | None:
    concept = _member(concept_ref, "concept", None)
    name = _member(concept, "_concept_name", None) if concept is not None else None
    if name is not None:
        return name
    name = _member(concept_ref, "_concept_name", None)
    if name is not None:
        return name
    return _member(concept_ref, "name", None)


def _transformer_properties(transformer: Any) -> list[Any]:
    found: list[Any] = []
    for kind in ("category", "continuous", "datetime", "integer", "text"):
        found.extend(_member(transformer, kind, None) or [])
    return found


def _node_concept_names(gnn_obj: Any) -> tuple[set[str], set[str]]:
    """(names to load, names edges may join): they differ only by a dropped "Node"."""
    graph = gnn_obj.graph
    node_concepts: set[str] = set()
    for prop_ref in _transformer_properties(gnn_obj.property_transformer):
        name = _feature_concept_name(prop_ref.concept_ref)
        if name is not None:
            node_concepts.add(name)
    node_concept = _member(graph, "_node_concept", None)
    if node_concept is not None:
        node_concepts.add(node_concept._concept_name)
    graph_node_concepts = set(node_concepts)
    for member in ("_edge_src_relationship", "_edge_dst_relationship"):
        link = _member(graph, member, None)
        if link is None:
            continue
        name = _link_target_name(link)
        if name:
            node_concepts.add(name)
            graph_node_concepts.add(name)
    if len(node_concepts) > 1 and "Node" in node_concepts:
        # The generic node concept is only loaded when it is what is learned on.
        train_name = resolve_concept_name(_member(gnn_obj, "train_rel", None))
        val_name = resolve_concept_name(_member(gnn_obj, "val_rel", None))
        if "Node" not in (train_name, val_name):
            node_concepts.discard("Node")
    return node_concepts, graph_node_concepts


def _node_statement(concept: Any, pk_col: str) -> str:
    entries = [quote_identifier(pk_col)]
    for prop in concept.properties.values():
        if isinstance(prop, Relationship) or _member(prop, "is_concept_to_concept", False) is True:
            continue
        name = prop.name
        column = _member(prop, "column_name", None) or name
        entry = quote_identifier(column)
        if column != name:
            entry += " AS " + quote_identifier(name)
        if entry not in entries:
            entries.append(entry)
    # In key order: the engine's native inference reads the rows in the same
    # order, so node numbers (which exported networks freeze) agree on both sides.
    return (
        f"SELECT {', '.join(entries)} FROM {quote_identifier(concept.table_name)} "
        f"ORDER BY {quote_identifier(pk_col)}"
    )


def _training_ids(gnn_obj: Any) -> set[str] | None:
    frame = get_df(gnn_obj, gnn_obj.train_rel)
    if frame.shape[1] == 0:
        return None
    return set(frame.iloc[:, 0].astype(str))


def _load_node_concept(gnn_obj: Any, name: str, train_cname: str | None) -> None:
    model = gnn_obj.model
    concept = model._concepts.get(name)
    if concept is None:
        return
    pk_col = get_gnn_pk_column(concept)
    frame = model.con.execute(_node_statement(concept, pk_col)).df()
    if len(frame) == 0:
        return
    keys = frame[pk_col].tolist()
    texts = frame[pk_col].astype(str).tolist()

    idx_to_node = dict(enumerate(keys))
    node_to_idx: dict[Any, int] = {}
    for index, key in enumerate(keys):
        node_to_idx[key] = index
    for index, text in enumerate(texts):
        node_to_idx[text] = index
    gnn_obj.idx_to_node[name] = idx_to_node
    gnn_obj.node_to_idx[name] = node_to_idx
    for key, text in zip(keys, texts, strict=True):
        gnn_obj.id_to_concept[key] = name
        gnn_obj.id_to_concept[text] = name

    train_rel = _member(gnn_obj, "train_rel", None)
    train_ids = None
    if name == train_cname and train_rel is not None:
        train_ids = _training_ids(gnn_obj)
    transformer = gnn_obj.property_transformer
    marked = None
    if train_ids:
        marked = pd.Series(texts, index=frame.index).isin(train_ids)
    if marked is not None and marked.any():
        # Encodings (category codes, means) are learned from labelled nodes only,
        # so nothing about the rows to be predicted leaks into them.
        transformer.fit_transform(name, frame[marked.to_numpy()])
        features = transformer.transform(name, frame)
    else:
        features = transformer.fit_transform(name, frame)
    gnn_obj.features_dict[name] = features


def prepare_gnn_data(gnn_obj: Any) -> None:
    """Read the estimator's graph out of DuckDB: node maps, features, edge lists.

    Every map is emptied first, so a refit (or pretraining then fitting)
    describes the graph as it is now, without the edges of an earlier call.
    """
    for field in ("node_to_idx", "idx_to_node", "id_to_concept", "features_dict"):
        getattr(gnn_obj, field).clear()
    gnn_obj.edge_index_dict.clear()

    node_concepts, graph_node_concepts = _node_concept_names(gnn_obj)
    train_cname = resolve_concept_name(_member(gnn_obj, "train_rel", None))
    for name in sorted(node_concepts):
        _load_node_concept(gnn_obj, name, train_cname)
    _load_graph_edges(gnn_obj)
    _load_relationship_edges(gnn_obj, graph_node_concepts)


def prediction_reads(gnn_obj: Any, *more: Any) -> list:
    """What reading the estimator's graph reads, as expressions (so the step
    before it settles what they derive, and no rule set aside elsewhere keeps
    it back): every property the node concepts' rows carry, the graph's edges
    and their weight, the relationships between its node concepts, the
    training and validation selections, the constraints it learns from, and
    `more` (the domain predicted for, say), each as `get_df` reads it."""
    graph = gnn_obj.graph
    model = gnn_obj.model
    node_concepts, graph_node_concepts = _node_concept_names(gnn_obj)
    reads: list = []
    for name in sorted(node_concepts):
        concept = model._concepts.get(name)
        if concept is not None:
            reads.extend(_row_reads(concept))
    edges, _src, _dst = _graph_pairs_query(graph)
    edge_concept = graph._edge_concept
    edge_ref = edge_concept.ref("edge_ref")
    standard = _is_standard_edge_concept(edge_concept)
    reads += [edges, _weight_projection(graph, edge_concept, edge_ref, standard)]
    for rel in _node_relationships(model):
        ends = (rel.source_concept_name, rel.target_concept_name)
        if all(end in graph_node_concepts for end in ends):
            reads.append(PropertyReference(model._concepts[ends[0]].ref(), rel.name, rel))
    # the constraints learned from: the estimator's own, else the requirements'
    # conditions (whose static values the losses read)
    logic = _member(gnn_obj, "logic_constraints", None)
    if logic is None:
        logic = [record[1] for record in getattr(model, "_requirements", None) or ()]
    reads.append(logic)
    for read in (_member(gnn_obj, "train_rel", None), _member(gnn_obj, "val_rel", None), *more):
        reads.append(_frame_reads(model, read))
    return reads


@contextlib.contextmanager
def reading_graph(gnn_obj: Any, *more: Any) -> Iterator[None]:
    """While the estimator reads the model (`prediction_reads`, with `more`):
    the one step first, bringing what it reads up to date (what the checks
    raise reaches the caller), then the reads, whose statements take no step
    of their own: the engine's edge read names no table a statement's bind can
    tell, and rules set aside elsewhere would otherwise keep it back."""
    model = gnn_obj.model
    with serving_question(model):
        before_question(model, check_for_reads(model, prediction_reads(gnn_obj, *more)))
        yield


def _row_reads(concept: Any) -> list:
    """A reference to each property (not relationship) stored on `concept`'s rows."""
    ref = concept.ref()
    return [
        PropertyReference(ref, prop.name, prop)
        for prop in concept.properties.values()
        if not isinstance(prop, Relationship)
    ]


def _frame_reads(model: Any, rel: Any) -> Any:
    """What `get_df` reads of `rel`: a query itself, a concept's whole rows for a
    reference, a property or relationship through a reference to it."""
    if isinstance(rel, ConceptReference):
        return _row_reads(rel.concept)
    if isinstance(rel, PropertyReference):
        return rel
    if isinstance(rel, (Property, Relationship)):
        source = model._concepts.get(rel.source_concept_name)
        return rel if source is None else PropertyReference(source.ref(), rel.name, rel)
    return rel


# ----------------------------------------------------------------------
# Graph edge loading
# ----------------------------------------------------------------------


def _clean_labels(labels: pd.Series, keys: pd.Series, owners: dict[Any, str]) -> pd.Series:
    """Type labels without quotes; an untyped end takes the concept owning its key."""
    missing = labels.isna()
    text = labels.astype(str).str.strip("'")
    untyped = missing | text.isin(_UNTYPED_LABELS)
    if untyped.any():
        repaired = keys[untyped].astype(str).map(owners)
        text = text.astype(object)
        text[untyped] = repaired
    return text


def _map_keys(keys: pd.Series, mapping: dict[Any, int]) -> pd.Series:
    """Node indexes of `keys`: through the keys as read, else their text forms."""
    as_read = pd.Series([mapping.get(key) for key in keys], index=keys.index, dtype=object)
    unmapped = as_read.isna()
    if unmapped.any():
        as_read[unmapped] = keys[unmapped].astype(str).map(mapping)
    return as_read


def _index_pairs(src_idx: pd.Series, dst_idx: pd.Series) -> list[tuple[int, int]]:
    """(source, target) index pairs of the rows where both ends are known nodes."""
    kept = src_idx.notna() & dst_idx.notna()
    sources = src_idx[kept].astype(int).tolist()
    targets = dst_idx[kept].astype(int).tolist()
    return list(zip(sources, targets, strict=True))


# The key column types whose values the engine's edge read hands back as
# Python reads them (ints, strings); other keys go through the row statements.
_INTEGER_KEY_TYPES = frozenset(
    {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "UTINYINT", "USMALLINT", "UINTEGER"}
)


def _key_kind(model: Any, concept: Any) -> str | None:
    """ "int" or "text" for a concept keyed by one integer or text column, else None."""
    try:
        pk_col = get_gnn_pk_column(concept)
    except ValueError:
        return None
    try:
        described = model.con.execute(
            f"DESCRIBE SELECT {quote_identifier(pk_col)} FROM {quote_identifier(concept.table_name)}"
        ).fetchall()
    except duckdb.Error:
        # No such table or column to judge by: the rows' own statement reads
        # the edges and reports whatever is wrong, as it always has.
        return None
    column_type = str(described[0][1]).upper()
    if column_type in _INTEGER_KEY_TYPES:
        return "int"
    return "text" if column_type == "VARCHAR" else None


def _pair_key_type(model: Any, *concepts: Any) -> str | None:
    """What an edge read casts both ends to, or None when the rows must be read as rows.

    Integers stay integers; a text key on either side makes both text, which
    is the text form each node is also entered under.
    """
    kinds = {_key_kind(model, concept) for concept in concepts}
    if None in kinds:
        return None
    return "BIGINT" if kinds == {"int"} else "VARCHAR"


def _positions(keys: list, nodes: dict[int, Any], as_read: bool = True) -> np.ndarray:
    """Each key's node index (-1 for none): through the key as read, else its text form.

    `nodes` numbers one concept's keys (its `idx_to_node`); the reader's
    `node_to_idx` enters each of them as read and as text under that number,
    so looking the keys up here, a whole array at once, finds what it finds.
    """
    node_keys = [nodes[i] for i in range(len(nodes))]
    found = np.full(len(keys), -1, dtype=np.int64)
    if as_read:
        found[:] = _index_of(node_keys).get_indexer(keys)
    missing = np.flatnonzero(found < 0)
    if len(missing):
        texts = _index_of([str(key) for key in node_keys])
        found[missing] = texts.get_indexer([str(keys[i]) for i in missing.tolist()])
    return found


def _index_of(values: list) -> pd.Index:
    """An index over `values` where a later repeat wins, as in the reader's maps."""
    index = pd.Index(values)
    if index.is_unique:
        return index
    last = {value: at for at, value in enumerate(values)}
    return _RepeatedKeys(last)


class _RepeatedKeys:
    """`get_indexer` over a map, for keys a concept's table holds more than once."""

    def __init__(self, positions: dict) -> None:
        self.positions = positions

    def get_indexer(self, values: list) -> np.ndarray:
        found = (self.positions.get(value, -1) for value in values)
        return np.fromiter(found, dtype=np.int64, count=len(values))


def _key_label_codes(
    keys: list, label: str, owners: dict[Any, str]
) -> tuple[list[str], np.ndarray]:
    """The node concepts at one end and each key's among them (-1: none).

    A typed end is its concept's for every key; an untyped one ("Node") is the
    concept owning the key's text form.
    """
    text = str(label).strip("'")
    if text not in _UNTYPED_LABELS:
        return [text], np.zeros(len(keys), dtype=np.int64)
    labels = [owners.get(str(key)) for key in keys]
    names = sorted({label for label in labels if label is not None})
    code_of = {name: code for code, name in enumerate(names)}
    found = (code_of.get(label, -1) for label in labels)
    return names, np.fromiter(found, dtype=np.int64, count=len(labels))


def _pair_list(src_idx: np.ndarray, dst_idx: np.ndarray) -> list[tuple[int, int]]:
    return list(zip(src_idx.tolist(), dst_idx.tolist(), strict=True))


def _graph_pairs_query(graph: Any) -> tuple[Any, Any, Any]:
    """(query of the graph's (src, dst) keys, source concept, target concept).

    The rows of the edges statement without its constant and weight columns.
    """
    node_concept = graph._node_concept
    edge_concept = graph._edge_concept
    src_concept = _endpoint_concept(graph, "_edge_src_relationship", node_concept)
    dst_concept = _endpoint_concept(graph, "_edge_dst_relationship", node_concept)
    src_ref = src_concept.ref("src_ref")
    dst_ref = dst_concept.ref("dst_ref")
    edge_ref = edge_concept.ref("edge_ref")
    if _is_standard_edge_concept(edge_concept):
        src_link, dst_link = edge_concept.src, edge_concept.dst
    else:
        src_link = _member(graph, "_edge_src_relationship", None)
        dst_link = _member(graph, "_edge_dst_relationship", None)
    query = graph.model.select(
        AliasedExpression(src_ref.id, "src"), AliasedExpression(dst_ref.id, "dst")
    ).where(
        call_rel_or_prop(src_link, edge_ref, src_ref),
        call_rel_or_prop(dst_link, edge_ref, dst_ref),
    )
    return query, src_concept, dst_concept


def _load_graph_edges(gnn_obj: Any) -> None:
    """The graph's own edges under (source, "to", target), read as arrays where the keys allow."""
    graph = gnn_obj.graph
    model = gnn_obj.model
    query, src_concept, dst_concept = _graph_pairs_query(graph)
    key_type = _pair_key_type(model, src_concept, dst_concept)
    if key_type is None:
        _load_graph_edge_rows(gnn_obj)
        return
    keys, sources, targets = read_pairs(query, key_type)
    if len(sources) == 0:
        return
    owners = gnn_obj.id_to_concept
    # An undirected graph lists every edge again the other way round, after the first.
    blocks = [(src_concept._concept_name, dst_concept._concept_name, sources, targets)]
    if not graph.directed:
        blocks.append((dst_concept._concept_name, src_concept._concept_name, targets, sources))
    grouped: dict[tuple[str, str], list[tuple[np.ndarray, np.ndarray]]] = {}
    positions: dict[str, np.ndarray] = {}
    for src_name, dst_name, src_at, dst_at in blocks:
        # Labels as small integers per key (-1: none), so edges group without objects.
        src_names, src_codes = _key_label_codes(keys, src_name, owners)
        dst_names, dst_codes = _key_label_codes(keys, dst_name, owners)
        if len(src_names) == len(dst_names) == 1 and min(src_codes.min(), dst_codes.min()) >= 0:
            grouped.setdefault((src_names[0], dst_names[0]), []).append((src_at, dst_at))
            continue
        width = len(dst_names) + 1
        pair_codes = src_codes[src_at] * width + dst_codes[dst_at]
        labelled = (src_codes[src_at] >= 0) & (dst_codes[dst_at] >= 0)
        for code in np.unique(pair_codes[labelled]).tolist():
            rows = np.flatnonzero(labelled & (pair_codes == code))
            label_pair = (src_names[code // width], dst_names[code % width])
            grouped.setdefault(label_pair, []).append((src_at[rows], dst_at[rows]))
    for src_label, dst_label in sorted(grouped):
        src_map = gnn_obj.node_to_idx.get(src_label)
        dst_map = gnn_obj.node_to_idx.get(dst_label)
        if not src_map or not dst_map:
            continue
        for label in (src_label, dst_label):
            if label not in positions:
                positions[label] = _positions(keys, gnn_obj.idx_to_node[label])
        src_idx = np.concatenate(
            [positions[src_label][at] for at, _ in grouped[src_label, dst_label]]
        )
        dst_idx = np.concatenate(
            [positions[dst_label][at] for _, at in grouped[src_label, dst_label]]
        )
        kept = (src_idx >= 0) & (dst_idx >= 0)
        if kept.any():
            gnn_obj.edge_index_dict.setdefault((src_label, "to", dst_label), []).extend(
                _pair_list(src_idx[kept], dst_idx[kept])
            )


def _load_graph_edge_rows(gnn_obj: Any) -> None:
    """The graph's edges through the edges statement's rows (keys of other types)."""
    graph = gnn_obj.graph
    sql = get_edges_query(graph, undirected=not graph.directed)
    frame = gnn_obj.model.con.execute(sql).df()
    if len(frame) == 0:
        return
    owners = gnn_obj.id_to_concept
    frame = frame.assign(
        src_label=_clean_labels(frame["src_type"], frame["src"], owners),
        dst_label=_clean_labels(frame["dst_type"], frame["dst"], owners),
    )
    frame = frame[frame["src_label"].notna() & frame["dst_label"].notna()]
    for (src_label, dst_label), group in frame.groupby(["src_label", "dst_label"], sort=True):
        src_map = gnn_obj.node_to_idx.get(src_label)
        dst_map = gnn_obj.node_to_idx.get(dst_label)
        if not src_map or not dst_map:
            continue
        src_idx = _map_keys(group["src"], src_map)
        dst_idx = _map_keys(group["dst"], dst_map)
        pairs = _index_pairs(src_idx, dst_idx)
        if pairs:
            gnn_obj.edge_index_dict.setdefault((src_label, "to", dst_label), []).extend(pairs)


def _node_relationships(model: Any) -> Iterator[Relationship]:
    """Each relationship declared between concepts, once, in registry order.

    A relationship may stand in a concept's map under more than one name, and
    subtypes share their parent's: reading it again would double its edges.
    """
    seen: set[int] = set()
    for _, concept in model._concepts.items():
        for prop in concept.properties.values():
            if not isinstance(prop, Relationship) or prop.target_concept_name is None:
                continue
            if id(prop) in seen:
                continue
            seen.add(id(prop))
            yield prop


def _load_relationship_edges(gnn_obj: Any, graph_node_concepts: set[str]) -> None:
    model = gnn_obj.model
    for rel in _node_relationships(model):
        src_name, dst_name = rel.source_concept_name, rel.target_concept_name
        if src_name not in graph_node_concepts or dst_name not in graph_node_concepts:
            continue
        src_map = gnn_obj.node_to_idx.get(src_name)
        dst_map = gnn_obj.node_to_idx.get(dst_name)
        if not src_map or not dst_map:
            continue
        src_concept, dst_concept = model._concepts[src_name], model._concepts[dst_name]
        a = src_concept.ref("a")
        b = dst_concept.ref("b")
        try:
            # The keys alone: selecting a reference itself brings its whole row.
            key_type = _pair_key_type(model, src_concept, dst_concept)
            if key_type is None:
                pairs = _relationship_rows(
                    model.select(a.id, b.id).where(rel(a, b)), src_map, dst_map
                )
            else:
                query = model.select(AliasedExpression(a.id, "src"), AliasedExpression(b.id, "dst"))
                keys, sources, targets = read_pairs(query.where(rel(a, b)), key_type)
                nodes = gnn_obj.idx_to_node
                src_idx = _positions(keys, nodes[src_name], as_read=False)[sources]
                dst_idx = _positions(keys, nodes[dst_name], as_read=False)[targets]
                kept = (src_idx >= 0) & (dst_idx >= 0)
                pairs = _pair_list(src_idx[kept], dst_idx[kept])
            if pairs:
                key = (src_name, rel.name, dst_name)
                gnn_obj.edge_index_dict.setdefault(key, []).extend(pairs)
        except Exception as error:  # noqa: BLE001 - one bad relationship must not stop the rest
            warn(f"WARNING: failed to load relationship edges for {rel.name}: {error}")


def _relationship_rows(query: Any, src_map: dict, dst_map: dict) -> list[tuple[int, int]]:
    """A relationship's index pairs through its query's rows, keys matched by their text."""
    frame = query.to_df()
    if len(frame) == 0:
        return []
    src_idx = frame.iloc[:, 0].astype(str).map(src_map)
    dst_idx = frame.iloc[:, 1].astype(str).map(dst_map)
    return _index_pairs(src_idx, dst_idx)


# ----------------------------------------------------------------------
# Reference data frames
# ----------------------------------------------------------------------


def _parse_value_bridge(mapping: str) -> tuple[str, str, str, list[str]]:
    """(table, source key, value column, index columns) of a "JV:" mapping.

    The endpoint flags come off the end first, then a weight column after '#',
    then the index columns after '!': the order the engine reads them in.
    """
    parts = mapping.split(":", 3)
    if len(parts) != 4:
        raise ValueError(
            f"get_df: bridge mapping {mapping!r} is not of the form "
            "'JV:<table>:<source key>:<value column>'"
        )
    _, table, source_key, rest = parts
    rest = rest.split("@", 1)[0]
    rest = rest.split("#", 1)[0]
    value_column, _, index_text = rest.partition("!")
    index_columns = [column for column in index_text.split(",") if column]
    return table, source_key, value_column, index_columns


def get_df(gnn_obj: Any, rel: Any) -> pd.DataFrame:
    """The rows of `rel` as a frame, entity keys in the first column.

    A query (anything with `to_df`) answers for itself; a concept gives its
    ids, a concept reference its whole table, a property or relationship its
    (source id, value) or (source id, target id) pairs; anything else an
    empty frame, which callers treat as "no relation given".
    """
    model = gnn_obj.model
    if _member(rel, "to_df") is not _ABSENT:
        return rel.to_df()
    if isinstance(rel, Concept):
        return model.select(rel.ref().id).to_df()
    if isinstance(rel, ConceptReference):
        sql = f"SELECT * FROM {quote_identifier(rel.concept.table_name)}"
        return model.con.execute(sql).df()
    if isinstance(rel, PropertyReference):
        rel = rel.prop_obj
    if not isinstance(rel, (Property, Relationship)):
        return pd.DataFrame()

    src = model._concepts[rel.source_concept_name].ref("src")
    bridge = _member(rel, "primitive_bridge_mapping", None)
    mapping = bridge() if bridge is not None else None
    # A flag's bridge holds only the entities it holds for: it is asked below,
    # where every entity reads its value.
    if mapping and not is_flag_in_bridge(rel):
        table, source_key, value_column, index_columns = _parse_value_bridge(mapping)
        # Index columns follow the value, so a caller reading (key, value) by
        # position is unaffected while rows that differ only by index stay apart.
        columns = [source_key, value_column, *index_columns]
        selected = ", ".join(quote_identifier(column) for column in columns)
        return model.con.execute(f"SELECT {selected} FROM {quote_identifier(table)}").df()
    if _member(rel, "is_concept_to_concept", False) is True:
        tgt = model._concepts[rel.target_concept_name].ref("tgt")
        query = model.select(src.id, tgt.id).where(getattr(src, rel.name) == tgt)
    else:
        query = model.select(src.id, getattr(src, rel.name))
    return query.to_df()
