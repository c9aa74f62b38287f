"""The GNN estimator, its validation scoring and the relationship to its predictions.

`GNN` holds everything the graph reasoner learns with: its configuration, the
graph maps that data preparation fills and the trained network of whichever
back end trained it. Predictions enter the model twice: as a companion concept
reached through `GNNPredictionRelation`, and as three plain properties on the
predicted concept itself.

The back ends (torch, array-only, nearest-neighbour) and prediction serving are
not part of this module; the names below that stand for them refuse by name,
so a score that needs one reports which part is missing rather than a number.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import PropertyReference
from korvo_duckdb.property import Property
from korvo_duckdb.reasoners.predictive import predictive_explain
from korvo_duckdb.reasoners.predictive.predictive_metrics import (
    align_classification_labels,
    compute_metric,
    format_metric,
    validate_eval_metric,
)
from korvo_duckdb.reasoners.predictive.predictive_numpy import evaluate_gnn_numpy
from korvo_duckdb.relationship import Relationship

__all__ = ["GNN", "GNNPredictionRelation"]

# ----------------------------------------------------------------------
# Entry points of the back ends and of prediction serving
# ----------------------------------------------------------------------

# Torch and torch_geometric are never imported here; until the torch back end
# reports otherwise, torch counts as unusable and the device is not checked.
HAS_TORCH_PYG = False


def resolve_torch_device(device: Any) -> Any:
    raise NotImplementedError(
        f"resolve_torch_device({device!r}): device checks arrive with the torch back end"
    )


def evaluate_gnn_local(
    torch_model: Any, pyg_data: Any, ids: list, node_to_idx: dict, src_cname: str, task_type: str
) -> tuple[list, list, list]:
    raise NotImplementedError("evaluate_gnn_local arrives with the torch back end")


def predictions_fallback(gnn: Any, ids: list, src_cname: str) -> tuple[list, list, list]:
    raise NotImplementedError("predictions_fallback arrives with the nearest-neighbour back end")


def _new_property_transformer() -> Any:
    raise NotImplementedError(
        "GNN(property_transformer=None): the default PropertyTransformer arrives with "
        "prediction serving; pass a feature encoder as property_transformer until then."
    )


# ----------------------------------------------------------------------
# The estimator
# ----------------------------------------------------------------------


class GNN:
    """A graph neural network learning a label for the nodes of one concept of a `Graph`.

    Construction stores the configuration and checks the metric (and, with torch
    usable, the device); it reads nothing from the database and trains nothing.

    >>> gnn = GNN(graph=graph, train=model.select(p, p.label),  # doctest: +SKIP
    ...           eval_metric="accuracy", hidden_channels=64)
    """

    def __init__(
        self,
        exp_database: Any = None,
        exp_schema: Any = None,
        graph: Any = None,
        property_transformer: Any = None,
        train: Any = None,
        validation: Any = None,
        task_type: str = "binary_classification",
        eval_metric: str | None = None,
        device: str = "cpu",
        seed: int = 42,
        logic_constraints: list | None = None,
        logic_weight: float = 0.1,
        allow_fallback: bool = False,
        **hyperparams: Any,
    ) -> None:
        # exp_database and exp_schema are accepted for callers that pass them;
        # every artefact lives on the graph model's own connection.
        self.allow_fallback = allow_fallback
        self.model = graph.model
        self.graph = graph
        self.property_transformer = (
            property_transformer if property_transformer else _new_property_transformer()
        )
        self.train_rel = train
        self.val_rel = validation
        self.task_type = task_type
        self.eval_metric = validate_eval_metric(eval_metric, task_type)
        self.eval_score: float | None = None
        self.device = device
        if HAS_TORCH_PYG:
            # A device this machine lacks fails now, before any data is read,
            # rather than silently training on the CPU.
            resolve_torch_device(device)
        self.seed = seed
        self.logic_constraints = logic_constraints
        self.logic_weight = logic_weight
        self.hyperparams: dict[str, Any] = hyperparams
        # The object's identity keeps names of live estimators' tables apart.
        self.gnn_name = f"gnn_{id(self)}"

        self.node_to_idx: dict[str, dict[Any, int]] = {}
        self.idx_to_node: dict[str, dict[int, Any]] = {}
        self.id_to_concept: dict[Any, str] = {}
        self.features_dict: dict[str, Any] = {}
        self.edge_index_dict: dict[tuple[str, str, str], list[tuple[int, int]]] = {}

        self.torch_model: Any = None
        self.numpy_model: Any = None
        self.numpy_state: dict[str, Any] | None = None
        self.backend: str | None = None
        self.pretrained_model: Any = None
        self.fallback_model: Any = None
        self.pyg_data: Any = None
        self.train_cname: str | None = None

    def explain(
        self,
        target_id: Any,
        top_k: int = 5,
        method: str = "ood_robust",
        noise_std: float = 0.1,
    ) -> tuple[Any, Any]:
        """Write the explanation of `target_id`'s prediction; return its (node, edge) concepts.

        >>> nodes, edges = gnn.explain(17)  # doctest: +SKIP
        """
        return predictive_explain.explain(self, target_id, top_k, method, noise_std)

    def _evaluate_on_validation(self, val_df: Any, train_cname: str | None) -> None:
        """Score the fitted model on the validation frame and print one line.

        Scoring reports on the model; it never fails the fit that called it. A
        failure keeps the previous `eval_score` and is printed with its cause.
        """
        metric = self.eval_metric
        if metric is None:
            return
        try:
            src_cname = train_cname if train_cname else list(self.node_to_idx)[0]
            ids = val_df.iloc[:, 0].tolist()
            y_true = val_df.iloc[:, 1].tolist()
            if not ids:
                print(f"Drev eval_metric: validation split is empty; {metric} not computed")
                return
            probs, labels, values = self._validation_predictions(ids, src_cname)
            if self.task_type == "regression":
                y_pred, y_score = values, None
            else:
                # Labels read back from the database are often digits held as
                # text; predicted classes are numbers.
                y_true, y_pred = align_classification_labels(y_true, labels)
                y_score = probs
            self.eval_score = compute_metric(metric, y_true, y_pred=y_pred, y_score=y_score)
            print("Drev validation " + format_metric(metric, self.eval_score))
        except Exception as exc:
            print(f"Drev eval_metric: could not compute {metric} ({type(exc).__name__}: {exc})")

    def _validation_predictions(self, ids: list, src_cname: str) -> tuple[list, list, list]:
        """(probs, labels, values) for `ids` from the network the last fit left."""
        if HAS_TORCH_PYG and self.torch_model is not None:
            name = "evaluate_gnn_local"
            result = evaluate_gnn_local(
                self.torch_model, self.pyg_data, ids, self.node_to_idx, src_cname, self.task_type
            )
        elif self.numpy_model is not None:
            name = "evaluate_gnn_numpy"
            result = evaluate_gnn_numpy(
                self.numpy_model, self.numpy_state, ids, self.node_to_idx, src_cname, self.task_type
            )
        else:
            name = "predictions_fallback"
            result = predictions_fallback(self, ids, src_cname)
        if len(result) != 3:
            raise ValueError(
                f"{name} returned {len(result)} lists; expected 3 (probs, labels, values)"
            )
        return result


# ----------------------------------------------------------------------
# Predictions in the model
# ----------------------------------------------------------------------


class GNNPredictionRelation(Relationship):
    """The relationship from a predicted concept to its predictions companion.

    Names the relationship itself does not have are read off the companion
    reference, so the companion's properties are members of the relationship:

    >>> rel = gnn.predictions(Person)  # doctest: +SKIP
    >>> model.select(p.id, rel.probs).where(rel(p, rel.concept))  # doctest: +SKIP
    """

    def __init__(self, model: Any, fstring: str, concept: Any, **kwargs: Any) -> None:
        # Only the storage and inverse reach the base; other keywords (required,
        # short_name, fk_on_source) are accepted and deliberately dropped.
        super().__init__(
            model, fstring, mapped_to=kwargs.get("mapped_to"), inverse=kwargs.get("inverse")
        )
        self.concept = concept
        self.column_name = kwargs.get("column_name", "id")

    def __getattr__(self, name: str) -> Any:
        # Until `concept` is stored (during the base construction) a missing
        # member is a real error, not a companion property.
        if "concept" not in self.__dict__:
            raise AttributeError(f"{type(self).__name__!s} has no attribute {name!r}")
        concept = self.__dict__["concept"]
        hook = getattr(type(concept), "__getattr__", None)
        if hook is None:
            return getattr(concept, name)
        return hook(concept, name)

    def __getitem__(self, key: str) -> Any:
        return self.concept[key]


# (name, primitive type) of the prediction properties, in declaration order.
_PREDICTION_PROPERTIES = (
    ("predictions_probs", "Float"),
    ("predictions_predicted_labels", "Integer"),
    ("predictions_predicted_value", "Float"),
)


def _register_concept_predictions_properties(model: Any, src_concept: Any) -> None:
    """Declare the three prediction properties on `src_concept`, keeping existing ones.

    A property the user already declared under one of the names is left as it
    is, whatever its type, so calling this again changes nothing.
    """
    for name, type_name in _PREDICTION_PROPERTIES:
        if name in src_concept.properties:
            continue
        prop = Property(
            model, f"{{Concept:{src_concept.name}}} has {{Primitive:{type_name}:{name}}}"
        )
        prop.name = name
        src_concept.properties[name] = prop
        setattr(src_concept, name, PropertyReference(src_concept, name, prop))
