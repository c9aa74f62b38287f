"""Text rewrites of the engine's SQL: each rewrite's shapes, what it leaves alone,
and literals and quoted names that must come through untouched."""

from __future__ import annotations

import pytest

from korvo_duckdb.compiler.sql_postprocess import (
    fix_where_having,
    postprocess_sql,
    rewrite_anti_semijoin_exists,
    rewrite_not_exists,
    split_top_level_commas,
)

# ----------------------------------------------------------------------
# WHERE to HAVING
# ----------------------------------------------------------------------

WHERE_HAVING_CASES = [
    (
        'SELECT "a" FROM t WHERE x = 1 AND COUNT(*) > 2 GROUP BY "a"',
        'SELECT "a" FROM t  WHERE x = 1 GROUP BY "a" HAVING COUNT(*) > 2',
    ),
    (
        "SELECT a FROM t WHERE SUM(x) > 1 GROUP BY a ORDER BY a LIMIT 3",
        "SELECT a FROM t  GROUP BY a HAVING SUM(x) > 1 ORDER BY a LIMIT 3",
    ),
    (
        "WITH c AS (SELECT a FROM t WHERE MAX(x) > 1 GROUP BY a) "
        "SELECT a FROM c WHERE a > 0 AND COUNT(*) > 1 GROUP BY a",
        "WITH c AS (SELECT a FROM t  GROUP BY a HAVING MAX(x) > 1) "
        "SELECT a FROM c  WHERE a > 0 GROUP BY a HAVING COUNT(*) > 1",
    ),
    (
        "select a from t where (a = 1 and b = 2) and max(x) > 3 group by a UNION SELECT 1",
        "select a from t  WHERE (a = 1 and b = 2) GROUP BY a HAVING max(x) > 3 UNION SELECT 1",
    ),
    (
        "SELECT x FROM t WHERE x BETWEEN 1 AND 5 AND COUNT(*) > 1 GROUP BY x",
        "SELECT x FROM t  WHERE x BETWEEN 1 AND 5 GROUP BY x HAVING COUNT(*) > 1",
    ),
    (
        "SELECT a FROM t WHERE COUNT(*) > 1 GROUP\n  BY a",
        "SELECT a FROM t  GROUP BY a HAVING COUNT(*) > 1",
    ),
    # An existing HAVING gets the moved condition with AND; an OR in it is kept together.
    (
        "SELECT a FROM t WHERE COUNT(*) > 1 GROUP BY a HAVING SUM(x) > 2 ORDER BY a",
        "SELECT a FROM t  GROUP BY a HAVING SUM(x) > 2 AND COUNT(*) > 1 ORDER BY a",
    ),
    (
        "SELECT a FROM t WHERE COUNT(*) > 1 GROUP BY a HAVING SUM(x) > 2 OR MIN(x) < 0",
        "SELECT a FROM t  GROUP BY a HAVING (SUM(x) > 2 OR MIN(x) < 0) AND COUNT(*) > 1",
    ),
    # Literals and quoted names are never split, searched or moved.
    (
        "SELECT s FROM t WHERE s = ' AND COUNT(' AND COUNT(*) > 1 GROUP BY s",
        "SELECT s FROM t  WHERE s = ' AND COUNT(' GROUP BY s HAVING COUNT(*) > 1",
    ),
    (
        "SELECT s FROM t WHERE s <> 'x) UNION (' AND SUM(v) > 1 GROUP BY s",
        "SELECT s FROM t  WHERE s <> 'x) UNION (' GROUP BY s HAVING SUM(v) > 1",
    ),
]

