# The predictive reasoner under the second module layout: the very estimator
# and feature encoding of korvo_duckdb.reasoners.predictive.
# ruff: noqa: F401

from korvo_duckdb.reasoners.predictive.predictive import GNN
from korvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer
