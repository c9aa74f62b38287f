"""The byte-bounded plan cache: budget, charges, recency order and eviction."""

from __future__ import annotations

import pickle
import threading

import pytest

from korvo_duckdb.compiler.plan_cache import (
    BoundedPlanCache,
    _budget_from_env,
    _charge,
    new_plan_cache,
)

DEFAULT = 16777216


@pytest.mark.parametrize(
    ("text", "budget"),
    [
        (None, DEFAULT),
        ("", DEFAULT),
        ("   ", DEFAULT),
        ("1.5", DEFAULT),
        ("1e6", DEFAULT),
        ("0x100", DEFAULT),
        ("lots", DEFAULT),
        (" 4096 ", 4096),
        ("+4096", 4096),
        ("16_777_216", 16777216),
        ("0", 0),
        ("-5", -5),
    ],
)
def test_budget_from_environment(monkeypatch, text, budget):
    if text is None:
        monkeypatch.delenv("DREV_PLAN_CACHE_BYTES", raising=False)
    else:
        monkeypatch.setenv("DREV_PLAN_CACHE_BYTES", text)
    assert _budget_from_env() == budget
    assert new_plan_cache().budget_bytes == budget


def test_explicit_budget_ignores_environment(monkeypatch):
    monkeypatch.setenv("DREV_PLAN_CACHE_BYTES", "10")
    assert BoundedPlanCache(999).budget_bytes == 999


def test_budget_is_read_when_the_cache_is_made(monkeypatch):
    monkeypatch.setenv("DREV_PLAN_CACHE_BYTES", "1000")
    cache = new_plan_cache()
    monkeypatch.setenv("DREV_PLAN_CACHE_BYTES", "2000")
    assert cache.budget_bytes == 1000


@pytest.mark.parametrize(
    ("key", "value", "charge"),
    [
        ("abc", {"sql": "12345678", "flag": True}, 256 + 3 + (3 + 8) + (4 + 0)),
        ("é", "ü", 258),
        ("k", [1, 2.5, None, b"bytes", {"x"}], 257),
        (("for_sql_text", "ab"), {"m": {"n": ["xy", ("z",)]}}, 256 + 14 + 1 + 1 + 3),
    ],
)
def test_charge_counts_characters_of_texts(key, value, charge):
    assert _charge(key, value) == charge


def _entry(charge: int, key: str = "k") -> str:
    """A value whose entry under a one-character key charges exactly `charge`."""
    return "x" * (charge - 256 - len(key))


def test_eviction_sequence_under_budget():
    cache = BoundedPlanCache(600)
    cache["A"] = _entry(300, "A")
    cache["B"] = _entry(400, "B")
    assert list(cache) == ["B"]
    assert cache.charged_bytes == 400
    # An entry larger than the budget evicts everything else and stays alone.
    cache["C"] = _entry(900, "C")
    assert list(cache) == ["C"]
    assert cache.charged_bytes == 900
    cache["D"] = _entry(300, "D")
    assert list(cache) == ["D"]
    assert cache.charged_bytes == 300


def test_total_equal_to_budget_evicts_nothing():
    cache = BoundedPlanCache(600)
    cache["A"] = _entry(300, "A")
    cache["B"] = _entry(300, "B")
    assert list(cache) == ["A", "B"]


@pytest.mark.parametrize(
    "read",
    [
        lambda cache: cache["A"],
        lambda cache: cache.get("A"),
        lambda cache: cache.setdefault("A", {}),
    ],
)
def test_reads_refresh_so_the_least_recent_is_evicted(read):
    cache = BoundedPlanCache(900)
    cache["A"] = _entry(300, "A")
    cache["B"] = _entry(300, "B")
    read(cache)
    cache["C"] = _entry(400, "C")
    assert list(cache) == ["A", "C"]


def test_membership_and_iteration_do_not_refresh():
    cache = BoundedPlanCache(900)
    cache["A"] = _entry(300, "A")
    cache["B"] = _entry(300, "B")
    assert "A" in cache
    assert list(cache.items())[0][0] == "A"
    cache["C"] = _entry(400, "C")
    assert list(cache) == ["B", "C"]


