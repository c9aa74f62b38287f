// The foreign keys a write can have broken, judged inside the statement that
// rests on them, instead of by a statement of their own before it.
//
// drev_foreign_key_gate(written, removed_only) answers the text of a condition
// (or NULL when the keys cannot be judged so). It reads every child value and
// every parent key of the keys drev_recheck_foreign_keys(written, 'rows',
// removed_only) would judge, through the caller's own statement, into
// drev_foreign_key_orphans, which counts the child values without a parent;
// drev_foreign_keys_hold then answers true when there are none, and fails the
// statement with kKeysBroken otherwise. The caller takes its judged road on
// that failure, where the keys are judged (and dropped) as before. Judged in
// the statement, the rows are the ones the statement reads: outside a
// transaction, the committed rows the separate judgement would read.
//
// The text holds `$drev_live`, which the caller writes as a condition true when
// the rows read are to be judged: a statement inside a transaction the caller
// cannot see answers nothing, and must not fail on that transaction's rows (a
// failure would abort it). The keys the text was built for travel with it: a
// key registered or dropped since fails the statement the same way, so a kept
// text never judges fewer keys than are due.
//
// drev_foreign_keys_due(written, removed_only) answers those keys themselves, as
// a JSON array of [child, column, parent, key]: a caller that judges the values
// a write carried reads them in the statement that judges them, so a key
// registered or dropped since shows there.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/sql_text.hpp"
#include "engine/chunk_cells.hpp"
#include "common/utf8.hpp"
#include "functions/aggregate_rows.hpp"
#include "functions/functions.hpp"

