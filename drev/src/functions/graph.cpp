// drev_graph_algorithm: a graph algorithm as an aggregate function.
//
// A graph-algorithm call's compiled SQL feeds one aggregate with the graph's
// nodes and edges, the nodes the call's node sets name, and one row carrying
// the options, all read in the caller's own statement (its transaction and
// uncommitted rows included). States are merged, then the graph is built in
// compressed sparse rows and the algorithm runs once when the aggregate
// finalises; its rows come back as one LIST of STRUCTs (graph/algorithm_sql.hpp).
//
// Node values are interned in the order of the values themselves, so the
// graph, and with it the answer, never depends on the order rows arrived in.
#include <algorithm>
#include <atomic>
#include <array>
#include <cstring>
#include <functional>
#include <string_view>
#include <type_traits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <charconv>
#include <optional>

#include "engine/interrupt.hpp"
#include "engine/scalar.hpp"
#include "functions/aggregate_rows.hpp"
#include "functions/functions.hpp"
#include "graph/algorithm_sql.hpp"
#include "graph/algorithms.hpp"
#include "graph/csr.hpp"
#include "graph/graph_cache.hpp"

namespace drev {

namespace {

using namespace aggregate_rows;

namespace arg {
constexpr idx_t kAlgorithm = 0, kDirected = 1, kWeighted = 2, kAggregator = 3, kNames = 4, kValues = 5, kKind = 6,
                kA = 7, kB = 8, kWeight = 9, kGraph = 10, kRead = 11;
}

struct CallSettings {
	std::string algorithm;
	bool directed = true;
	bool weighted = false;
	std::string aggregator;
	graph::Parameters parameters;
	// The key of a graph the engine may keep (computed by the statement), and
	// whether the statement read its rows; none when the rows key the graph.
	std::optional<std::string> kept_key;
	bool read = true;
	// The node columns answered only with nodes the node rows list, each row
	// once per listing of each such column's node (kListedOnlyParameter).
	graph::ListedColumns listed {};
};

constexpr size_t kSetRoles = 4; // of, from_, to, between

template <class Key>
struct GraphInput {
	bool settings_read = false;
	CallSettings settings;
	std::vector<Key> nodes;
	EdgeEnds<Key> edges;
	std::vector<double> edge_weight;
	bool weight_missing = false;
	std::array<std::vector<Key>, kSetRoles> sets;
	std::array<bool, kSetRoles> set_named {};
	// The request count when the statement's first rows came: a request since
	// then stops the build, the algorithm and the answer's writing too.
	uint64_t interrupt_start = InterruptRequests();
};

bool FlagAt(duckdb_vector vector, idx_t row) {
	return IsValid(vector, row) && static_cast<bool *>(duckdb_vector_get_data(vector))[row];
}

CallSettings ReadSettings(duckdb_data_chunk input, idx_t row) {
	auto at = [&](idx_t column) { return duckdb_data_chunk_get_vector(input, column); };
	CallSettings settings;
	if (!IsValid(at(arg::kAlgorithm), row)) {
		throw std::invalid_argument("drev: a graph algorithm call names no algorithm");
	}
	settings.algorithm = TextAt(at(arg::kAlgorithm), row);
	settings.directed = FlagAt(at(arg::kDirected), row);
	settings.weighted = FlagAt(at(arg::kWeighted), row);
	settings.aggregator = IsValid(at(arg::kAggregator), row) ? TextAt(at(arg::kAggregator), row) : "";
	std::vector<std::string> names = TextsAt(at(arg::kNames), row), values = TextsAt(at(arg::kValues), row);
	if (names.size() != values.size()) {
		throw std::invalid_argument("drev: graph algorithm '" + settings.algorithm +
		                            "' was given parameter names and values of different lengths");
	}
	for (size_t i = 0; i < names.size(); ++i) {
		if (names[i] == graph::kListedOnlyParameter) {
			settings.listed = graph::ParseListedColumns(values[i]);
			continue;
		}
		settings.parameters.emplace_back(names[i], values[i]);
	}
	// The overload without the graph's key (hand-written SQL) keys its graph by its rows.
	if (duckdb_data_chunk_get_column_count(input) > arg::kRead && IsValid(at(arg::kGraph), row)) {
		settings.kept_key = TextAt(at(arg::kGraph), row);
		settings.read = FlagAt(at(arg::kRead), row);
	}
	return settings;
}

template <class Key>
void Update(duckdb_function_info info, duckdb_data_chunk input, duckdb_aggregate_state *states) noexcept {
	try {
		idx_t rows = duckdb_data_chunk_get_size(input);
		auto vector = [&](idx_t column) { return duckdb_data_chunk_get_vector(input, column); };
		Column kinds(vector(arg::kKind)), firsts(vector(arg::kA)), seconds(vector(arg::kB)),
		    weights(vector(arg::kWeight));
		auto *kind_data = static_cast<const int32_t *>(kinds.data);
		auto *weight_data = static_cast<const double *>(weights.data);
		GraphInput<Key> *graph = nullptr;
		duckdb_aggregate_state graph_state = nullptr;
		for (idx_t row = 0; row < rows; ++row) {
			// An aggregate without groups has one state for every row; take it once.
			if (!graph || states[row] != graph_state) {
				graph_state = states[row];
				graph = &Claim<GraphInput<Key>>(graph_state);
			}
			if (!kinds.Valid(row)) {
				continue;
			}
			int32_t kind = kind_data[row];
			if (kind == graph::kOptionsRow) {
				if (!graph->settings_read) {
					graph->settings = ReadSettings(input, row);
					graph->settings_read = true;
				}
				continue;
			}
			if (kind >= graph::kOfRow && kind <= graph::kBetweenRow) {
				size_t role = size_t(kind - graph::kOfRow);
				graph->set_named[role] = true;
				if (firsts.Valid(row)) {
					graph->sets[role].push_back(KeyAt<Key>(firsts, row));
				}
				continue;
			}
			if (!firsts.Valid(row)) {
				continue;
			}
			if (kind == graph::kNodeRow) {
				graph->nodes.push_back(KeyAt<Key>(firsts, row));
				continue;
			}
			// An edge with a missing end joins nothing.
			if (kind != graph::kEdgeRow || !seconds.Valid(row)) {
				continue;
			}
			graph->edges.Add(firsts, seconds, row);
			if (weights.Valid(row)) {
				graph->edge_weight.push_back(weight_data[row]);
			} else {
				graph->edge_weight.push_back(1.0);
				graph->weight_missing = true;
			}
		}
	} catch (const std::exception &error) {
		duckdb_aggregate_function_set_error(info, MessageOf(error).c_str());
	}
}

template <class Key>
void Combine(duckdb_function_info info, duckdb_aggregate_state *source, duckdb_aggregate_state *target,
             idx_t count) noexcept {
	CombineInputs<GraphInput<Key>>(info, source, target, count, [](auto &into, auto &from) {
		if (!into.settings_read && from.settings_read) {
			into.settings = std::move(from.settings);
			into.settings_read = true;
		}
		Append(into.nodes, from.nodes);
		into.edges.Absorb(from.edges);
		Append(into.edge_weight, from.edge_weight);
		into.weight_missing = into.weight_missing || from.weight_missing;
		into.interrupt_start = std::min(into.interrupt_start, from.interrupt_start);
		for (size_t role = 0; role < kSetRoles; ++role) {
			Append(into.sets[role], from.sets[role]);
			into.set_named[role] = into.set_named[role] || from.set_named[role];
		}
	});
}

// The graph over the interned nodes, and the node sets as sorted ids (a named
// value that is no node of the graph names nothing).
template <class Key>
graph::NodeSets Sets(const GraphInput<Key> &input, const NodeIds<Key> &ids) {
	graph::NodeSets sets;
	std::optional<graph::NodeList> *slots[kSetRoles] = {&sets.of, &sets.from, &sets.to, &sets.between};
	for (size_t role = 0; role < kSetRoles; ++role) {
		if (!input.set_named[role]) {
			continue;
		}
		graph::NodeList members;
		for (auto &value : input.sets[role]) {
			if (auto id = ids.Find(value)) {
				members.push_back(*id);
			}
		}
		std::sort(members.begin(), members.end());
		members.erase(std::unique(members.begin(), members.end()), members.end());
		*slots[role] = std::move(members);
	}
	return sets;
}

graph::GraphOptions OptionsOf(const CallSettings &settings) {
	graph::GraphOptions options;
	options.directed = settings.directed;
	options.weighted = settings.weighted;
	options.aggregator = graph::ParseAggregator(settings.aggregator);
	return options;
}

template <class Key>
graph::Csr BuildGraph(const GraphInput<Key> &input, const NodeIds<Key> &ids) {
	const graph::GraphOptions options = OptionsOf(input.settings);
	std::vector<graph::EdgeTriple> edges(input.edges.Size());
	const size_t parts = ThreadsFor(edges.size(), size_t(1) << 16);
	RunParts(parts, [&](size_t part) {
		for (size_t i = edges.size() * part / parts, end = edges.size() * (part + 1) / parts; i < end; ++i) {
			edges[i] = {ids.Id(input.edges.source[i]), ids.Id(input.edges.target[i]), input.edge_weight[i]};
		}
	});
	return graph::Csr::Build(ids.Count(), edges, options);
}

template <class Key>
void WriteRows(const graph::AlgorithmRows &rows, const graph::AlgorithmShape &shape, const NodeIds<Key> &ids,
               duckdb_vector result, idx_t row) {
	idx_t base = Grow(result, rows.size);
	static_cast<duckdb_list_entry *>(duckdb_vector_get_data(result))[row] = {base, rows.size};
	duckdb_vector element = duckdb_list_vector_get_child(result);
	for (idx_t column = 0; column < 3; ++column) {
		duckdb_vector out = duckdb_struct_vector_get_child(element, column);
		if (column < shape.node_columns) {
			for (size_t i = 0; i < rows.size; ++i) {
				WriteKey(out, base + i, ids.Value(rows.nodes[column][i]));
			}
			continue;
		}
		Nulls(out).SetRange(base, rows.size);
	}
	duckdb_vector integers = duckdb_struct_vector_get_child(element, 3),
	              reals = duckdb_struct_vector_get_child(element, 4), flags = duckdb_struct_vector_get_child(element, 5);
	auto *integer_out = static_cast<int64_t *>(duckdb_vector_get_data(integers));
	auto *real_out = static_cast<double *>(duckdb_vector_get_data(reals));
	auto *flag_out = static_cast<bool *>(duckdb_vector_get_data(flags));
	// One value column holds the values; the other two are missing throughout.
	Nulls integer_nulls(integers), real_nulls(reals), flag_nulls(flags);
	if (shape.value == graph::ValueKind::Integer) {
		std::copy(rows.integers.begin(), rows.integers.begin() + rows.size, integer_out + base);
	} else {
		integer_nulls.SetRange(base, rows.size);
	}
	if (shape.value == graph::ValueKind::Float) {
		std::copy(rows.reals.begin(), rows.reals.begin() + rows.size, real_out + base);
	} else {
		real_nulls.SetRange(base, rows.size);
	}
	if (shape.value == graph::ValueKind::Boolean) {
		for (size_t i = 0; i < rows.size; ++i) {
			flag_out[base + i] = rows.flags[i] != 0;
		}
	} else {
		flag_nulls.SetRange(base, rows.size);
	}
}

// ---------------------------------------------------------------------------
// Fingerprints: what a graph is built from, as a multiset
// ---------------------------------------------------------------------------

struct RowsFingerprint {
	uint64_t a = 0, b = 0;
};

template <class Key>
RowsFingerprint Fingerprint(const GraphInput<Key> &input) {
	const CallSettings &settings = input.settings;
	// Sums, so slices hashed on threads of their own add up to the same.
	const size_t count = input.edges.Size(), parts = ThreadsFor(count, size_t(1) << 16);
	std::vector<MultisetHash> slices(parts);
	RunParts(parts, [&](size_t part) {
		for (size_t i = count * part / parts, end = count * (part + 1) / parts; i < end; ++i) {
			uint64_t h = Mix(HashKey(input.edges.source[i]) * 31 + HashKey(input.edges.target[i]));
			if (settings.weighted) {
				// An unweighted graph ignores weights, so they do not tell two such graphs apart.
				uint64_t bits = 0;
				std::memcpy(&bits, &input.edge_weight[i], sizeof bits);
				h = Mix(h ^ bits);
			}
			slices[part].Add(h);
		}
	});
	MultisetHash nodes, edges;
	for (auto &slice : slices) {
		edges.a += slice.a;
		edges.b += slice.b;
	}
	for (auto &value : input.nodes) {
		nodes.Add(HashKey(value));
	}
	MultisetHash whole;
	whole.Add(Mix(nodes.a) ^ edges.b);
	whole.Add(Mix(edges.a + 1) ^ nodes.b);
	whole.Add(Mix(input.nodes.size() * 4 + (std::is_same_v<Key, int64_t> ? 1 : 0) * 2 + (settings.directed ? 1 : 0)));
	whole.Add(Mix(input.edges.Size() * 2 + (settings.weighted ? 1 : 0)));
	whole.Add(Mix(std::hash<std::string>()(settings.aggregator)));
	return {whole.a, whole.b};
}

// What one run answers for, besides its graph: the algorithm, its parameters and node sets.
std::string CallKey(const CallSettings &settings, const graph::NodeSets &sets) {
	std::string key = settings.algorithm;
	for (auto &[name, value] : settings.parameters) {
		key += '\x1f' + name + '=' + value;
	}
	for (auto *set : {&sets.of, &sets.from, &sets.to, &sets.between}) {
		key += '\x1e';
		if (*set) {
			MultisetHash members;
			for (graph::NodeId u : **set) {
				members.Add(u);
			}
			key += std::to_string((*set)->size()) + ':' + std::to_string(members.a) + ':' + std::to_string(members.b);
		}
	}
	return key;
}

// A graph built once: its node values by id and its compressed rows. The ids
// are shared with the graphs updated from this one, which keep its nodes.
template <class Key>
struct BuiltGraph {
	std::shared_ptr<const NodeIds<Key>> ids;
	graph::Csr csr;
	// How many node rows list each node (0: an edge's end alone).
	std::vector<uint32_t> listings;
	size_t Bytes() const {
		return sizeof(*this) + ids->Bytes() + csr.Bytes() + listings.capacity() * sizeof(uint32_t);
	}
};

// The cache's name for the type of a BuiltGraph.
template <class Key>
constexpr int kBuiltGraphType = std::is_same_v<Key, int64_t> ? 1 : 2;

template <class Key>
std::shared_ptr<const BuiltGraph<Key>> Build(GraphInput<Key> &input) {
	NodeIds<Key> ids(input.edges.Values(input.nodes));
	graph::Csr csr = BuildGraph(input, ids);
	std::vector<uint32_t> listings(ids.Count(), 0);
	for (auto &node : input.nodes) {
		if (auto id = ids.Find(node)) {
			++listings[*id];
		}
	}
	return std::make_shared<const BuiltGraph<Key>>(
	    BuiltGraph<Key> {std::make_shared<const NodeIds<Key>>(std::move(ids)), std::move(csr), std::move(listings)});
}

// The graph `input` builds, made from `kept` (a graph read by the same SQL
// before a write) when `input` names exactly `kept`'s nodes: only the lists of
// the nodes whose edges changed are written again (graph::Csr::Updated).
// Null when a node came or went, or too much changed: then it is built.
template <class Key>
std::shared_ptr<const BuiltGraph<Key>> Updated(const BuiltGraph<Key> &kept, const GraphInput<Key> &input) {
	const NodeIds<Key> &ids = *kept.ids;
	std::vector<uint8_t> present(ids.Count(), 0);
	std::vector<uint32_t> listings(ids.Count(), 0);
	for (auto &node : input.nodes) {
		auto id = ids.Find(node);
		if (!id) {
			return nullptr;
		}
		present[*id] = 1;
		++listings[*id];
	}
	std::vector<graph::EdgeTriple> edges(input.edges.Size());
	std::atomic<bool> unknown_end {false};
	const size_t parts = ThreadsFor(edges.size(), size_t(1) << 16);
	RunParts(parts, [&](size_t part) {
		for (size_t i = edges.size() * part / parts, end = edges.size() * (part + 1) / parts; i < end; ++i) {
			auto source = ids.Find(input.edges.source[i]), target = ids.Find(input.edges.target[i]);
			if (!source || !target) {
				unknown_end.store(true, std::memory_order_relaxed);
				return;
			}
			std::atomic_ref<uint8_t>(present[*source]).store(1, std::memory_order_relaxed);
			std::atomic_ref<uint8_t>(present[*target]).store(1, std::memory_order_relaxed);
			edges[i] = {*source, *target, input.edge_weight[i]};
		}
	});
	if (unknown_end || std::find(present.begin(), present.end(), uint8_t(0)) != present.end()) {
		return nullptr;
	}
	std::optional<graph::Csr> csr = graph::Csr::Updated(kept.csr, edges, OptionsOf(input.settings));
	if (!csr) {
		return nullptr;
	}
	return std::make_shared<const BuiltGraph<Key>>(BuiltGraph<Key> {kept.ids, std::move(*csr), std::move(listings)});
}

// The graph under `key`, from the graph kept under another key of the same
// SQL (the key's part before its first ':') when that one can be updated to
// it, else built from the rows.
template <class Key>
std::shared_ptr<const BuiltGraph<Key>> UpdatedOrBuilt(graph::GraphCache &cache, const std::string &key,
                                                      GraphInput<Key> &input) {
	size_t colon = key.find(':');
	if (colon != std::string::npos && key.compare(0, 5, "rows:") != 0) {
		auto kept = std::static_pointer_cast<const BuiltGraph<Key>>(
		    cache.FindGraphLike(key.substr(0, colon + 1), kBuiltGraphType<Key>));
		if (kept) {
			if (auto updated = Updated(*kept, input)) {
				cache.NoteUpdate();
				return updated;
			}
		}
	}
	return Build(input);
}

// Whether every node is listed by exactly one node row: then the listed rows are the rows.
bool AllListedOnce(const std::vector<uint32_t> &listings) {
	return std::all_of(listings.begin(), listings.end(), [](uint32_t n) { return n == 1; });
}

// Whether `listed` names one of the answer's node columns.
bool AnyListed(const graph::ListedColumns &listed, const graph::AlgorithmShape &shape) {
	for (size_t column = 0; column < shape.node_columns; ++column) {
		if (listed[column]) {
			return true;
		}
	}
	return false;
}

// The rows whose nodes in the `listed` columns the node rows list, each once
// per listing of each of those nodes (as one inner join per column keeps them).
graph::AlgorithmRows ListedRows(const graph::AlgorithmRows &rows, const graph::AlgorithmShape &shape,
                                const std::vector<uint32_t> &listings, const graph::ListedColumns &listed_columns) {
	graph::AlgorithmRows listed;
	auto copy = [&](size_t i) {
		for (size_t column = 0; column < shape.node_columns; ++column) {
			listed.nodes[column].push_back(rows.nodes[column][i]);
		}
		if (shape.value == graph::ValueKind::Integer) {
			listed.integers.push_back(rows.integers[i]);
		} else if (shape.value == graph::ValueKind::Float) {
			listed.reals.push_back(rows.reals[i]);
		} else if (shape.value == graph::ValueKind::Boolean) {
			listed.flags.push_back(rows.flags[i]);
		}
		++listed.size;
	};
	for (size_t i = 0; i < rows.size; ++i) {
		uint64_t copies = 1;
		for (size_t column = 0; column < shape.node_columns && copies > 0; ++column) {
			if (listed_columns[column]) {
				copies *= listings[rows.nodes[column][i]];
			}
		}
		for (; copies > 0; --copies) {
			copy(i);
		}
	}
	return listed;
}

template <class Key>
void Finalize(duckdb_function_info info, duckdb_aggregate_state *source, duckdb_vector result, idx_t count,
              idx_t offset) noexcept {
	try {
		auto &cache = (*static_cast<StatePtr *>(duckdb_aggregate_function_get_extra_info(info)))->graphs;
		for (idx_t i = 0; i < count; ++i) {
			GraphInput<Key> *input = InputOf<GraphInput<Key>>(source[i]);
			if (!input || !input->settings_read) {
				// No options row: the SQL was not written by the compiler; nothing to run.
				static_cast<duckdb_list_entry *>(duckdb_vector_get_data(result))[offset + i] = {
				    duckdb_list_vector_get_size(result), 0};
				continue;
			}
			const graph::AlgorithmShape *shape = graph::FindAlgorithm(input->settings.algorithm);
			if (!shape) {
				throw std::invalid_argument("drev: unknown graph algorithm '" + input->settings.algorithm +
				                            "'; the algorithms are " + graph::AlgorithmNames());
			}
			// Before the cache: a missing weight reads as 1, so its graph's fingerprint
			// is that of a graph whose weight is 1.
			if (input->settings.weighted && input->weight_missing) {
				throw std::invalid_argument("drev: graph algorithm '" + input->settings.algorithm +
				                            "' runs over a weighted graph, but an edge has no weight");
			}
			InterruptBaseline baseline(input->interrupt_start);
			InterruptWatch interrupt;
			interrupt.ThrowIfRequested();
			// A kept graph goes by the key its statement computed; any other by its rows.
			std::string key;
			if (input->settings.kept_key) {
				key = *input->settings.kept_key;
			} else {
				RowsFingerprint fingerprint = Fingerprint(*input);
				key = "rows:" + std::to_string(fingerprint.a) + "." + std::to_string(fingerprint.b);
			}
			auto built =
			    std::static_pointer_cast<const BuiltGraph<Key>>(cache.FindGraph(key, kBuiltGraphType<Key>));
			if (!built) {
				if (!input->settings.read) {
					// Its statement skipped the rows for a graph that has since left the cache.
					throw std::runtime_error("drev: graph algorithm '" + input->settings.algorithm +
					                         "' lost its kept graph while the statement ran; run it again");
				}
				built = UpdatedOrBuilt(cache, key, *input);
				cache.StoreGraph(key, kBuiltGraphType<Key>, built, built->Bytes());
				interrupt.ThrowIfRequested();
			}
			graph::NodeSets sets = Sets(*input, *built->ids);
			std::string call = CallKey(input->settings, sets);
			std::shared_ptr<const graph::AlgorithmRows> rows = cache.FindAnswer(key, call);
			const bool fresh = !rows;
			if (fresh) {
				rows = std::make_shared<const graph::AlgorithmRows>(
				    graph::RunAlgorithm(built->csr, *shape, input->settings.parameters, sets));
			}
			interrupt.ThrowIfRequested();
			// The answer first, then a fresh one kept (as a path search does).
			if (AnyListed(input->settings.listed, *shape) && !AllListedOnce(built->listings)) {
				WriteRows(ListedRows(*rows, *shape, built->listings, input->settings.listed), *shape, *built->ids,
				          result, offset + i);
			} else {
				WriteRows(*rows, *shape, *built->ids, result, offset + i);
			}
			if (fresh) {
				cache.StoreAnswer(key, call, rows);
			}
		}
	} catch (const std::exception &error) {
		duckdb_aggregate_function_set_error(info, MessageOf(error).c_str());
	}
}

// ---------------------------------------------------------------------------
// A kept answer read as a table (graph/algorithm_sql.hpp)
// ---------------------------------------------------------------------------

// The parts of a joined argument: `count` of them, or as many as it holds.
std::vector<std::string> SplitJoined(const std::string &text, std::optional<size_t> count = std::nullopt) {
	std::vector<std::string> parts;
	if (text.empty() && count.value_or(0) == 0) {
		return parts;
	}
	size_t from = 0;
	while (true) {
		size_t at = text.find(graph::kKeptAnswerSeparator, from);
		parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
		if (at == std::string::npos) {
			break;
		}
		from = at + 1;
	}
	if (count && parts.size() != *count) {
		throw std::invalid_argument(std::string(graph::kKeptAnswerFunction) +
		                            ": as many parameter values as names are needed");
	}
	return parts;
}

// What a bind found: the rows to hand out and the node values they name.
struct KeptAnswerRows {
	const graph::AlgorithmShape *shape = nullptr;
	std::shared_ptr<const void> graph; // keeps `ids` alive
	std::function<void(duckdb_vector, idx_t, graph::NodeId)> write_node;
	std::shared_ptr<const graph::AlgorithmRows> rows;
	bool text_keys = false;
};

struct KeptAnswerScan {
	size_t at = 0;
};

// The node sets a kept answer's call names by key (kKeptAnswerFunction's
// `sets`): per role, its values as the compiler wrote them.
struct NamedKeys {
	std::array<std::optional<std::vector<std::string>>, kSetRoles> roles;
};

NamedKeys ReadNamedKeys(const std::string &text) {
	NamedKeys named;
	size_t from = 0;
	while (from < text.size()) {
		size_t end = text.find(graph::kKeptAnswerSetSeparator, from);
		std::string entry = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
		from = end == std::string::npos ? text.size() : end + 1;
		std::vector<std::string> parts = SplitJoined(entry);
		const int kind = !parts.empty() && parts[0].size() == 1 ? parts[0][0] - '0' : -1;
		if (kind < graph::kOfRow || kind > graph::kBetweenRow) {
			throw std::invalid_argument(std::string(graph::kKeptAnswerFunction) + ": a node set of no known role");
		}
		auto &values = named.roles[size_t(kind - graph::kOfRow)].emplace();
		values.assign(parts.begin() + 1, parts.end());
	}
	return named;
}

// A value the compiler wrote as a graph key of type Key: its literal's kind
// ('n' a number, 's' a text) then its text; none when it is no such key.
template <class Key>
std::optional<Key> KeyOfLiteral(const std::string &value) {
	if (value.empty()) {
		return std::nullopt;
	}
	if constexpr (std::is_same_v<Key, int64_t>) {
		int64_t number = 0;
		const char *begin = value.data() + 1, *end = value.data() + value.size();
		auto [at, error] = std::from_chars(begin, end, number);
		if (value[0] != 'n' || error != std::errc() || at != end || begin == end) {
			return std::nullopt;
		}
		return number;
	} else {
		if (value[0] != 's') {
			return std::nullopt;
		}
		return value.substr(1);
	}
}

// The sets `named` gives over `built`, as the aggregate's set rows would:
// each value a node some node row lists; false when a value cannot be read
// as a key of the graph's type (the statement that reads the rows decides).
template <class Key>
bool SetsOf(const NamedKeys &named, const BuiltGraph<Key> &built, graph::NodeSets &sets) {
	std::optional<graph::NodeList> *slots[kSetRoles] = {&sets.of, &sets.from, &sets.to, &sets.between};
	for (size_t role = 0; role < kSetRoles; ++role) {
		if (!named.roles[role]) {
			continue;
		}
		graph::NodeList members;
		for (const std::string &value : *named.roles[role]) {
			std::optional<Key> node = KeyOfLiteral<Key>(value);
			if (!node) {
				return false;
			}
			if (auto id = built.ids->Find(*node); id && built.listings[*id] > 0) {
				members.push_back(*id);
			}
		}
		std::sort(members.begin(), members.end());
		members.erase(std::unique(members.begin(), members.end()), members.end());
		*slots[role] = std::move(members);
	}
	return true;
}

// The answer to the call over the graph kept under `key`: kept already, or
// run now over the kept graph and kept (as the aggregate would); false when
// no graph of this key type is kept under `key`.
template <class Key>
bool FindKept(graph::GraphCache &cache, const std::string &key, const CallSettings &settings, const NamedKeys &named,
              KeptAnswerRows &found) {
	auto built = std::static_pointer_cast<const BuiltGraph<Key>>(cache.FindGraph(key, kBuiltGraphType<Key>));
	if (!built) {
		return false;
	}
	graph::NodeSets sets;
	if (!SetsOf(named, *built, sets)) {
		return false;
	}
	const std::string call = CallKey(settings, sets);
	auto rows = cache.FindAnswer(key, call);
	if (!rows) {
		// The graph was asked for (a kept answer read as it is asks for none).
		cache.NoteHit();
		InterruptWatch interrupt;
		rows = std::make_shared<const graph::AlgorithmRows>(
		    graph::RunAlgorithm(built->csr, *found.shape, settings.parameters, sets));
		interrupt.ThrowIfRequested();
		cache.StoreAnswer(key, call, rows);
	}
	if (AnyListed(settings.listed, *found.shape) && !AllListedOnce(built->listings)) {
		rows = std::make_shared<const graph::AlgorithmRows>(
		    ListedRows(*rows, *found.shape, built->listings, settings.listed));
	}
	found.rows = std::move(rows);
	found.graph = built;
	const BuiltGraph<Key> *graph = built.get();
	found.write_node = [graph](duckdb_vector out, idx_t row, graph::NodeId id) {
		WriteKey(out, row, graph->ids->Value(id));
	};
	found.text_keys = std::is_same_v<Key, std::string>;
	return true;
}

void BindKeptAnswer(duckdb_bind_info info) noexcept {
	try {
		auto &state = **static_cast<StatePtr *>(duckdb_bind_get_extra_info(info));
		auto text = [&](idx_t at) {
			Value value(duckdb_bind_get_parameter(info, at));
			if (!value || duckdb_is_null_value(value.get())) {
				return std::string();
			}
			char *chars = duckdb_get_varchar(value.get());
			std::string out(chars);
			duckdb_free(chars);
			return out;
		};
		// The key as the statement that reads the rows computes it from held epochs.
		std::string key = text(0);
		for (const std::string &table : SplitJoined(text(1))) {
			auto epoch = state.table_epochs.Find(table);
			if (!epoch) {
				throw std::runtime_error(std::string(graph::kNoKeptAnswer) + ": no epoch is held for " + table);
			}
			key += ':' + *epoch;
		}
		CallSettings settings;
		settings.algorithm = text(2);
		std::vector<std::string> names = SplitJoined(text(3));
		std::vector<std::string> values = SplitJoined(text(4), names.size());
		for (size_t i = 0; i < names.size(); ++i) {
			if (names[i] == graph::kListedOnlyParameter) {
				settings.listed = graph::ParseListedColumns(values[i]);
			} else {
				settings.parameters.emplace_back(names[i], values[i]);
			}
		}
		auto found = std::make_unique<KeptAnswerRows>();
		found->shape = graph::FindAlgorithm(settings.algorithm);
		if (!found->shape) {
			throw std::invalid_argument("drev: unknown graph algorithm '" + settings.algorithm +
			                            "'; the algorithms are " + graph::AlgorithmNames());
		}
		const NamedKeys named = ReadNamedKeys(text(5));
		if (!FindKept<int64_t>(state.graphs, key, settings, named, *found) &&
		    !FindKept<std::string>(state.graphs, key, settings, named, *found)) {
			throw std::runtime_error(std::string(graph::kNoKeptAnswer) + " for '" + settings.algorithm +
			                         "' over a graph under that key");
		}
		LogicalType node = MakeType(found->text_keys ? DUCKDB_TYPE_VARCHAR : DUCKDB_TYPE_BIGINT);
		for (size_t column = 0; column < found->shape->node_columns; ++column) {
			duckdb_bind_add_result_column(info, graph::kNodeFields[column], node.get());
		}
		switch (found->shape->value) {
		case graph::ValueKind::Integer: {
			LogicalType type = MakeType(DUCKDB_TYPE_BIGINT);
			duckdb_bind_add_result_column(info, graph::kIntegerField, type.get());
			break;
		}
		case graph::ValueKind::Float: {
			LogicalType type = MakeType(DUCKDB_TYPE_DOUBLE);
			duckdb_bind_add_result_column(info, graph::kRealField, type.get());
			break;
		}
		case graph::ValueKind::Boolean: {
			LogicalType type = MakeType(DUCKDB_TYPE_BOOLEAN);
			duckdb_bind_add_result_column(info, graph::kFlagField, type.get());
			break;
		}
		case graph::ValueKind::None:
			break;
		}
		duckdb_bind_set_cardinality(info, found->rows->size, true);
		duckdb_bind_set_bind_data(info, found.release(),
		                          [](void *data) { delete static_cast<KeptAnswerRows *>(data); });
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, MessageOf(error).c_str());
	}
}

void InitKeptAnswer(duckdb_init_info info) noexcept {
	duckdb_init_set_init_data(info, new KeptAnswerScan, [](void *data) { delete static_cast<KeptAnswerScan *>(data); });
	duckdb_init_set_max_threads(info, 1);
}

void ScanKeptAnswer(duckdb_function_info info, duckdb_data_chunk output) noexcept {
	try {
		auto &found = *static_cast<const KeptAnswerRows *>(duckdb_function_get_bind_data(info));
		auto &scan = *static_cast<KeptAnswerScan *>(duckdb_function_get_init_data(info));
		const graph::AlgorithmRows &rows = *found.rows;
		const size_t count = std::min<size_t>(duckdb_vector_size(), rows.size - scan.at);
		const size_t nodes = found.shape->node_columns;
		for (size_t column = 0; column < nodes; ++column) {
			duckdb_vector out = duckdb_data_chunk_get_vector(output, column);
			for (size_t i = 0; i < count; ++i) {
				found.write_node(out, i, rows.nodes[column][scan.at + i]);
			}
		}
		if (found.shape->value != graph::ValueKind::None) {
			duckdb_vector out = duckdb_data_chunk_get_vector(output, nodes);
			void *data = duckdb_vector_get_data(out);
			if (found.shape->value == graph::ValueKind::Integer) {
				std::copy_n(rows.integers.begin() + ptrdiff_t(scan.at), count, static_cast<int64_t *>(data));
			} else if (found.shape->value == graph::ValueKind::Float) {
				std::copy_n(rows.reals.begin() + ptrdiff_t(scan.at), count, static_cast<double *>(data));
			} else {
				for (size_t i = 0; i < count; ++i) {
					static_cast<bool *>(data)[i] = rows.flags[scan.at + i] != 0;
				}
			}
		}
		scan.at += count;
		duckdb_data_chunk_set_size(output, count);
	} catch (const std::exception &error) {
		duckdb_function_set_error(info, MessageOf(error).c_str());
	}
}

void RegisterKeptAnswer(duckdb_connection connection, const StatePtr &state) {
	TableFunction function(duckdb_create_table_function());
	duckdb_table_function_set_name(function.get(), graph::kKeptAnswerFunction);
	LogicalType text = MakeType(DUCKDB_TYPE_VARCHAR);
	for (int i = 0; i < 6; ++i) {
		duckdb_table_function_add_parameter(function.get(), text.get());
	}
	duckdb_table_function_set_extra_info(function.get(), new StatePtr(state),
	                                     [](void *data) { delete static_cast<StatePtr *>(data); });
	duckdb_table_function_set_bind(function.get(), BindKeptAnswer);
	duckdb_table_function_set_init(function.get(), InitKeptAnswer);
	duckdb_table_function_set_function(function.get(), ScanKeptAnswer);
	if (duckdb_register_table_function(connection, function.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not register function ") + graph::kKeptAnswerFunction);
	}
}

// `keyed`: with the trailing graph and read arguments the compiler writes.
template <class Key>
void AddOverload(duckdb_aggregate_function_set set, duckdb_type key_type, const StatePtr &state, bool keyed) {
	AggregateFunction function(duckdb_create_aggregate_function());
	duckdb_aggregate_function_set_name(function.get(), graph::kAlgorithmFunction);
	LogicalType key = MakeType(key_type), text = MakeType(DUCKDB_TYPE_VARCHAR), bigint = MakeType(DUCKDB_TYPE_BIGINT),
	            integer = MakeType(DUCKDB_TYPE_INTEGER), boolean = MakeType(DUCKDB_TYPE_BOOLEAN),
	            real = MakeType(DUCKDB_TYPE_DOUBLE);
	LogicalType text_list(duckdb_create_list_type(text.get()));
	std::vector<duckdb_logical_type> parameters = {text.get(),      boolean.get(),   boolean.get(), text.get(),
	                                               text_list.get(), text_list.get(), integer.get(), key.get(),
	                                               key.get(),       real.get(),      text.get(),    boolean.get()};
	if (!keyed) {
		parameters.resize(parameters.size() - 2);
	}
	for (auto parameter : parameters) {
		duckdb_aggregate_function_add_parameter(function.get(), parameter);
	}
	LogicalType element = StructOf({{graph::kNodeFields[0], key.get()},
	                                {graph::kNodeFields[1], key.get()},
	                                {graph::kNodeFields[2], key.get()},
	                                {graph::kIntegerField, bigint.get()},
	                                {graph::kRealField, real.get()},
	                                {graph::kFlagField, boolean.get()}});
	LogicalType answer(duckdb_create_list_type(element.get()));
	duckdb_aggregate_function_set_return_type(function.get(), answer.get());
	duckdb_aggregate_function_set_functions(function.get(), PointerStateSize, InitInput<GraphInput<Key>>, Update<Key>, Combine<Key>,
	                                        Finalize<Key>);
	duckdb_aggregate_function_set_destructor(function.get(), DestroyInputs<GraphInput<Key>>);
	// The engine state (and its graph cache) lives as long as the function does.
	duckdb_aggregate_function_set_extra_info(function.get(), new StatePtr(state),
	                                         [](void *data) { delete static_cast<StatePtr *>(data); });
	// Missing values reach the function: a node row has no second node, and
	// an edge of an unweighted graph no weight.
	duckdb_aggregate_function_set_special_handling(function.get());
	if (duckdb_add_aggregate_function_to_set(set, function.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not add an overload of ") + graph::kAlgorithmFunction);
	}
}

// Whether a statement must read the rows of the graph under `key`, with the
// cache's byte budget `budget` (as text) set first when given: the gate of a
// kept graph's reads. A kept graph is pinned for the statement.
bool GraphStale(CallContext &call, Arg key, Arg budget) {
	if (budget) {
		int64_t bytes = 0;
		std::string_view text = *budget;
		auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
		if (error != std::errc() || end != text.data() + text.size() || bytes < 0) {
			throw FunctionError(std::string("drev: the setting ") + graph::kSettingGraphCacheBytes +
			                    " must be a number of bytes, not '" + std::string(text) + "'");
		}
		call.state.graphs.SetBudget(size_t(bytes));
	}
	// No key, or one its reader computes from the rows: they are read.
	if (!key || graph::KeysByReadRows(*key)) {
		return true;
	}
	return !call.state.graphs.Pin(std::string(*key));
}

} // namespace

void RegisterGraphAlgorithms(duckdb_connection connection, const StatePtr &state) {
	RegisterScalar(connection, state,
	               {graph::kGraphStaleFunction, 2, DUCKDB_TYPE_BOOLEAN,
	                [](CallContext &call, const std::vector<Arg> &args) -> ScalarOutput {
		                return GraphStale(call, args[0], args[1]);
	                }});
	RegisterScalar(connection, state,
	               {graph::kGraphReadFunction, 1, DUCKDB_TYPE_BOOLEAN,
	                [](CallContext &call, const std::vector<Arg> &args) -> ScalarOutput {
		                // An empty setting is one the bind could not read: the budget stays.
		                Arg budget;
		                if (!call.graph_cache_bytes.empty()) {
			                budget = call.graph_cache_bytes;
		                }
		                return GraphStale(call, args[0], budget);
	                }});
	// The table epochs a kept graph's key reads in place of a table's rows
	// (graph/table_epochs.hpp): answered, held and dropped by the library.
	for (const char *name : {graph::kTableEpochFunction, graph::kHeldEpochFunction}) {
		RegisterScalar(connection, state,
		               {name, 1, DUCKDB_TYPE_VARCHAR, [](CallContext &call, const std::vector<Arg> &args) -> ScalarOutput {
			                if (!args[0]) {
				                return std::monostate {};
			                }
			                if (auto epoch = call.state.table_epochs.Find(std::string(*args[0]))) {
				                return *epoch;
			                }
			                return std::monostate {};
		                }});
	}
	std::vector<TypedScalarDefinition> epochs_key;
	for (size_t tables = 1; tables <= graph::kMaxEpochsKeyTables; ++tables) {
		epochs_key.push_back(
		    {std::vector<ParamType>(tables + 1, ParamType::Text), DUCKDB_TYPE_VARCHAR,
		     [](CallContext &call, std::vector<std::vector<TypedArg>> &rows) {
			     std::vector<ScalarOutput> out;
			     out.reserve(rows.size());
			     for (auto &row : rows) {
				     std::string key = RequireText(graph::kTableEpochsKeyFunction, row[0], "prefix") + ':';
				     std::string epochs;
				     bool all = true;
				     for (size_t i = 1; i < row.size() && all; ++i) {
					     std::optional<std::string> epoch;
					     if (auto *table = std::get_if<std::string_view>(&row[i])) {
						     epoch = call.state.table_epochs.Find(std::string(*table));
					     }
					     all = epoch.has_value();
					     if (all) {
						     epochs += (i > 1 ? ":" : "") + *epoch;
					     }
				     }
				     out.emplace_back(key + (all ? epochs : std::string(graph::kKeyByReadRows)));
			     }
			     return out;
		     }});
	}
	RegisterTypedScalars(connection, state, graph::kTableEpochsKeyFunction, std::move(epochs_key));
	RegisterScalar(connection, state,
	               {graph::kHoldTableEpochsFunction, 2, DUCKDB_TYPE_BOOLEAN,
	                [](CallContext &call, const std::vector<Arg> &args) -> ScalarOutput {
		                auto split = [](Arg text) {
			                std::vector<std::string> parts;
			                if (!text) {
				                return parts;
			                }
			                std::string_view rest = *text;
			                while (!rest.empty()) {
				                size_t at = rest.find(graph::kEpochSeparator);
				                parts.emplace_back(rest.substr(0, at));
				                rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
			                }
			                return parts;
		                };
		                std::vector<std::string> tables = split(args[0]), epochs = split(args[1]);
		                if (tables.size() != epochs.size()) {
			                throw FunctionError(std::string(graph::kHoldTableEpochsFunction) +
			                                    ": as many epochs as tables are needed, got " +
			                                    std::to_string(epochs.size()) + " for " +
			                                    std::to_string(tables.size()));
		                }
		                call.state.table_epochs.Hold(tables, epochs);
		                return true;
	                }});
	RegisterScalar(connection, state,
	               {graph::kDropTableEpochsFunction, 0, DUCKDB_TYPE_BOOLEAN,
	                [](CallContext &call, const std::vector<Arg> &) -> ScalarOutput {
		                call.state.table_epochs.DropAll();
		                return true;
	                }});
	RegisterKeptAnswer(connection, state);
	AggregateFunctionSet set(duckdb_create_aggregate_function_set(graph::kAlgorithmFunction));
	for (bool keyed : {true, false}) {
		AddOverload<int64_t>(set.get(), DUCKDB_TYPE_BIGINT, state, keyed);
		AddOverload<std::string>(set.get(), DUCKDB_TYPE_VARCHAR, state, keyed);
	}
	if (duckdb_register_aggregate_function_set(connection, set.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not register function ") + graph::kAlgorithmFunction);
	}
}

} // namespace drev
