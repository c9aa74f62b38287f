"""`python -m korvo_duckdb.nlq ask ...`: the natural-language command line."""

from korvo_duckdb.nlq.cli import main

if __name__ == "__main__":
    raise SystemExit(main())