namespace drev {

namespace {

using namespace aggregate_rows;

const std::string kGateFn = "drev_foreign_key_gate";
const std::string kHoldFn = "drev_foreign_keys_hold";
const std::string kDueFn = "drev_foreign_keys_due";
const char *const kOrphansFn = "drev_foreign_key_orphans";
// The start of the failure's message the caller looks for.
const char *const kKeysBroken = "drev_foreign_keys_hold: a foreign key the statement rests on does not hold";
// Keys judged in one gate: more take the separate judgement.
constexpr size_t kGateKeys = 32;
// Rows a gate reads at most when it is built (its tables' rows counted once per key).
constexpr int64_t kGateRows = 1 << 16;

std::set<std::string> LowerNames(const std::string &function, const std::string &text, const char *what) {
	auto names = ParseJsonStringArray(text);
	if (!names) {
		throw FunctionError(function + ": the " + what + " must be a JSON array of strings, got " +
		                    Utf8Excerpt(text, 200));
	}
	std::set<std::string> lower;
	for (auto &name : *names) {
		lower.insert(AsciiLower(name));
	}
	return lower;
}

// The keys due over the written tables, as the gate names them.
std::string KeysText(const std::vector<ForeignKeyEntry> &keys) {
	std::string text = "[";
	for (auto &key : keys) {
		text += (text.size() > 1 ? "," : "") + std::string("[") + JsonString(key.child_table) + "," +
		        JsonString(key.column) + "," + JsonString(key.parent_table) + "," + JsonString(key.parent_key) + "]";
	}
	return text + "]";
}

std::vector<ForeignKeyEntry> KeysDue(const Catalog &catalog, const std::string &function, const std::string &written,
                                     const std::string &removed) {
	return ForeignKeysDueOver(catalog, LowerNames(function, written, "written tables"),
	                          LowerNames(function, removed, "tables that only lost rows"));
}

ScalarOutput Gate(CallContext &call, const std::vector<Arg> &a) {
	auto written = RequireText(kGateFn, a[0], "written tables");
	auto removed = RequireText(kGateFn, a[1], "tables that only lost rows");
	auto keys = KeysDue(call.state.catalog, kGateFn, written, removed);
	if (keys.empty()) {
		return std::string("true");
	}
	if (keys.size() > kGateKeys) {
		return std::monostate {};
	}
	std::string schema;
	std::vector<duckdb_type> types;
	int64_t rows = 0;
	std::string probe = "SELECT ";
	try {
		SqlSession sql(call.state.Sql(), call.connection_id);
		schema = sql.CurrentSchema();
		auto qualified = [&](const std::string &table) { return QuoteIdentifier(schema) + "." + QuoteIdentifier(table); };
		// Each column's type, from a read of no row, then the rows the gate would read.
		std::string counts;
		for (size_t i = 0; i < keys.size(); ++i) {
			probe += (i ? ", " : "") + std::string("(SELECT ") + QuoteIdentifier(keys[i].column) + " FROM " +
			         qualified(keys[i].child_table) + " LIMIT 0), (SELECT " + QuoteIdentifier(keys[i].parent_key) +
			         " FROM " + qualified(keys[i].parent_table) + " LIMIT 0)";
			counts += std::string(i ? " + " : "") + "(SELECT count(*) FROM " + qualified(keys[i].child_table) +
			          ") + (SELECT count(*) FROM " + qualified(keys[i].parent_table) + ")";
		}
		probe += ", CAST(" + counts + " AS BIGINT)";
		sql.Scan(
		    probe, [&](const std::vector<duckdb_type> &found) { types = found; },
		    [&](duckdb_data_chunk chunk) {
			    if (duckdb_data_chunk_get_size(chunk) > 0) {
				    duckdb_vector count = duckdb_data_chunk_get_vector(chunk, duckdb_data_chunk_get_column_count(chunk) - 1);
				    rows = static_cast<int64_t *>(duckdb_vector_get_data(count))[0];
			    }
		    });
	} catch (const InternalSqlError &) {
		return std::monostate {}; // a table or column gone: the separate judgement says which
	}
	// Larger tables are judged by DuckDB's own joins, in parallel, on the separate road.
	if (rows > kGateRows || types.size() != 2 * keys.size() + 1) {
		return std::monostate {};
	}
	types.pop_back();
	bool integers = true, texts = true;
	for (auto type : types) {
		integers = integers && FitsInBigint(type);
		texts = texts && type == DUCKDB_TYPE_VARCHAR;
	}
	if (!(integers || texts)) {
		return std::monostate {};
	}
	const std::string value_type = integers ? "BIGINT" : "VARCHAR";
	// One parent set per parent key read once; each child column is counted
	// against its key's set.
	std::vector<std::pair<std::string, std::string>> parents;
	std::string members;
	auto member = [&](size_t set, bool parent, const std::string &table, const std::string &column) {
		members += (members.empty() ? "" : " UNION ALL ") + std::string("SELECT CAST(") + std::to_string(set) +
		           " AS INTEGER) AS \"k\", " + (parent ? "true" : "false") + " AS \"p\", CAST(\"r\"." +
		           QuoteIdentifier(column) + " AS " + value_type + ") AS \"v\" FROM " + QuoteIdentifier(schema) + "." +
		           QuoteIdentifier(table) + " AS \"r\"";
	};
	for (auto &key : keys) {
		std::pair<std::string, std::string> parent {AsciiLower(key.parent_table), AsciiLower(key.parent_key)};
		size_t set = size_t(std::find(parents.begin(), parents.end(), parent) - parents.begin());
		if (set == parents.size()) {
			parents.push_back(parent);
			member(set, true, key.parent_table, key.parent_key);
		}
		member(set, false, key.child_table, key.column);
	}
	return std::string(kHoldFn) + "(" + QuoteString(written) + ", " + QuoteString(removed) + ", " +
	       QuoteString(KeysText(keys)) + ", $drev_live, (SELECT " + kOrphansFn +
	       "(\"u\".\"k\", \"u\".\"p\", \"u\".\"v\") FROM (" + members + ") AS \"u\"))";
}

ScalarOutput Due(CallContext &call, const std::vector<Arg> &a) {
	auto written = RequireText(kDueFn, a[0], "written tables");
	auto removed = RequireText(kDueFn, a[1], "tables that only lost rows");
	return KeysText(KeysDue(call.state.catalog, kDueFn, written, removed));
}

// drev_foreign_keys_hold(written, removed_only, keys, live, orphans): true, or
// the statement's failure when `live` and a key does not hold (orphans found,
// or the keys due are no longer `keys`).
std::vector<ScalarOutput> Hold(CallContext &call, std::vector<std::vector<TypedArg>> &rows) {
	for (auto &a : rows) {
		const bool *live = std::get_if<bool>(&a[3]);
		if (live && *live) {
			auto written = RequireText(kHoldFn, a[0], "written tables");
			auto removed = RequireText(kHoldFn, a[1], "tables that only lost rows");
			auto keys = RequireText(kHoldFn, a[2], "keys");
			if (KeysText(KeysDue(call.state.catalog, kHoldFn, written, removed)) != keys) {
				throw FunctionError(std::string(kKeysBroken) + " (the keys due changed since it was built)");
			}
			const int64_t *orphans = std::get_if<int64_t>(&a[4]);
			if (orphans && *orphans > 0) {
				throw FunctionError(kKeysBroken);
			}
		}
	}
	return std::vector<ScalarOutput>(rows.size(), ScalarOutput {true});
}

// The rows one count reads: per parent set its values and its children's.
template <class Value>
struct OrphanInput {
	// gathered in arrival order, sorted once at the end: states merge by appending
	std::vector<std::vector<Value>> parents, children;

