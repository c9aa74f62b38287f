"""Reasoners over a model: graph algorithms today."""
