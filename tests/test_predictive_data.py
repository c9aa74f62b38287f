"""The predictive reasoner's graph data path, on real models with the engine loaded.

Edge statements and reference frames are checked by their rows against SQL
written by hand over the same tables; node maps and edge lists against the
keys and links defined in the test.
"""

from __future__ import annotations

from collections import Counter
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from korvo_duckdb.reasoners.graph.graph import Graph
from korvo_duckdb.reasoners.predictive.predictive_data import (
    _parse_value_bridge,
    get_df,
    get_edges_query,
    get_gnn_pk_column,
    prepare_gnn_data,
    resolve_concept_name,
)
from korvo_duckdb.types import Float, Integer, String


def rows(model, sql: str) -> Counter:
    return Counter(tuple(row) for row in model.con.execute(sql).fetchall())


class Transformer:
    """Stand-in feature encoder: records what it was fitted on and encodes the
    `first_name` length and `age` (when present) as features."""

    def __init__(self, **lists) -> None:
        for kind in ("category", "continuous", "datetime", "integer", "text"):
            setattr(self, kind, list(lists.get(kind, [])))
        self.fitted: dict[str, pd.DataFrame] = {}

    def _encode(self, df: pd.DataFrame) -> np.ndarray:
        if "age" not in df.columns:
            return np.zeros((len(df), 1))
        return df[["age"]].to_numpy(dtype=float)

    def fit_transform(self, concept_name: str, df: pd.DataFrame) -> np.ndarray:
        self.fitted[concept_name] = df.copy()
        return self._encode(df)

    def transform(self, concept_name: str, df: pd.DataFrame) -> np.ndarray:
        return self._encode(df)


class Estimator:
    """The members of the estimator that the data path reads and fills."""

    def __init__(self, graph, transformer=None, train_rel=None, val_rel=None) -> None:
        self.graph = graph
        self.model = graph.model
        self.property_transformer = transformer or Transformer()
        self.train_rel = train_rel
        self.val_rel = val_rel
        self.node_to_idx: dict = {}
        self.idx_to_node: dict = {}
        self.id_to_concept: dict = {}
        self.features_dict: dict = {}
        self.edge_index_dict: dict = {}


def key_pairs(est, edge_type) -> Counter:
    """The edge list of `edge_type` as (source key, target key) pairs."""
    src, _, dst = edge_type
    return Counter(
        (est.idx_to_node[src][s], est.idx_to_node[dst][d])
        for s, d in est.edge_index_dict[edge_type]
    )


# -- node identity -------------------------------------------------------------


def test_pk_column(model):
    assert get_gnn_pk_column(model.Concept("Plain")) == "id"
    assert get_gnn_pk_column(model.Concept("Coded", identify_by={"code": String})) == "code"
    sale = model.Concept("Sale", identify_by={"region": String, "day": Integer})
    tail = (
        ") -- the GNN/predictive reasoner only supports a single-column primary key for a node "
        "concept today. Use a concept with a single-column identify_by, or add a synthetic "
        "single-column surrogate key, for GNN training/prediction."
    )
    with pytest.raises(ValueError) as refused:
        get_gnn_pk_column(sale)
    assert str(refused.value) == "Sale has a composite primary key (['region', 'day']" + tail
    unnamed = SimpleNamespace(_concept_name="", name="Shop", identify_by={"a": 1, "b": 2})
    with pytest.raises(ValueError, match=r"^Shop has a composite primary key \(\['a', 'b'\]\)"):
        get_gnn_pk_column(unnamed)


def test_resolve_concept_name(model):
    person = model.Concept("Person", identify_by={"name": String})
    company = model.Concept("Company")
    person.works_at = model.Relationship(f"{person} works at {company}")
    person.age = model.Property(f"{person} has {Integer:age}")
    p = person.ref("p")
    cases = [
        (None, None),
        (person, "Person"),
        (person.properties["works_at"], "Person"),
        (person.properties["age"], "Person"),
        (p.age, "Person"),
        (p, "Person"),
        (model.select(p, p.age), "Person"),
        (model.select(company.ref()), "Company"),
        (SimpleNamespace(concept_ref=None, concept=person), None),
        (42, None),
    ]
    assert [resolve_concept_name(expr) for expr, _ in cases] == [name for _, name in cases]


