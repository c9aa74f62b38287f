"""Home of compiler passes that need no module of their own; it holds none yet."""
