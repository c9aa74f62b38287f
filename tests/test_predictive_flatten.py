"""Flattening a concept into one feature table, on a real model with the engine loaded.

Each block of the flattened SELECT (root and parent columns, child rollups,
rates and category shares, cutoff-aware windows, depth-2 rollups) is checked
by its rows against SQL written by hand over the same tables; the column
budget, the support check and the name checks by their results.
"""

from __future__ import annotations

import warnings

import pytest
from retail_world import rows

from korvo_duckdb import Boolean, Date, DateTime, Float, Integer, String
from korvo_duckdb.reasoners.predictive import predictive_flatten as pf
from korvo_duckdb.reasoners.predictive.predictive_flatten import (
    FlattenError,
    build_flatten_sql,
    check_flatten_supported,
    create_flatten_view,
)
from korvo_duckdb.storage_mapping import JoinTable


def flat_rows(model, root, columns: str, **options) -> list[tuple]:
    create_flatten_view(model, root, "flat", **options)
    return rows(model, f"SELECT {columns} FROM flat")


# -- root and parent columns ---------------------------------------------------


def test_the_worked_example_text(model):
    Region = model.Concept("Region", table_name="regions", identify_by={"id": Integer})
    Region.label = model.Property(f"{Region} has {String:label}")
    Customer = model.Concept("Customer", table_name="customers", identify_by={"id": Integer})
    Customer.name = model.Property(f"{Customer} has {String:name}")
    Customer.signup = model.Property(f"{Customer} has {Date:signup}")
    Customer.region = model.Property(f"{Customer} lives in {Region:region}")

    assert build_flatten_sql(model, Customer).split("\n") == [
        'SELECT "root"."id" AS "id",',
        '       "root"."name" AS "name",',
        '       EXTRACT(year FROM "root"."signup") AS "signup_year",',
        '       EXTRACT(month FROM "root"."signup") AS "signup_month",',
        '       EXTRACT(dow FROM "root"."signup") AS "signup_dow",',
        '       "parent_region"."label" AS "region_label"',
        'FROM "customers" AS "root"',
        'LEFT JOIN "regions" AS "parent_region" ON "root"."region_id" = "parent_region"."id"',
    ]
    assert create_flatten_view(model, Customer, 'v "1"') == 'v "1"'


def test_root_and_parent_columns_match_hand_written_sql(retail_model):
    model, c = retail_model
    columns = "id, name, signup_year, signup_month, signup_dow, churned, tier, region_label"
    expected = rows(
        model,
        "SELECT c.id, c.name, EXTRACT(year FROM c.signup), EXTRACT(month FROM c.signup), "
        "EXTRACT(dow FROM c.signup), c.churned, c.tier, r.label "
        "FROM customer c LEFT JOIN region r ON c.region_id = r.id",
    )
    assert flat_rows(model, c["Customer"], columns) == expected
    # one row per root row, whatever the children
    assert rows(model, "SELECT COUNT(*), COUNT(DISTINCT id) FROM flat") == [(6, 6)]


def test_list_columns_binarise_or_drop(model):
    con = model.con
    con.execute("CREATE TABLE bag (id INTEGER, tags VARCHAR[], emb FLOAT[], fixed FLOAT[2])")
    con.execute(
        "INSERT INTO bag VALUES (1, ['red', 'kid''s', 'red'], [0.1], [1, 2]), "
        "(2, ['blue', 'red'], NULL, [3, 4]), (3, [], [0.2], NULL), (4, NULL, NULL, NULL)"
    )
    types = pf._column_sql_types(model, "bag")
    tags = pf._emit_column_sql(model, "bag", "b", "tags", "p_", types["tags"])
    # most frequent first; equal counts by value, so the choice is repeatable
    assert [item.rsplit(" AS ", 1)[1] for item in tags] == [
        '"p_tags_is_red"',
        '"p_tags_is_blue"',
        '"p_tags_is_kid\'s"',
    ]
    got = rows(model, "SELECT b.id, " + ", ".join(tags) + " FROM bag b")
    assert got == rows(
        model,
        "SELECT id, list_contains(tags, 'red')::INT, list_contains(tags, 'blue')::INT, "
        "list_contains(tags, 'kid''s')::INT FROM bag",
    )
    with pytest.warns(UserWarning, match=r"^predictive_flatten: column 'emb' on 'bag' is an emb"):
        assert pf._emit_column_sql(model, "bag", "b", "emb", "", types["emb"]) == []
    assert pf._emit_column_sql(model, "bag", "b", "fixed", "", types["fixed"]) == [
        '"b"."fixed" AS "fixed"'
    ]


