// drev_compile_edge_read and drev_graph_edges: a query's pairs as whole arrays.
//
// The library reads a graph's edges (and a relationship's pairs) for its
// predictive estimators as three arrays: the distinct keys, and each pair's
// ends as positions among them. drev_compile_edge_read compiles the query and
// wraps it (compiler/edge_read.cpp); drev_graph_edges collects the pairs,
// interns their ends in the order of the values and orders the pairs by
// source, then target, so the answer never depends on the order rows arrived
// in. The list it builds is kept in the database's graph cache under the key
// the statement computed, beside the graphs of the algorithms and path
// searches, so a repeated read of unchanged tables reads none of their rows.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "compiler/edge_read.hpp"
#include "engine/scalar.hpp"
#include "functions/aggregate_rows.hpp"
#include "functions/functions.hpp"
#include "graph/edge_read_sql.hpp"
#include "graph/graph_cache.hpp"
#include "reader/ast.hpp"

namespace drev {

namespace edge_read {

namespace {

using namespace aggregate_rows;

namespace arg {
constexpr idx_t kKind = 0, kA = 1, kB = 2, kGraph = 3, kRead = 4;
}

template <class Key>
struct PairsInput {
	EdgeEnds<Key> pairs;
	bool options_read = false;
	// The key of the list the engine may keep; none when its reads cannot be keyed.
	std::optional<std::string> kept_key;
	bool read = true;
};

// The kept answer: the distinct ends, and each pair's ends as positions among them.
template <class Key>
struct PairArrays {
	std::vector<Key> keys;
	std::vector<int32_t> sources, targets;
	size_t Bytes() const {
		size_t bytes = sizeof(*this) + (sources.capacity() + targets.capacity()) * sizeof(int32_t) +
		               keys.capacity() * sizeof(Key);
		if constexpr (std::is_same_v<Key, std::string>) {
			for (auto &key : keys) {
				bytes += key.capacity() > 15 ? key.capacity() : 0;
			}
		}
		return bytes;
	}
};

template <class Key>
constexpr int kPairArraysType = std::is_same_v<Key, int64_t> ? graph::kEdgeListIntegerType : graph::kEdgeListTextType;

template <class Key>
void Update(duckdb_function_info info, duckdb_data_chunk input, duckdb_aggregate_state *states) noexcept {
	try {
		idx_t rows = duckdb_data_chunk_get_size(input);
		auto vector = [&](idx_t column) { return duckdb_data_chunk_get_vector(input, column); };
		Column kinds(vector(arg::kKind)), firsts(vector(arg::kA)), seconds(vector(arg::kB));
		auto *kind_data = static_cast<const int32_t *>(kinds.data);
		PairsInput<Key> *state = nullptr;
		duckdb_aggregate_state held = nullptr;
		for (idx_t row = 0; row < rows; ++row) {
			if (!state || states[row] != held) {
				held = states[row];
				state = &Claim<PairsInput<Key>>(held);
			}
			if (!kinds.Valid(row)) {
				continue;
			}
			if (kind_data[row] == graph::kEdgeReadOptionsRow) {
				if (!state->options_read && IsValid(vector(arg::kGraph), row)) {
					state->kept_key = TextAt(vector(arg::kGraph), row);
					Column read(vector(arg::kRead));
					state->read = !read.Valid(row) || static_cast<const bool *>(read.data)[row];
				}
				state->options_read = true;
				continue;
			}
			// A pair with a missing end names no pair.
			if (kind_data[row] == graph::kEdgeReadPairRow && firsts.Valid(row) && seconds.Valid(row)) {
				state->pairs.Add(firsts, seconds, row);
			}
		}
	} catch (const std::exception &error) {
		duckdb_aggregate_function_set_error(info, MessageOf(error).c_str());
	}
}

template <class Key>
void Combine(duckdb_function_info info, duckdb_aggregate_state *source, duckdb_aggregate_state *target,
             idx_t count) noexcept {
	CombineInputs<PairsInput<Key>>(info, source, target, count, [](auto &into, auto &from) {
		if (!into.options_read && from.options_read) {
			into.options_read = true;
			into.kept_key = std::move(from.kept_key);
			into.read = from.read;
		}
		into.pairs.Absorb(from.pairs);
	});
}

// The pairs by source position, each source's targets in order: a counting
// sort over the sources, then a sort within each source.
template <class Key>
std::shared_ptr<const PairArrays<Key>> Build(const PairsInput<Key> &input) {
	NodeIds<Key> ids(input.pairs.Values());
	const size_t count = input.pairs.Size();
	const uint32_t nodes = ids.Count();
	if (nodes > uint32_t(INT32_MAX)) {
		throw std::invalid_argument("drev: an edge read names more than 2^31 distinct keys");
	}
	std::vector<uint32_t> sources(count), targets(count);
	const size_t parts = ThreadsFor(count, size_t(1) << 16);
	RunParts(parts, [&](size_t part) {
		for (size_t i = count * part / parts, end = count * (part + 1) / parts; i < end; ++i) {
			sources[i] = ids.Id(input.pairs.source[i]);
			targets[i] = ids.Id(input.pairs.target[i]);
		}
	});
	std::vector<size_t> offsets(size_t(nodes) + 1, 0);
	for (uint32_t u : sources) {
		++offsets[u + 1];
	}
	for (size_t u = 0; u < nodes; ++u) {
		offsets[u + 1] += offsets[u];
	}
	auto arrays = std::make_shared<PairArrays<Key>>();
	arrays->sources.resize(count);
	arrays->targets.resize(count);
	std::vector<size_t> next(offsets.begin(), offsets.end() - 1);
	for (size_t i = 0; i < count; ++i) {
		size_t at = next[sources[i]]++;
		arrays->sources[at] = int32_t(sources[i]);
		arrays->targets[at] = int32_t(targets[i]);
	}
	const size_t sort_parts = ThreadsFor(nodes, size_t(1) << 14);
	RunParts(sort_parts, [&](size_t part) {
		for (size_t u = nodes * part / sort_parts, end = nodes * (part + 1) / sort_parts; u < end; ++u) {
			std::sort(arrays->targets.begin() + offsets[u], arrays->targets.begin() + offsets[u + 1]);
		}
	});
	arrays->keys.reserve(nodes);
	for (uint32_t id = 0; id < nodes; ++id) {
		arrays->keys.push_back(ids.Value(id));
	}
	return arrays;
}

template <class Key, class Value>
void WriteList(duckdb_vector list, idx_t row, const std::vector<Value> &values) {
	idx_t base = Grow(list, values.size());
	static_cast<duckdb_list_entry *>(duckdb_vector_get_data(list))[row] = {base, values.size()};
	duckdb_vector child = duckdb_list_vector_get_child(list);
	if constexpr (std::is_same_v<Value, std::string>) {
		for (size_t i = 0; i < values.size(); ++i) {
			WriteKey(child, base + i, values[i]);
		}
	} else {
		std::copy(values.begin(), values.end(), static_cast<Value *>(duckdb_vector_get_data(child)) + base);
	}
}

template <class Key>
void Finalize(duckdb_function_info info, duckdb_aggregate_state *source, duckdb_vector result, idx_t count,
              idx_t offset) noexcept {
	try {
		auto &cache = (*static_cast<StatePtr *>(duckdb_aggregate_function_get_extra_info(info)))->graphs;
		for (idx_t i = 0; i < count; ++i) {
			PairsInput<Key> empty;
			PairsInput<Key> *input = InputOf<PairsInput<Key>>(source[i]);
			if (!input) {
				input = &empty;
			}
			std::shared_ptr<const PairArrays<Key>> arrays;
			if (input->kept_key) {
				arrays = std::static_pointer_cast<const PairArrays<Key>>(
				    cache.FindGraph(*input->kept_key, kPairArraysType<Key>));
			}
			if (!arrays) {
				if (!input->read) {
					// Its statement skipped the rows for a list that has since left the cache.
					throw std::runtime_error("drev: an edge read lost its kept edges while the statement ran; "
					                         "run it again");
				}
				arrays = Build(*input);
				if (input->kept_key) {
					cache.StoreGraph(*input->kept_key, kPairArraysType<Key>, arrays, arrays->Bytes());
				}
			}
			WriteList<Key>(duckdb_struct_vector_get_child(result, 0), offset + i, arrays->keys);
			WriteList<Key>(duckdb_struct_vector_get_child(result, 1), offset + i, arrays->sources);
			WriteList<Key>(duckdb_struct_vector_get_child(result, 2), offset + i, arrays->targets);
		}
	} catch (const std::exception &error) {
		duckdb_aggregate_function_set_error(info, MessageOf(error).c_str());
	}
}

template <class Key>
void AddOverload(duckdb_aggregate_function_set set, duckdb_type key_type, const StatePtr &state) {
	AggregateFunction function(duckdb_create_aggregate_function());
	duckdb_aggregate_function_set_name(function.get(), graph::kEdgesFunction);
	LogicalType key = MakeType(key_type), text = MakeType(DUCKDB_TYPE_VARCHAR),
	            integer = MakeType(DUCKDB_TYPE_INTEGER), boolean = MakeType(DUCKDB_TYPE_BOOLEAN);
	for (duckdb_logical_type parameter : {integer.get(), key.get(), key.get(), text.get(), boolean.get()}) {
		duckdb_aggregate_function_add_parameter(function.get(), parameter);
	}
	LogicalType keys(duckdb_create_list_type(key.get())), positions(duckdb_create_list_type(integer.get()));
	LogicalType answer = StructOf({{graph::kEdgeReadKeys, keys.get()},
	                               {graph::kEdgeReadSources, positions.get()},
	                               {graph::kEdgeReadTargets, positions.get()}});
	duckdb_aggregate_function_set_return_type(function.get(), answer.get());
	duckdb_aggregate_function_set_functions(function.get(), PointerStateSize, InitInput<PairsInput<Key>>,
	                                        Update<Key>, Combine<Key>, Finalize<Key>);
	duckdb_aggregate_function_set_destructor(function.get(), DestroyInputs<PairsInput<Key>>);
	duckdb_aggregate_function_set_extra_info(function.get(), new StatePtr(state),
	                                         [](void *data) { delete static_cast<StatePtr *>(data); });
	// The options row has no ends and a pair no key: missing values reach the function.
	duckdb_aggregate_function_set_special_handling(function.get());
	if (duckdb_add_aggregate_function_to_set(set, function.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not add an overload of ") + graph::kEdgesFunction);
	}
}

} // namespace

} // namespace edge_read

void RegisterGraphEdges(duckdb_connection connection, const StatePtr &state) {
	static const std::string compile = graph::kCompileEdgeReadFunction;
	RegisterScalar(connection, state,
	               {compile, 2, DUCKDB_TYPE_VARCHAR, [](CallContext &call, const std::vector<Arg> &args) -> ScalarOutput {
		                std::string text = RequireText(compile, args[0], "AST text");
		                std::string key_type = RequireText(compile, args[1], "key type");
		                CompileOptions options = call.options;
		                options.check_select = &call.state.CheckSelect();
		                try {
			                Node root;
			                try {
				                root = ParseAst(text);
			                } catch (const AstParseError &error) {
				                throw CompileError(std::string("drev: ") + error.what());
			                }
			                auto snapshot = call.state.catalog.Snapshot();
			                CompiledPlan compiled = CompilePlan(root, snapshot, options);
			                return EdgeReadSql(std::move(compiled.plan), key_type);
		                } catch (const CompileError &error) {
			                throw FunctionError(error.what());
		                }
	                }});
	AggregateFunctionSet set(duckdb_create_aggregate_function_set(graph::kEdgesFunction));
	edge_read::AddOverload<int64_t>(set.get(), DUCKDB_TYPE_BIGINT, state);
	edge_read::AddOverload<std::string>(set.get(), DUCKDB_TYPE_VARCHAR, state);
	if (duckdb_register_aggregate_function_set(connection, set.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not register function ") + graph::kEdgesFunction);
	}
}

} // namespace drev