# -- the edges statement -------------------------------------------------------


def default_graph(model, directed: bool, weighted: bool) -> Graph:
    g = Graph(model, directed=directed, weighted=weighted)
    node, edge = g._node_concept, g._edge_concept
    model.define(*(node.new(id=k) for k in "abcd"))
    links = [("a", "b", 2.0), ("b", "c", 0.5), ("c", "c", 4.0), ("a", "b", 1.0)]
    model.define(
        *(
            edge.new(
                src=node.lookup(id=s), dst=node.lookup(id=t), **({"weight": w} if weighted else {})
            )
            for s, t, w in links
        )
    )
    return g


@pytest.mark.parametrize("directed", [True, False])
@pytest.mark.parametrize("weighted", [True, False])
def test_default_graph_edges_against_sql(model, directed, weighted):
    g = default_graph(model, directed, weighted)
    weight = "e.weight" if weighted else "1.0"
    forward = f"""
        SELECT s.target_id, 'Node', d.target_id, 'Node', {weight}
        FROM edge e JOIN rel_edge_src_node s ON s.source_id = e.id
                    JOIN rel_edge_dst_node d ON d.source_id = e.id"""
    expected = rows(model, forward)
    if not directed:
        backward = f"SELECT c, d, a, b, w FROM ({forward}) t(a, b, c, d, w)"
        expected += rows(model, backward)
    sql = get_edges_query(g, undirected=not directed)
    result = model.con.execute(sql)
    assert [col[0] for col in result.description] == [
        "src",
        "src_type",
        "dst",
        "dst_type",
        "weight",
    ]
    assert Counter(tuple(r) for r in result.fetchall()) == expected
    assert sum(expected.values()) == (4 if directed else 8)  # the self-loop twice when undirected


def test_weighted_graph_over_an_edge_without_weight_reads_one(model):
    g = Graph(model, directed=True, weighted=True)
    del g._edge_concept.properties["weight"]  # the graph keeps saying weighted
    node, edge = g._node_concept, g._edge_concept
    model.define(node.new(id="a"), edge.new(src=node.lookup(id="a"), dst=node.lookup(id="a")))
    assert model.con.execute(get_edges_query(g)).fetchall() == [("a", "Node", "a", "Node", 1.0)]


def employment_graph(model, weighted: bool, directed: bool = True) -> Graph:
    person = model.Concept("Person", identify_by={"pid": Integer})
    company = model.Concept("Company", identify_by={"code": String})
    job = model.Concept("Job", identify_by={"jid": Integer})
    job.who = model.Relationship(f"{job} held by {person}")
    job.where_ = model.Relationship(f"{job} at {company}")
    job.salary = model.Property(f"{job} has {Float:salary}")
    model.define(*(person.new(pid=i) for i in (1, 2, 3)))
    model.define(*(company.new(code=c) for c in ("acme", "globex")))
    jobs = [(10, 1, "acme", 50.0), (11, 2, "acme", 60.0), (12, 2, "globex", 70.0)]
    model.define(
        *(
            job.new(jid=j, who=person.lookup(pid=p), where_=company.lookup(code=c), salary=s)
            for j, p, c, s in jobs
        )
    )
    return Graph(
        model,
        directed=directed,
        weighted=weighted,
        edge_concept=job,
        edge_src_relationship=job.who,
        edge_dst_relationship=job.where_,
        edge_weight_relationship=job.salary if weighted else None,
    )


@pytest.mark.parametrize("weighted", [True, False])
def test_custom_edge_concept_types_its_ends_by_its_relationships(model, weighted):
    g = employment_graph(model, weighted)
    result = rows(model, get_edges_query(g))
    assert result == Counter(
        {
            (1, "Person", "acme", "Company", 50.0 if weighted else 1.0): 1,
            (2, "Person", "acme", "Company", 60.0 if weighted else 1.0): 1,
            (2, "Person", "globex", "Company", 70.0 if weighted else 1.0): 1,
        }
    )
    weight = "j.salary" if weighted else "1.0"
    by_hand = rows(
        model,
        f"""SELECT w.target_id, 'Person', c.target_id, 'Company', {weight}
            FROM job j JOIN "{bridge_table(model, "Job", "who")}" w ON w.source_id = j.jid
                       JOIN "{bridge_table(model, "Job", "where_")}" c ON c.source_id = j.jid""",
    )
    assert result == by_hand