def test_list_columns_in_the_assembled_select(model):
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.tags = model.Property(f"{Item} has {String:tags}")
    Item.emb = model.Property(f"{Item} has {String:emb}")
    Item.size = model.Property(f"{Item} has {Integer:size}")
    for column, sql_type in (("tags", "VARCHAR[]"), ("emb", "FLOAT[]")):
        model.con.execute(f"ALTER TABLE item DROP COLUMN {column}")
        model.con.execute(f"ALTER TABLE item ADD COLUMN {column} {sql_type}")
    model.con.execute(
        "INSERT INTO item (id, size, tags, emb) VALUES (1, 3, ['a', 'b'], [0.5]), "
        "(2, 4, ['b'], NULL), (3, NULL, NULL, [1.0])"
    )
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        create_flatten_view(model, Item, "flat")
    [warning] = caught
    assert warning.filename == __file__  # told at the caller's line
    names = [row[0] for row in model.con.execute("DESCRIBE flat").fetchall()]
    assert names == ["id", "tags_is_b", "tags_is_a", "size"]
    assert rows(model, "SELECT * FROM flat") == [(1, 1, 1, 3), (2, 1, 0, 4), (3, None, None, None)]


@pytest.mark.parametrize(
    ("sql_type", "multi", "embedding"),
    [
        ("VARCHAR[]", True, False),
        ("BOOLEAN[]", True, False),
        ("DATE[]", True, False),
        ("VARCHAR[][]", True, False),
        ("UHUGEINT[]", True, False),
        ("FLOAT[]", False, True),
        ("double[]", False, True),
        ("DECIMAL(18,3)[]", False, True),
        ("INTEGER[][]", False, True),
        ("FLOAT[768]", False, False),
        ("", False, False),
    ],
)
def test_list_type_kinds(sql_type, multi, embedding):
    assert pf._is_multi_categorical_sql_type(sql_type) is multi
    assert pf._is_embedding_sql_type(sql_type) is embedding


# -- child rollups ---------------------------------------------------------------

_PER_ORDER = 'FROM "order" o WHERE o.customer_id = c.id'


def _indicator(condition: str, column: str) -> str:
    return f"CASE WHEN {column} IS NULL THEN NULL WHEN {condition} THEN 1.0 ELSE 0.0 END"


def test_child_statistics_rates_and_shares_match_hand_written_sql(retail_model):
    model, c = retail_model
    columns = (
        "id, customer_count, customer_amount_min, customer_amount_max, customer_amount_avg, "
        "customer_amount_sum, customer_gift_rate, customer_paid_rate, "
        "customer_status_share_open, customer_status_share_shipped"
    )
    per_order = [
        "COUNT(*)",
        "MIN(amount)",
        "MAX(amount)",
        "AVG(amount)",
        "SUM(amount)",
        "AVG(" + _indicator("gift", "gift") + ")",
        "AVG(" + _indicator("lower(trim(paid)) = 'yes'", "paid") + ")",
        "AVG(" + _indicator("status = 'open'", "status") + ")",
        "AVG(" + _indicator("status = 'shipped'", "status") + ")",
    ]
    expected = rows(
        model,
        "SELECT c.id, " + ", ".join(f"(SELECT {e} {_PER_ORDER})" for e in per_order)
        + " FROM customer c",
    )  # fmt: skip
    assert flat_rows(model, c["Customer"], columns, categorical_topk=2) == expected