WHERE_HAVING_UNCHANGED = [
    "SELECT a FROM t WHERE COUNT(*) > 1",
    "SELECT a FROM t WHERE a IN (SELECT b FROM u) AND COUNT(*) > 1 GROUP BY a",
    "SELECT a FROM t WHERE COUNT(*) > 1 UNION ALL SELECT a FROM u GROUP BY a",
    "SELECT a FROM t   WHERE   a > 1   GROUP BY a",
    "SELECT 1",
    # Whole words only.
    "SELECT a FROM t WHERE CHECKSUM(a) > 1 AND MY_SUM(a) > 2 GROUP BY a",
    # Moving out of `a OR b AND COUNT(...)` would change what it means.
    "SELECT a FROM t WHERE a = 1 OR b = 2 AND COUNT(*) > 1 GROUP BY a",
    # Keywords inside literals and quoted names are no keywords.
    "SELECT 'where sum(x) > 1 group by' AS w FROM t",
    'SELECT "x" FROM t WHERE "sum(" > 1 AND "y" = \'COUNT(\' GROUP BY "x"',
]


@pytest.mark.parametrize(("sql", "expected"), WHERE_HAVING_CASES)
def test_fix_where_having(sql, expected):
    assert fix_where_having(sql) == expected


@pytest.mark.parametrize("sql", WHERE_HAVING_UNCHANGED)
def test_fix_where_having_leaves_other_shapes(sql):
    assert fix_where_having(sql) == sql


# ----------------------------------------------------------------------
# Negation-only aliases
# ----------------------------------------------------------------------

NEGATION_BLOCK = (
    'SELECT "p"."name" FROM "person" AS "p", "job" AS "j" '
    'WHERE "p"."age" > 30 AND NOT("j"."owner" = "p"."id")'
)


def test_rewrite_not_exists_moves_the_negated_alias():
    assert rewrite_not_exists(NEGATION_BLOCK) == (
        'SELECT "p"."name" FROM "person" AS "p" WHERE "p"."age" > 30 AND '
        'NOT EXISTS (SELECT 1 FROM "job" AS "j" WHERE "j"."owner" = "p"."id")'
    )


def test_rewrite_not_exists_keeps_what_follows_the_condition():
    sql = (
        'SELECT "p"."name" FROM "person" AS "p", "job" AS "j" WHERE\n    '
        'not("j"."owner" = "p"."id") ORDER BY "p"."name"\n'
    )
    assert rewrite_not_exists(sql) == (
        'SELECT "p"."name" FROM "person" AS "p" WHERE NOT EXISTS (SELECT 1 FROM "job" AS "j" '
        'WHERE "j"."owner" = "p"."id") ORDER BY "p"."name"\n'
    )


@pytest.mark.parametrize(
    "sql",
    [
        NEGATION_BLOCK.replace('"p"."name" FROM', '"p"."name", "j"."title" FROM'),
        NEGATION_BLOCK + ' AND "j"."title" = \'x\'',
        NEGATION_BLOCK + ' GROUP BY "j"."title"',
        'SELECT "p"."name" FROM "person" AS "p", "job" AS "j" WHERE NOT("j"."title" = \'x\')',
        'SELECT "p"."name" FROM "person" AS "p", drev_wcoj_index(1) WHERE NOT("j"."a" = "p"."id")',
        'SELECT "p"."name" FROM "person" AS "p" JOIN "job" AS "j" ON TRUE WHERE NOT("j"."o" = 1)',
        'SELECT "p"."name" FROM "person" AS "p", "joint" AS "j" WHERE NOT ("j"."o" = "p"."id")',
        NEGATION_BLOCK.replace('"p"."name"', "*", 1),
        NEGATION_BLOCK.replace('"p"."name"', "COUNT(1)", 1),
        NEGATION_BLOCK.replace('"p"."name"', "sum( 2)", 1),
    ],
)
def test_rewrite_not_exists_leaves_other_shapes(sql):
    assert rewrite_not_exists(sql) == sql


def test_rewrite_not_exists_reads_past_literals_and_quoted_names():
    # A quoted table name holding "join" is no JOIN; COUNT over a column is no star.
    sql = (
        'SELECT COUNT("p"."id") FROM "person" AS "p", "joins" AS "j" '
        'WHERE "p"."n" = \' AND NOT(\' AND NOT("j"."o" = "p"."id" AND "j"."t" = \'a, b\')'
    )
    assert rewrite_not_exists(sql) == (
        'SELECT COUNT("p"."id") FROM "person" AS "p" WHERE "p"."n" = \' AND NOT(\' AND '
        'NOT EXISTS (SELECT 1 FROM "joins" AS "j" WHERE "j"."o" = "p"."id" AND "j"."t" = \'a, b\')'
    )