def bridge_table(model, concept: str, rel: str) -> str:
    mapping = model._concepts[concept].properties[rel].bridge_for(concept)
    return mapping.table_name


def test_custom_edge_concept_without_links_cannot_be_linked(model):
    g = Graph(model, directed=True, weighted=False, edge_concept=model.Concept("Link"))
    with pytest.raises(TypeError):
        get_edges_query(g)


# -- graph data preparation ----------------------------------------------------


def people_model(model):
    """Person nodes keyed by integers, a renamed property, and a knows relationship."""
    person = model.Concept("Person", identify_by={"pid": Integer})
    person.first_name = model.Property(f"{person} has {String:first_name}", column_name="fname")
    person.age = model.Property(f"{person} has {Integer:age}")
    person.knows = model.Relationship(f"{person} knows {person:friend}")
    model.define(
        *(
            person.new(pid=i, first_name=n, age=a)
            for i, n, a in [(1, "ann", 30), (2, "bob", 40), (3, "cy", 50)]
        )
    )
    model.define(
        person.knows(person.lookup(pid=1), person.lookup(pid=2)),
        person.knows(person.lookup(pid=2), person.lookup(pid=3)),
    )
    return person


def test_node_maps_features_and_edges_of_a_people_graph(model):
    person = people_model(model)
    link = model.Concept("Link")
    link.a = model.Relationship(f"{link} from {person}")
    link.b = model.Relationship(f"{link} to {person}")
    model.define(link.new(a=person.lookup(pid=3), b=person.lookup(pid=1)))
    g = Graph(
        model,
        directed=False,
        weighted=False,
        node_concept=person,
        edge_concept=link,
        edge_src_relationship=link.a,
        edge_dst_relationship=link.b,
    )
    transformer = Transformer(continuous=[person.age], text=[person.first_name])
    est = Estimator(g, transformer)
    prepare_gnn_data(est)

    keys = est.idx_to_node["Person"]
    assert sorted(keys.values()) == [1, 2, 3]
    index_of = est.node_to_idx["Person"]
    assert len(index_of) == 6
    for i, key in keys.items():
        assert index_of[key] == index_of[str(key)] == i
        assert est.id_to_concept[key] == est.id_to_concept[str(key)] == "Person"
    # Row i of the features belongs to node i; the property is seen by its name.
    ages = dict(model.con.execute("SELECT pid, age FROM person").fetchall())
    features = est.features_dict["Person"]
    assert [features[i][0] for i in range(3)] == [ages[keys[i]] for i in range(3)]
    fitted = transformer.fitted["Person"]
    assert {"pid", "first_name", "age"} <= set(fitted.columns) and "fname" not in fitted.columns
    assert list(fitted.columns).count("pid") == 1

    # The link edge both ways under "to"; the relationship under its own name.
    assert list(est.edge_index_dict) == [("Person", "to", "Person"), ("Person", "knows", "Person")]
    assert key_pairs(est, ("Person", "to", "Person")) == Counter({(3, 1): 1, (1, 3): 1})
    assert key_pairs(est, ("Person", "knows", "Person")) == Counter({(1, 2): 1, (2, 3): 1})

    # A second preparation (a refit) describes the same graph, not twice its edges.
    before = {k: list(v) for k, v in est.edge_index_dict.items()}
    prepare_gnn_data(est)
    assert est.edge_index_dict == before
    assert est.node_to_idx["Person"] == index_of


