"""The Korvo standard library: scalar functions, aggregates and constraints."""