	void Grow(size_t set) {
		if (set >= parents.size()) {
			parents.resize(set + 1);
			children.resize(set + 1);
		}
	}
};

constexpr idx_t kSet = 0, kParent = 1, kValue = 2;

template <class Value>
void Update(duckdb_function_info info, duckdb_data_chunk input, duckdb_aggregate_state *states) noexcept {
	try {
		idx_t rows = duckdb_data_chunk_get_size(input);
		auto vector = [&](idx_t column) { return duckdb_data_chunk_get_vector(input, column); };
		Column sets(vector(kSet)), parents(vector(kParent)), values(vector(kValue));
		auto *set_data = static_cast<const int32_t *>(sets.data);
		auto *parent_data = static_cast<const bool *>(parents.data);
		OrphanInput<Value> *counted = nullptr;
		duckdb_aggregate_state counted_state = nullptr;
		for (idx_t row = 0; row < rows; ++row) {
			if (!counted || states[row] != counted_state) {
				counted_state = states[row];
				counted = &Claim<OrphanInput<Value>>(counted_state);
			}
			if (!sets.Valid(row) || !parents.Valid(row) || !values.Valid(row)) {
				continue; // a missing value is no orphan, and no parent
			}
			if (set_data[row] < 0 || size_t(set_data[row]) >= kGateKeys) {
				throw std::invalid_argument(std::string(kOrphansFn) + ": a parent set index out of range");
			}
			size_t set = size_t(set_data[row]);
			counted->Grow(set);
			if (parent_data[row]) {
				counted->parents[set].push_back(KeyAt<Value>(values, row));
			} else {
				counted->children[set].push_back(KeyAt<Value>(values, row));
			}
		}
	} catch (const std::exception &error) {
		duckdb_aggregate_function_set_error(info, MessageOf(error).c_str());
	}
}

template <class Value>
void Combine(duckdb_function_info info, duckdb_aggregate_state *source, duckdb_aggregate_state *target,
             idx_t count) noexcept {
	CombineInputs<OrphanInput<Value>>(info, source, target, count, [](auto &into, auto &from) {
		for (size_t set = 0; set < from.parents.size(); ++set) {
			into.Grow(set);
			Append(into.parents[set], from.parents[set]);
			Append(into.children[set], from.children[set]);
		}
	});
}

template <class Value>
void Finalize(duckdb_function_info info, duckdb_aggregate_state *source, duckdb_vector result, idx_t count,
              idx_t offset) noexcept {
	try {
		auto *out = static_cast<int64_t *>(duckdb_vector_get_data(result));
		for (idx_t i = 0; i < count; ++i) {
			int64_t orphans = 0;
			if (OrphanInput<Value> *counted = InputOf<OrphanInput<Value>>(source[i])) {
				for (size_t set = 0; set < counted->children.size(); ++set) {
					auto &parents = counted->parents[set];
					std::sort(parents.begin(), parents.end());
					for (auto &value : counted->children[set]) {
						orphans += std::binary_search(parents.begin(), parents.end(), value) ? 0 : 1;
					}
				}
			}
			out[offset + i] = orphans;
		}
	} catch (const std::exception &error) {
		duckdb_aggregate_function_set_error(info, MessageOf(error).c_str());
	}
}

template <class Value>
void AddOrphansOverload(duckdb_aggregate_function_set set, duckdb_type value_type) {
	AggregateFunction function(duckdb_create_aggregate_function());
	duckdb_aggregate_function_set_name(function.get(), kOrphansFn);
	LogicalType integer = MakeType(DUCKDB_TYPE_INTEGER), boolean = MakeType(DUCKDB_TYPE_BOOLEAN),
	            value = MakeType(value_type), bigint = MakeType(DUCKDB_TYPE_BIGINT);
	for (auto parameter : {integer.get(), boolean.get(), value.get()}) {
		duckdb_aggregate_function_add_parameter(function.get(), parameter);
	}
	duckdb_aggregate_function_set_return_type(function.get(), bigint.get());
	duckdb_aggregate_function_set_functions(function.get(), PointerStateSize, InitInput<OrphanInput<Value>>,
	                                        Update<Value>, Combine<Value>, Finalize<Value>);
	duckdb_aggregate_function_set_destructor(function.get(), DestroyInputs<OrphanInput<Value>>);
	// Missing values reach the function: a missing value is skipped there.
	duckdb_aggregate_function_set_special_handling(function.get());
	if (duckdb_add_aggregate_function_to_set(set, function.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not add an overload of ") + kOrphansFn);
	}
}

} // namespace

void RegisterForeignKeyGate(duckdb_connection connection, const StatePtr &state) {
	RegisterScalar(connection, state, {kGateFn, 2, DUCKDB_TYPE_VARCHAR, Gate});
	RegisterScalar(connection, state, {kDueFn, 2, DUCKDB_TYPE_VARCHAR, Due});
	using P = ParamType;
	RegisterTypedScalars(connection, state, kHoldFn,
	                     {{{P::Text, P::Text, P::Text, P::Boolean, P::Integer}, DUCKDB_TYPE_BOOLEAN, Hold}});
	AggregateFunctionSet set(duckdb_create_aggregate_function_set(kOrphansFn));
	AddOrphansOverload<int64_t>(set.get(), DUCKDB_TYPE_BIGINT);
	AddOrphansOverload<std::string>(set.get(), DUCKDB_TYPE_VARCHAR);
	if (duckdb_register_aggregate_function_set(connection, set.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not register function ") + kOrphansFn);
	}
}

} // namespace drev