@pytest.mark.parametrize(
    ("train", "fitted_pids"),
    [
        (lambda p: p.age, [1, 2, 3]),  # every person has an age: all rows labelled
        (lambda p: None, [1, 2, 3]),
        ("subset", [1, 3]),
        ("nomatch", [1, 2, 3]),
        ("empty", [1, 2, 3]),
    ],
)
def test_transformer_is_fitted_on_the_labelled_rows(model, train, fitted_pids):
    person = people_model(model)
    p = person.ref("p")
    if train == "subset":
        train_rel = model.select(p, p.age).where(p.age != 40)
    elif train == "nomatch":
        train_rel = SimpleNamespace(
            concept_ref=person, to_df=lambda: pd.DataFrame({"id": [97, 98]})
        )
    elif train == "empty":
        train_rel = model.select(p, p.age).where(p.age > 100)
    else:
        train_rel = train(person)
    transformer = Transformer(continuous=[person.age])
    est = Estimator(Graph(model, directed=True, weighted=False, node_concept=person), transformer)
    est.train_rel = train_rel
    prepare_gnn_data(est)
    assert sorted(transformer.fitted["Person"]["pid"]) == fitted_pids
    assert est.features_dict["Person"].shape == (3, 1)  # every node is encoded


@pytest.mark.parametrize(
    ("train_on", "loaded"),
    [("Person", {"Person"}), ("Node", {"Node", "Person"}), (None, {"Person"})],
)
def test_generic_node_concept_is_loaded_only_when_learned_on(model, train_on, loaded):
    person = people_model(model)
    g = Graph(model, directed=True, weighted=False)
    node, edge = g._node_concept, g._edge_concept
    model.define(*(node.new(id=k) for k in ("1", "2", "3", "x")))
    model.define(
        edge.new(src=node.lookup(id="1"), dst=node.lookup(id="3")),
        edge.new(src=node.lookup(id="2"), dst=node.lookup(id="x")),
    )
    train_rel = {"Person": person, "Node": node, None: None}[train_on]
    est = Estimator(g, Transformer(continuous=[person.age]), train_rel=train_rel)
    prepare_gnn_data(est)
    assert set(est.node_to_idx) == loaded
    # The generic "Node" labels are repaired to the concept owning the key:
    # 1 -> 3 joins two people.
    assert key_pairs(est, ("Person", "to", "Person")) == Counter({(1, 3): 1})
    if "Node" in loaded:
        # "1" to "3" are keys of both concepts and Person, read last, owns them;
        # "x" is the generic node's alone.
        assert (est.id_to_concept["x"], est.id_to_concept["3"]) == ("Node", "Person")
        assert key_pairs(est, ("Person", "to", "Node")) == Counter({(2, "x"): 1})
    else:
        # "x" is nobody's key once the generic node is left out: that edge is dropped.
        assert ("Person", "to", "Node") not in est.edge_index_dict
    assert key_pairs(est, ("Person", "knows", "Person")) == Counter({(1, 2): 1, (2, 3): 1})


def test_only_node_concept_and_empty_tables(model):
    g = Graph(model, directed=False, weighted=False)
    node, edge = g._node_concept, g._edge_concept
    empty = model.Concept("Empty", identify_by={"id": Integer})
    empty.size = model.Property(f"{empty} has {Integer:size}")
    model.define(node.new(id="a"), node.new(id="b"))
    model.define(edge.new(src=node.lookup(id="a"), dst=node.lookup(id="b")))
    est = Estimator(g, Transformer(integer=[empty.size]), train_rel=node)
    prepare_gnn_data(est)
    assert set(est.node_to_idx) == set(est.features_dict) == {"Node"}
    assert key_pairs(est, ("Node", "to", "Node")) == Counter({("a", "b"): 1, ("b", "a"): 1})


def test_graph_edge_groups_in_label_order_and_a_failing_relationship_warns(model, said):
    g = employment_graph(model, weighted=False, directed=False)
    person, company = model._concepts["Person"], model._concepts["Company"]
    company.owner = model.Relationship(f"{company} owned by {person}")
    person.rival = model.Relationship(f"{person} rivals {person:other}")
    model.define(company.owner(company.lookup(code="acme"), person.lookup(pid=3)))
    model.define(person.rival(person.lookup(pid=1), person.lookup(pid=3)))
    model.con.execute(f'DROP TABLE "{bridge_table(model, "Person", "rival")}"')
    est = Estimator(g)
    prepare_gnn_data(est)
    assert said().count("WARNING: failed to load relationship edges for rival: ") == 1
    assert list(est.edge_index_dict) == [
        ("Company", "to", "Person"),
        ("Person", "to", "Company"),
        ("Company", "owner", "Person"),
    ]
    jobs = Counter({(1, "acme"): 1, (2, "acme"): 1, (2, "globex"): 1})
    assert key_pairs(est, ("Person", "to", "Company")) == jobs
    assert key_pairs(est, ("Company", "to", "Person")) == Counter({(c, p): 1 for p, c in jobs})
    assert key_pairs(est, ("Company", "owner", "Person")) == Counter({("acme", 3): 1})