@pytest.mark.parametrize(
    ("text", "pieces"),
    [
        ("", [""]),
        ("a,", ["a", ""]),
        ("drev_wcoj_index(a, b, c), x", ["drev_wcoj_index(a, b, c)", " x"]),
        ("a), b, c", ["a), b, c"]),
        ("'a,b', \"c,d\", e", ["'a,b'", ' "c,d"', " e"]),
    ],
)
def test_split_top_level_commas(text, pieces):
    assert split_top_level_commas(text) == pieces


# ----------------------------------------------------------------------
# Anti joins
# ----------------------------------------------------------------------

OUTER = 'SELECT "p"."id" FROM "person" AS "p" '
EXISTS = 'NOT(EXISTS (SELECT 1 FROM "likes" WHERE "likes"."src" = "p"."id"))'
ANTI = 'ANTI JOIN "likes" AS "likes_anti1" ON ("likes_anti1"."src" = "p"."id") '

ANTI_CASES = [
    (OUTER + "WHERE " + EXISTS, OUTER + ANTI),
    (OUTER + "WHERE " + EXISTS + ' AND "p"."age" > 3', OUTER + ANTI + 'WHERE "p"."age" > 3'),
    (
        OUTER + 'WHERE "p"."a" = 1 AND ' + EXISTS + ' AND "p"."b" = 2',
        OUTER + ANTI + 'WHERE "p"."a" = 1  AND "p"."b" = 2',
    ),
    (OUTER + 'WHERE "p"."a" = 1 AND ' + EXISTS, OUTER + ANTI + 'WHERE "p"."a" = 1'),
    (
        OUTER + "WHERE " + EXISTS + ' order by "p"."id" LIMIT 3',
        OUTER + ANTI + 'order by "p"."id" LIMIT 3',
    ),
    (
        'select "p"."id" from "person" AS "p" where ' + EXISTS + ' and "p"."a" = 1',
        'select "p"."id" from "person" AS "p" ' + ANTI + 'WHERE and "p"."a" = 1',
    ),
    (
        'SELECT "p"."id" AS "likes_anti1" FROM "person" AS "p" WHERE ' + EXISTS,
        'SELECT "p"."id" AS "likes_anti1" FROM "person" AS "p" '
        + ANTI.replace("likes_anti1", "likes_anti2"),
    ),
    # The quoted table name alone, and inside a literal, keeps its name.
    (
        OUTER + 'WHERE NOT(EXISTS (SELECT 1 FROM "likes" WHERE "likes"."s" = \'"likes".x\'))',
        OUTER + 'ANTI JOIN "likes" AS "likes_anti1" ON ("likes_anti1"."s" = \'"likes".x\') ',
    ),
]


@pytest.mark.parametrize(("sql", "expected"), ANTI_CASES)
def test_rewrite_anti_semijoin_exists(sql, expected):
    assert rewrite_anti_semijoin_exists(sql) == expected


@pytest.mark.parametrize(
    "inner",
    [
        "NOT(EXISTS (SELECT 1 FROM likes WHERE likes.src = 1))",
        'NOT(EXISTS (SELECT 1 FROM "likes" WHERE ("likes"."src" = 1)',
        'NOT(EXISTS (SELECT 1 FROM "likes" AS "l" WHERE "l"."src" = 1))',
        'NOT(EXISTS (SELECT 1 FROM "likes", "x" WHERE "likes"."src" = 1))',
        'NOT(EXISTS (SELECT 1 FROM "likes" JOIN "x" ON TRUE WHERE "likes"."src" = 1))',
        'NOT(EXISTS (SELECT 1 FROM "main"."likes" WHERE "likes"."src" = 1))',
        'NOT(EXISTS (SELECT 1 FROM "li-kes" WHERE TRUE))',
        'NOT(EXISTS (select 1 FROM "likes" WHERE TRUE))',
        'NOT(EXISTS (SELECT 1  FROM "likes" WHERE TRUE))',
        'NOT(EXISTS (SELECT 1 FROM "likes" WHERE TRUE) )',
        "'NOT(EXISTS (SELECT 1 FROM \"likes\" WHERE TRUE))'",
    ],
)
def test_rewrite_anti_semijoin_exists_leaves_other_shapes(inner):
    sql = OUTER + "WHERE " + inner
    assert rewrite_anti_semijoin_exists(sql) == sql