def test_a_child_without_candidates_gives_its_count_only(retail_model):
    model, c = retail_model
    sql = pf._child_aggregate_sql(model, c["Order"], "customer_id", "orders", max_columns=0)
    assert sql == (
        'SELECT "customer_id" AS "join_key", COUNT(*) AS "orders_count" FROM "order" '
        'GROUP BY "customer_id"'
    )


def test_category_ties_are_broken_by_value(model):
    Shop = model.Concept("Shop", identify_by={"id": Integer})
    Sale = model.Concept("Sale", identify_by={"id": Integer})
    Sale.shop = model.Property(f"{Sale} at {Shop:shop}")
    Sale.kind = model.Property(f"{Sale} has {String:kind}")
    model.con.execute("INSERT INTO shop VALUES (1), (2)")
    kinds = ["a", "a", "a", "c", "c", "b", "b"]
    model.con.executemany(
        "INSERT INTO sale (id, shop_id, kind) VALUES (?, ?, ?)",
        [(i, 1 + i % 2, k) for i, k in enumerate(kinds)],
    )
    # c and b tie for the second place: b, by value, every time
    assert [v for v, _ in pf._top_category_shares(model, "sale", "kind", 2, 0.01)] == ["a", "b"]
    got = flat_rows(model, Shop, "id, shop_kind_share_a, shop_kind_share_b", categorical_topk=2)
    expected = rows(
        model,
        "SELECT shop_id, AVG((kind = 'a')::INT), AVG((kind = 'b')::INT) FROM sale GROUP BY 1",
    )
    assert got == expected


@pytest.mark.parametrize(
    ("k", "minimum", "expected"),
    [
        (2, 0.01, ["open", "shipped"]),
        (3, 0.01, ["open", "shipped", "returned"]),
        (3, 0.1, []),  # the third value is too rare: the whole column is skipped
        (4, 0.01, []),  # only three distinct values
        (0, 0.01, []),
    ],
)
def test_top_category_shares(retail_model, k, minimum, expected):
    model, _ = retail_model
    shares = pf._top_category_shares(model, "order", "status", k, minimum)
    assert [value for value, _ in shares] == expected
    if shares:
        assert shares[0][1] == pytest.approx(7 / 12)  # shares count non-null rows only


# -- the column budget -----------------------------------------------------------


@pytest.fixture
def probe(model):
    Probe = model.Concept("Probe", identify_by={"id": Integer})
    for name in ("a", "b", "c", "konst"):
        setattr(Probe, name, model.Property(f"{Probe} has {{Primitive:Float:{name}}}"))
    Probe.flag = model.Property(f"{Probe} has {Boolean:flag}")
    values = []
    for i in range(20):
        a = float(i) if i < 10 else None  # coverage 0.5
        b = float(i) if i < 18 else None  # coverage 0.9
        c = float(i % 2) if i < 2 else None  # coverage 0.1
        values.append((i, a, b, c, 7.0, i % 2 == 0))
    model.con.executemany("INSERT INTO probe VALUES (?, ?, ?, ?, ?, ?)", values)
    return model, Probe


@pytest.mark.parametrize(
    ("budget", "numeric", "rate"),
    [
        (None, ["a", "b", "c", "konst"], ["flag"]),
        (5, ["a", "b", "c", "konst"], ["flag"]),  # within budget: nothing dropped
        (4, ["a", "b", "c"], ["flag"]),  # the near-constant column goes first
        (3, ["a", "b"], ["flag"]),  # by coverage, returned in registration order
        (2, ["b"], ["flag"]),
        (1, [], ["flag"]),
        (0, [], []),
    ],
)
def test_the_column_budget(probe, budget, numeric, rate):
    model, Probe = probe
    got_numeric, got_rate = pf._budgeted_child_agg_properties(model, Probe, budget)
    assert [name for name, _ in got_numeric] == numeric
    assert [entry[0] for entry in got_rate] == rate