# -- reference data frames -----------------------------------------------------


def frame_rows(frame: pd.DataFrame) -> Counter:
    return Counter(tuple(r) for r in frame.itertuples(index=False, name=None))


def test_get_df_of_each_kind_of_reference(model):
    person = people_model(model)
    item = model.Concept("Item", identify_by={"code": String})
    item.tag = model.Relationship(f"{item} has tag {String:tag}")
    model.define(item.new(code="a", tag="x"), item.new(code="a", tag="y"), item.new(code="b"))
    est = SimpleNamespace(model=model)
    p = person.ref("whatever")

    query = model.select(p, p.age).where(p.age > 35)
    assert get_df(est, query).equals(query.to_df())
    assert frame_rows(get_df(est, person)) == rows(model, "SELECT pid FROM person")
    table = get_df(est, p)
    assert table.equals(model.con.execute('SELECT * FROM "person"').df())
    assert table.equals(get_df(est, person.ref("other")))
    age = get_df(est, person.properties["age"])
    assert frame_rows(age) == rows(model, "SELECT pid, age FROM person")
    assert frame_rows(get_df(est, p.age)) == frame_rows(age)
    knows = get_df(est, person.properties["knows"])
    assert frame_rows(knows) == Counter({(1, 2): 1, (2, 3): 1})
    tags = get_df(est, item.tag)
    assert frame_rows(tags) == rows(
        model, f'SELECT source_id, tag FROM "{bridge_table(model, "Item", "tag")}"'
    )
    assert sorted(tags.iloc[:, 1]) == ["x", "y"]
    for nothing in (None, 7, "Person"):
        empty = get_df(est, nothing)
        assert empty.shape == (0, 0)


def test_get_df_of_a_property_of_an_unregistered_concept_raises(model):
    person = people_model(model)
    age = person.properties["age"]
    del model._concepts["Person"]
    with pytest.raises(KeyError, match="Person"):
        get_df(SimpleNamespace(model=model), age)


@pytest.mark.parametrize(
    ("mapping", "parsed"),
    [
        ("JV:t:s:v", ("t", "s", "v", [])),
        ("JV:t:s:v@q-", ("t", "s", "v", [])),
        ("JV:t:s:v!k1,k2@-q", ("t", "s", "v", ["k1", "k2"])),
        ("JV:t:s:v!k1#w", ("t", "s", "v", ["k1"])),
    ],
)
def test_value_bridge_suffixes_are_not_part_of_the_value_column(mapping, parsed):
    assert _parse_value_bridge(mapping) == parsed


def test_malformed_value_bridge_is_refused():
    with pytest.raises(ValueError, match="'JV:t:s'"):
        _parse_value_bridge("JV:t:s")


def test_get_df_of_an_indexed_value_bridge(model):
    item = model.Concept("Item", identify_by={"code": String})
    item.daily = model.Relationship(f"{item} on {Integer:day} costs {Float:price}")
    rel = item.properties["daily"]
    assert "!" in rel.primitive_bridge_mapping()  # the index column rides on the mapping
    model.define(item.new(code="a"), item.new(code="b"))
    table = bridge_table(model, "Item", "daily")
    model.con.execute(f"""INSERT INTO "{table}" (source_id, day, daily)
                          VALUES ('a', 1, 2.5), ('a', 2, 3.5), ('b', 1, 9.0)""")
    frame = get_df(SimpleNamespace(model=model), item.daily)
    # Key and value first, then the index: rows that differ only by day stay apart.
    assert list(frame.columns) == ["source_id", "daily", "day"]
    assert frame_rows(frame) == rows(model, f'SELECT source_id, daily, day FROM "{table}"')