@pytest.mark.parametrize("budget", [0, -1])
def test_unbounded_cache_never_reorders_or_evicts(budget):
    cache = BoundedPlanCache(budget)
    for name in "ABC":
        cache[name] = _entry(10_000, name)
    cache.get("A")
    assert list(cache) == ["A", "B", "C"]
    assert cache.charged_bytes == 30_000
    # A store moves its key to the end even here.
    cache["A"] = "x"
    assert list(cache) == ["B", "C", "A"]
    assert cache.charged_bytes == 20_000 + 258


def test_restoring_a_key_replaces_its_charge():
    cache = BoundedPlanCache(10_000)
    entry: dict = {}
    cache["k"] = entry
    assert cache.charged_bytes == 257
    entry["sql"] = "x" * 100
    # Filling in place keeps the charge of the store ...
    assert cache.charged_bytes == 257
    # ... until it is stored again.
    cache["k"] = entry
    assert cache.charged_bytes == 257 + 3 + 100


def test_removal_operations_keep_charges_exact():
    cache = BoundedPlanCache(10_000)
    for name in "ABCD":
        cache[name] = "xx"
    assert cache.charged_bytes == 4 * 259
    assert cache.pop("A") == "xx"
    assert cache.pop("A", None) is None
    with pytest.raises(KeyError):
        cache.pop("A")
    with pytest.raises(KeyError):
        del cache["A"]
    del cache["B"]
    assert cache.popitem() == ("D", "xx")
    assert cache.popitem(last=False) == ("C", "xx")
    assert cache.charged_bytes == 0
    with pytest.raises(KeyError):
        cache.popitem()
    assert cache.get("nothing", 7) == 7
    assert len(cache) == 0


def test_setdefault_stores_and_may_evict():
    cache = BoundedPlanCache(600)
    cache["A"] = _entry(400, "A")
    entry = cache.setdefault("B", {"sql": "x" * 200})
    assert entry is cache["B"]
    assert list(cache) == ["B"]


def test_clear_keeps_budget():
    cache = BoundedPlanCache(1234)
    cache["A"] = "x"
    cache.clear()
    assert (len(cache), cache.charged_bytes, cache.budget_bytes) == (0, 0, 1234)


def test_lowering_the_budget_evicts_at_the_next_store():
    cache = BoundedPlanCache(10_000)
    cache["A"] = _entry(300, "A")
    cache["B"] = _entry(300, "B")
    cache.budget_bytes = 400
    assert list(cache) == ["A", "B"]
    cache["C"] = "x"
    assert list(cache) == ["C"]


def test_merges_return_plain_dicts_and_leave_the_cache_alone():
    cache = BoundedPlanCache(10_000)
    cache["a"] = 1
    cache["b"] = 2
    left = cache | {"b": 20, "c": 30}
    right = {"b": 20, "c": 30} | cache
    assert type(left) is dict and left == {"a": 1, "b": 20, "c": 30}
    assert type(right) is dict and right == {"b": 2, "c": 30, "a": 1}
    assert list(cache) == ["a", "b"]
    with pytest.raises(TypeError):
        cache | 3  # noqa: B018
    with pytest.raises(TypeError):
        3 | cache  # noqa: B018


def test_bulk_updates_charge_each_pair():
    cache = BoundedPlanCache(600)
    cache.update({"A": _entry(300, "A"), "B": _entry(400, "B")})
    assert list(cache) == ["B"]
    cache |= {"C": _entry(300, "C")}
    assert list(cache) == ["C"]
    assert cache.charged_bytes == 300


def test_copy_and_pickle_keep_the_budget():
    cache = BoundedPlanCache(5000)
    cache["a"] = {"sql": "x"}
    for duplicate in (cache.copy(), pickle.loads(pickle.dumps(cache))):
        assert isinstance(duplicate, BoundedPlanCache)
        assert duplicate.budget_bytes == 5000
        assert dict(duplicate) == {"a": {"sql": "x"}}
        assert duplicate.charged_bytes == cache.charged_bytes


def test_minimal_entries_are_capped_by_the_flat_charge():
    cache = BoundedPlanCache(256 * 100)
    for i in range(250):
        cache[i] = None
    assert len(cache) == 100
    assert list(cache)[0] == 150


def test_concurrent_stores_keep_charges_consistent():
    cache = BoundedPlanCache(50_000)

    def work(offset: int) -> None:
        for i in range(2000):
            cache[f"{offset}-{i}"] = "x" * (i % 50)
            cache.get(f"{offset}-{i // 2}")

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert cache.charged_bytes == sum(_charge(k, v) for k, v in cache.items())
    assert cache.charged_bytes <= 50_000