@pytest.mark.parametrize(
    ("rows_of_one_value", "other_rows", "nulls", "near_constant", "coverage"),
    [
        (199, 1, 0, False, 1.0),  # share exactly 0.995 is not above the threshold
        (200, 1, 0, True, 1.0),
        (3, 0, 1, True, 0.75),  # one distinct value among the non-null rows
        (0, 0, 4, True, 0.0),  # all NULL
        (0, 0, 0, True, 0.0),  # empty table
    ],
)
def test_the_near_constant_rule(
    model, rows_of_one_value, other_rows, nulls, near_constant, coverage
):
    model.con.execute("CREATE TABLE prof (x INTEGER)")
    values = [(1,)] * rows_of_one_value + [(2,)] * other_rows + [(None,)] * nulls
    if values:
        model.con.executemany("INSERT INTO prof VALUES (?)", values)
    got = pf._column_variability_and_coverage(model, "prof", "x")
    assert got == (near_constant, pytest.approx(coverage))


def test_the_budget_keeps_the_outer_select_and_its_subquery_in_step(probe):
    model, Probe = probe
    Holder = model.Concept("Holder", identify_by={"id": Integer})
    Probe.holder = model.Property(f"{Probe} held by {Holder:holder}")
    model.con.execute("INSERT INTO holder VALUES (1)")
    model.con.execute("UPDATE probe SET holder_id = 1")
    got = flat_rows(model, Holder, "*", max_columns=2)
    assert got == rows(
        model,
        "SELECT holder_id, COUNT(*), MIN(b), MAX(b), AVG(b), SUM(b), AVG(flag::INT) "
        "FROM probe GROUP BY holder_id",
    )


# -- cutoff-aware rollups --------------------------------------------------------


def _window_sql(condition: str) -> list[str]:
    where = f'FROM "order" o WHERE o.customer_id = c.id AND {condition}'
    return [
        f"(SELECT COUNT(*) {where})",
        f"(SELECT COALESCE(SUM(amount), 0) {where})",
        # a mean and a rate over the window's known values, as over the cutoff's
        f"(SELECT AVG(amount) {where})",
        f"(SELECT AVG(gift::INT) {where})",
    ]


CUTOFF_COLUMNS = (
    "id, customer_count, customer_amount_sum, customer_amount_min, customer_amount_max, "
    "customer_amount_avg, customer_gift_rate, customer_status_share_open, "
    "customer_count_last_7days, customer_amount_sum_last_7days, "
    "customer_amount_avg_last_7days, customer_gift_rate_last_7days"
)


def _cutoff_expected(model) -> list[tuple]:
    known = "o.placed_at <= c.signup"
    where = f'FROM "order" o WHERE o.customer_id = c.id AND {known}'
    cutoff = [
        f"(SELECT COUNT(*) {where})",
        f"(SELECT SUM(amount) {where})",
        f"(SELECT MIN(amount) {where})",
        f"(SELECT MAX(amount) {where})",
        f"(SELECT AVG(amount) {where})",
        # rates and shares are means over the known values, as without a cutoff
        f"(SELECT AVG(gift::INT) {where})",
        f"(SELECT AVG((status = 'open')::INT) {where})",
    ]
    window = _window_sql(f"{known} AND o.placed_at > c.signup - INTERVAL '7 days'")
    return rows(model, "SELECT c.id, " + ", ".join(cutoff + window) + " FROM customer c")


