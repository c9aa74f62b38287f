"""Graph algorithms over a model's concepts, run by the engine."""