def test_two_markers_on_one_table_take_two_aliases():
    sql = OUTER + "WHERE " + EXISTS + " AND " + EXISTS.replace("src", "dst")
    once = rewrite_anti_semijoin_exists(sql)
    twice = rewrite_anti_semijoin_exists(once)
    assert '"likes_anti1"' in once and '"likes_anti2"' not in once
    assert twice.count("ANTI JOIN") == 2 and "NOT(" not in twice
    assert '"likes_anti2"."dst" = "p"."id"' in twice


# ----------------------------------------------------------------------
# The pipeline
# ----------------------------------------------------------------------

PIPELINE_CASES = [
    (
        'SELECT "p"."allowed_in" FROM t AS "p" WHERE "p"."allowed_in" = \'."allowed_in"\'',
        'SELECT "p"."allowed_in" || \'\' FROM t AS "p" '
        'WHERE "p"."allowed_in" || \'\' = \'."allowed_in"\'',
    ),
    ('SELECT allowed_in, "p"."allowed_inx" FROM t AS "p"', None),
    ("SELECT 1 FROM t WHERE not(x) ", None),
    ("SELECT 1 FROM t WHERE NOT (x) ", None),
    # Split and rejoined at UNION ALL when NOT( is present, once per step.
    (
        "SELECT 1 WHERE NOT(TRUE) union all SELECT 2",
        "SELECT 1 WHERE NOT(TRUE)  UNION ALL  SELECT 2",
    ),
    (
        "SELECT 1 UNION ALL SELECT 2 FROM t WHERE " + EXISTS.replace('"likes"', "likes"),
        "SELECT 1   UNION ALL   SELECT 2 FROM t WHERE " + EXISTS.replace('"likes"', "likes"),
    ),
    ("SELECT * FROM t LIMIT '__DREV_PARAM_limit__'", "SELECT * FROM t LIMIT $limit"),
    ('SELECT "__DREV_PARAM_start_date__"', "SELECT $start_date"),
    ("SELECT '__DREV_PARAM_a_b___'", "SELECT $a_b_"),
    ("SELECT __DREV_PARAM_x__, '__drev_param_x__', '__DREV_PARAM_a-b__'", None),
    # Literals hold text that looks like every trigger: none of it changes.
    ("SELECT '''__DREV_PARAM_x__''', 'a UNION ALL NOT(b', 'WHERE SUM(x) AND y'", None),
    (
        "SELECT s FROM t WHERE s = ' UNION ALL ' AND NOT(s = 'x') UNION ALL SELECT 'NOT(' FROM u",
        "SELECT s FROM t WHERE s = ' UNION ALL ' AND NOT(s = 'x')  UNION ALL  SELECT 'NOT(' FROM u",
    ),
]


@pytest.mark.parametrize(("sql", "expected"), PIPELINE_CASES)
def test_postprocess_sql(sql, expected):
    assert postprocess_sql(sql) == (sql if expected is None else expected)


def test_postprocess_sql_applies_every_rewrite_in_order():
    sql = (
        'SELECT "p"."id" FROM "person" AS "p", "job" AS "j" WHERE "p"."a" = 1 AND '
        'NOT("j"."o" = "p"."id") AND COUNT(*) > \'__DREV_PARAM_n__\' GROUP BY "p"."id"'
    )
    assert postprocess_sql(sql) == (
        'SELECT "p"."id" FROM "person" AS "p" WHERE "p"."a" = 1 AND NOT EXISTS (SELECT 1 FROM '
        '"job" AS "j" WHERE "j"."o" = "p"."id") GROUP BY "p"."id" HAVING COUNT(*) > $n'
    )