def test_cutoff_rollups_and_windows_match_hand_written_sql(retail_model):
    model, c = retail_model
    options = {"cutoff_col": "signup", "windows": ["7 days"], "categorical_topk": 1}
    got = flat_rows(model, c["Customer"], CUTOFF_COLUMNS, **options)
    assert got == _cutoff_expected(model)
    # ann's cutoff is 2024-03-10: the order placed exactly then counts, and the
    # one exactly 7 days before her cutoff would not (none here at 03-03)
    assert got[0][:2] == (1, 3)


def test_events_after_the_cutoff_change_no_feature(retail_model):
    model, c = retail_model
    options = {"cutoff_col": "signup", "windows": ["7 days"], "categorical_topk": 1}
    before = flat_rows(model, c["Customer"], CUTOFF_COLUMNS, **options)
    model.con.execute(
        'INSERT INTO "order" (id, customer_id, amount, gift, status, placed_at) VALUES '
        "(90, 1, 1000.0, TRUE, 'open', '2024-03-10 00:00:01'), "
        "(91, 2, 1000.0, TRUE, 'open', '2024-12-31 00:00:00')"
    )
    assert flat_rows(model, c["Customer"], CUTOFF_COLUMNS, **options) == before


def test_events_at_one_instant_become_known_together(model):
    Account = model.Concept("Account", identify_by={"id": Integer})
    Account.at = model.Property(f"{Account} has {DateTime:at}")
    Event = model.Concept("Event", identify_by={"id": Integer})
    Event.account = model.Property(f"{Event} of {Account:account}")
    Event.when = model.Property(f"{Event} has {DateTime:when}")
    model.con.execute(
        "INSERT INTO account VALUES (1, '2024-01-02'), (2, '2024-01-01 12:00'), "
        "(3, '2023-12-31'), (4, '2024-01-05')"
    )
    model.con.execute(
        "INSERT INTO event VALUES (1, 1, '2024-01-01'), (2, 1, '2024-01-02'), "
        "(3, 1, '2024-01-02'), (4, 2, '2024-01-01'), (5, 2, '2024-01-02'), "
        "(6, 3, '2024-01-01')"
    )
    got = flat_rows(model, Account, "id, account_count", cutoff_col="at")
    assert got == [(1, 3), (2, 1), (3, 0), (4, 0)]


# -- depth-2 rollups ---------------------------------------------------------------


def test_grandchild_rollups_match_hand_written_sql(retail_model):
    model, c = retail_model
    columns = (
        "id, customer_count, customer_order_count, customer_order_qty_min, "
        "customer_order_qty_max, customer_order_qty_sum, customer_order_qty_avg"
    )
    lines = 'FROM "order" o JOIN line l ON l.order_id = o.id WHERE o.customer_id = c.id'
    has_orders = 'EXISTS (SELECT 1 FROM "order" o WHERE o.customer_id = c.id)'
    expected = rows(
        model,
        f'SELECT c.id, (SELECT COUNT(*) FROM "order" o WHERE o.customer_id = c.id), '
        f"(SELECT COUNT(*) {lines}), (SELECT MIN(qty) {lines}), (SELECT MAX(qty) {lines}), "
        f"CASE WHEN {has_orders} THEN (SELECT COALESCE(SUM(qty), 0) {lines}) END, "
        f"(SELECT SUM(qty) / COUNT(qty) {lines}) FROM customer c",
    )
    assert flat_rows(model, c["Customer"], columns, max_depth=2) == expected
    # the mean is over every grandchild row, not a mean of per-order means
    assert dict((r[0], r[-1]) for r in expected)[1] == pytest.approx(8 / 4)


def test_depth_one_has_no_grandchild_columns(retail_model):
    model, c = retail_model
    create_flatten_view(model, c["Customer"], "flat")
    names = [row[0] for row in model.con.execute("DESCRIBE flat").fetchall()]
    assert not [name for name in names if name.startswith("customer_order_")]


# -- names -------------------------------------------------------------------------


def test_colliding_output_names_are_refused_naming_both(retail_model):
    model, c = retail_model
    Customer = c["Customer"]
    Customer.customer_count = model.Property(f"{Customer} has {Integer:customer_count}")
    with pytest.raises(FlattenError) as caught:
        build_flatten_sql(model, Customer)
    message = str(caught.value)
    assert "two columns named 'customer_count'" in message
    assert "root property 'customer_count'" in message
    assert "the row count of child 'customer'" in message


def test_names_that_differ_only_in_case_collide(retail_model):
    model, c = retail_model
    Customer = c["Customer"]
    Customer.Region_Label = model.Property(f"{Customer} has {String:Region_Label}")
    with pytest.raises(FlattenError, match="parent 'region' property 'label'"):
        build_flatten_sql(model, Customer)


def test_windows_with_one_label_are_reasons(retail_model):
    model, c = retail_model
    reasons = check_flatten_supported(
        model, c["Customer"], cutoff_col="signup", windows=["30 days", "30days", "7 days", "7 days"]
    )
    assert reasons == [
        "windows entries '30 days' and '30days' both give the label '30days', so their "
        "feature columns would have the same names -- keep one of them.",
        "windows entry '7 days' is given twice -- keep one of them.",
    ]


def test_two_edges_from_one_child_get_their_own_blocks(model):
    Person = model.Concept("Person", identify_by={"id": Integer})
    Deal = model.Concept("Deal", identify_by={"id": Integer})
    Deal.buyer = model.Property(f"{Deal} bought by {Person:buyer}")
    Deal.seller = model.Property(f"{Deal} sold by {Person:seller}")
    Deal.price = model.Property(f"{Deal} has {Float:price}")
    Companion = model.Concept("TabICLPredictions_old", identify_by={"id": Integer})
    Companion.person = model.Property(f"{Companion} for {Person:person}")
    model.con.execute("INSERT INTO person VALUES (1), (2)")
    model.con.execute("INSERT INTO deal VALUES (1, 1, 2, 10.0), (2, 1, 2, 20.0), (3, 2, 1, 5.0)")
    assert [via for _, _, via in pf._child_edges(model, Person)] == ["buyer", "seller"]
    got = flat_rows(
        model, Person, "id, buyer_count, buyer_price_sum, seller_count, seller_price_sum"
    )
    assert got == [(1, 2, 30.0, 1, 5.0), (2, 1, 5.0, 2, 30.0)]


def test_repeated_via_names_stay_distinct():
    def edge(via):
        return pf._Candidate(object(), "fk", via, object())

    names = [via for _, _, via in pf._dedupe_edges([edge("x"), edge("x"), edge("x_2"), edge("x")])]
    assert names == ["x", "x_3", "x_2", "x_4"]


# -- the support check -----------------------------------------------------------


def _composite_root(model):
    Shop = model.Concept("Shop", identify_by={"region": String, "code": Integer})
    return Shop, {}


def _bridged_root(model):
    Tag = model.Concept("Tag", identify_by={"id": Integer})
    Post = model.Concept("Post", identify_by={"id": Integer})
    Post.tags = model.Relationship(f"{Post} has {Tag:tags}")
    assert isinstance(Post.properties["tags"].mapped_to, JoinTable)
    return Post, {}


def _self_parent(model):
    Node = model.Concept("Node", identify_by={"id": Integer})
    Node.parent = model.Property(f"{Node} under {Node:parent}")
    return Node, {}


def _ambiguous_child_time(model):
    Customer = model.Concept("Customer", identify_by={"id": Integer})
    Customer.signup = model.Property(f"{Customer} has {Date:signup}")
    Order = model.Concept("Order", identify_by={"id": Integer})
    Order.customer = model.Property(f"{Order} of {Customer:customer}")
    Order.created_at = model.Property(f"{Order} has {DateTime:created_at}")
    Order.shipped_at = model.Property(f"{Order} has {DateTime:shipped_at}")
    return Customer, {"cutoff_col": "signup"}


def _text_cutoff(model):
    Customer = model.Concept("Customer", identify_by={"id": Integer})
    Customer.name = model.Property(f"{Customer} has {String:name}")
    return Customer, {"cutoff_col": "name", "windows": ["0 days", "30 dayz"]}


def _windows_without_cutoff(model):
    Customer = model.Concept("Customer", identify_by={"id": Integer})
    return Customer, {"windows": ["30 days"]}


@pytest.mark.parametrize(
    ("schema", "expected"),
    [
        (
            _composite_root,
            [
                "Shop has a composite primary key (['region', 'code']) -- flattening only "
                "supports a single-column PK."
            ],
        ),
        (
            _bridged_root,
            [
                "Post itself has a many-to-many (JoinTable) relationship -- flattening only "
                "supports 1:N/N:1 schemas."
            ],
        ),
        (_self_parent, ["Node.parent is a self-referential FK (parent side)."]),
        (
            _ambiguous_child_time,
            [
                "Order (a child via customer) has 2 Date/DateTime columns ['created_at', "
                "'shipped_at'] -- ambiguous for cutoff-aware rollup; pass "
                "child_time_cols={'Order': '<name>'} to disambiguate."
            ],
        ),
        (
            _text_cutoff,
            [
                "cutoff_col='name' is not a Date/DateTime property on Customer.",
                "windows entry '0 days' must be a positive duration (e.g. '30 days') -- zero "
                "or negative durations are not supported.",
                "windows entry '30 dayz' could not be parsed as a duration (e.g. '30 days').",
            ],
        ),
        (
            _windows_without_cutoff,
            [
                "windows requires cutoff_col to also be set -- a lookback window is measured "
                "from the cutoff, and has no effect without one."
            ],
        ),
    ],
    ids=lambda value: getattr(value, "__name__", "reasons"),
)
def test_support_check_reasons(model, schema, expected):
    root, options = schema(model)
    assert check_flatten_supported(model, root, **options) == expected
    with pytest.raises(FlattenError) as caught:
        build_flatten_sql(model, root, **options)
    assert str(caught.value) == "; ".join(expected)


def test_an_override_names_the_child_time(model):
    root, options = _ambiguous_child_time(model)
    override = {"Order": "shipped_at"}
    assert check_flatten_supported(model, root, child_time_cols=override, **options) == []
    order = model._concepts["Order"]
    assert pf._resolve_child_time_column(order, override) == "shipped_at"
    bad = check_flatten_supported(model, root, child_time_cols={"Order": "nope"}, **options)
    assert bad == [
        "child_time_cols override 'nope' for Order is not a Date/DateTime property on that concept."
    ]


@pytest.mark.parametrize(("depth", "cutoff"), [(3, None), (0, None), (None, None), (2, "x")])
def test_impossible_options_raise(model, depth, cutoff):
    Customer = model.Concept("Customer", identify_by={"id": Integer})
    with pytest.raises(NotImplementedError, match="^predictive_flatten"):
        check_flatten_supported(model, Customer, max_depth=depth, cutoff_col=cutoff)


def test_bad_counts_are_refused(retail_model):
    model, c = retail_model
    with pytest.raises(
        ValueError, match=r"windows must be a list of durations such as \['7 days'\]"
    ):
        build_flatten_sql(model, c["Customer"], cutoff_col="signup", windows="7 days")
    with pytest.raises(ValueError, match=r"^build_flatten_sql: max_columns must be .* got -1"):
        build_flatten_sql(model, c["Customer"], max_columns=-1)


def test_a_root_alone_warns_nothing(model):
    Customer = model.Concept("Customer", identify_by={"id": Integer})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sql = build_flatten_sql(model, Customer)
    assert sql == 'SELECT "root"."id" AS "id"\nFROM "customer" AS "root"\n'
