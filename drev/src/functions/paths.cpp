// drev_rpq_walk and drev_path_walk: path search as aggregate functions.
//
// A walk's compiled SQL feeds one aggregate with the edges of every
// relationship the pattern names and with the walk's sources, all read in the
// caller's own statement (its transaction, temporary tables and uncommitted
// rows included); the aggregate searches when it finalises and answers one
// LIST of STRUCTs, which the SQL unnests into the walk's rows. An aggregate
// sees rows on DuckDB's threads, each into its own state; states are merged,
// then searched once. The option arguments are constants of the compiled SQL:
// the first row a state sees gives them.
//
// Node values are interned in the order of the values themselves, so the
// search, and with it the answer, never depends on the order rows arrived in.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "engine/interrupt.hpp"
#include "engine/scalar.hpp"
#include "functions/aggregate_rows.hpp"
#include "functions/functions.hpp"
#include "graph/graph_cache.hpp"
#include "paths/walk.hpp"
#include "paths/walk_sql.hpp"

namespace drev {

namespace {

using namespace aggregate_rows;
using paths::FoundPath;
using paths::Hop;
using paths::kNoField;

enum class WalkKind : uint8_t { Rpq, Path };

// Process-wide counts, read by drev_rpq_closure_counts(): the component
// builds tried, and the fresh searches that entered a kept closure.
std::atomic<uint64_t> closure_builds {0}, closure_searches {0};

// Argument positions of each function (paths/walk_sql.hpp).
namespace rpq_arg {
constexpr idx_t kRegex = 0, kSelector = 1, kK = 2, kRestrictor = 3, kLabels = 4, kStarts = 5, kBudget = 6,
                kWantHops = 7, kKind = 8, kLabel = 9, kSrc = 10, kDst = 11, kGraph = 12, kRead = 13;
}
namespace path_arg {
constexpr idx_t kMin = 0, kMax = 1, kBudget = 2, kKind = 3, kSrc = 4, kField = 5, kDst = 6, kGraph = 7, kRead = 8;
}

struct WalkSettings {
	std::string regex, selector = "ANY_SHORTEST", restrictor = "WALK";
	int64_t k = 0;
	std::vector<std::string> labels, starts;
	int64_t budget = paths::kDefaultSearchBudget;
	bool want_hops = true;
	int64_t min_hops = 0;
	std::optional<int64_t> max_hops;
};

// One edge's hash in a walk's multiset of edges (WalkInput::edge_print).
template <class Key>
uint64_t EdgePrint(const Key &source, const Key &target, uint32_t label) {
	return Mix(HashKey(source) * 31 + (HashKey(target) ^ (uint64_t(label) + 1) * 0x9e3779b97f4a7c15ULL));
}
inline uint64_t FieldPrint(uint64_t edge, const std::optional<std::string> &field) {
	return Mix(edge ^ (field ? HashKey(*field) : 0x27d4eb2f165667c5ULL));
}

template <class Key>
struct WalkInput {
	bool settings_read = false;
	WalkSettings settings;
	EdgeEnds<Key> edges;
	std::vector<uint32_t> edge_label;
	std::vector<std::optional<std::string>> edge_field; // path walks only
	std::vector<Key> sources;
	// The key of the walk's graph when the engine may keep it (computed by the
	// statement, on a row of its own), and whether the statement read its edges.
	std::optional<std::string> kept_key;
	bool read = true;
	// A multiset hash of the edges, taken as they arrive, for a key that names
	// the graph by its rows (ReadRowsKey): no second pass over them.
	MultisetHash edge_print;
	// The request count when the statement's first rows came: a request since
	// then stops the build and the search too.
	uint64_t interrupt_start = InterruptRequests();
};

// ---------------------------------------------------------------------------
// Reading vectors (the C API hands aggregates flat vectors)
// ---------------------------------------------------------------------------

std::optional<std::string> OptionalText(duckdb_vector vector, idx_t row) {
	if (!IsValid(vector, row)) {
		return std::nullopt;
	}
	return TextAt(vector, row);
}

std::optional<int64_t> OptionalInteger(duckdb_vector vector, idx_t row) {
	if (!IsValid(vector, row)) {
		return std::nullopt;
	}
	return static_cast<int64_t *>(duckdb_vector_get_data(vector))[row];
}

// A literal start value, written as text by the library, as a node value; none
// when it cannot be one (a text that is no integer never equals an integer key).
template <class Key>
std::optional<Key> StartValue(const std::string &text);

template <>
std::optional<int64_t> StartValue<int64_t>(const std::string &text) {
	int64_t value = 0;
	auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
	if (error != std::errc() || end != text.data() + text.size()) {
		return std::nullopt;
	}
	return value;
}

template <>
std::optional<std::string> StartValue<std::string>(const std::string &text) {
	return text;
}

WalkSettings ReadSettings(WalkKind kind, duckdb_data_chunk input, idx_t row) {
	WalkSettings settings;
	auto at = [&](idx_t column) { return duckdb_data_chunk_get_vector(input, column); };
	auto integer = [&](idx_t column, const char *what) {
		auto value = OptionalInteger(at(column), row);
		if (!value) {
			throw std::invalid_argument(std::string("drev: a path search was given no ") + what);
		}
		return *value;
	};
	if (kind == WalkKind::Rpq) {
		settings.regex = OptionalText(at(rpq_arg::kRegex), row).value_or("");
		settings.selector = OptionalText(at(rpq_arg::kSelector), row).value_or("ANY_SHORTEST");
		settings.restrictor = OptionalText(at(rpq_arg::kRestrictor), row).value_or("WALK");
		settings.k = integer(rpq_arg::kK, "k");
		settings.labels = TextsAt(at(rpq_arg::kLabels), row);
		settings.starts = TextsAt(at(rpq_arg::kStarts), row);
		settings.budget = integer(rpq_arg::kBudget, "budget");
		auto want = at(rpq_arg::kWantHops);
		settings.want_hops = !IsValid(want, row) || static_cast<bool *>(duckdb_vector_get_data(want))[row];
	} else {
		settings.min_hops = integer(path_arg::kMin, "minimum hop count");
		settings.max_hops = OptionalInteger(at(path_arg::kMax), row);
		settings.budget = integer(path_arg::kBudget, "budget");
	}
	return settings;
}

// ---------------------------------------------------------------------------
// Aggregate state: a pointer to the state's WalkInput (aggregate_rows.hpp)
// ---------------------------------------------------------------------------

template <WalkKind kKind, class Key>
void Update(duckdb_function_info info, duckdb_data_chunk input, duckdb_aggregate_state *states) noexcept {
	try {
		idx_t rows = duckdb_data_chunk_get_size(input);
		constexpr bool rpq = kKind == WalkKind::Rpq;
		auto vector = [&](idx_t column) { return duckdb_data_chunk_get_vector(input, column); };
		// The overload without the graph's key (hand-written SQL) never keeps its graph.
		const bool keyed = duckdb_data_chunk_get_column_count(input) > (rpq ? rpq_arg::kRead : path_arg::kRead);
		Column kinds(vector(rpq ? rpq_arg::kKind : path_arg::kKind));
		Column sources(vector(rpq ? rpq_arg::kSrc : path_arg::kSrc));
		Column targets(vector(rpq ? rpq_arg::kDst : path_arg::kDst));
		Column labels(rpq ? vector(rpq_arg::kLabel) : nullptr);
		Column fields(rpq ? nullptr : vector(path_arg::kField));
		auto *kind_data = static_cast<const int32_t *>(kinds.data);
		auto *label_data = static_cast<const int32_t *>(labels.data);
		WalkInput<Key> *walk = nullptr;
		duckdb_aggregate_state walk_state = nullptr;
		for (idx_t row = 0; row < rows; ++row) {
			// An aggregate without groups has one state for every row; take it once.
			if (!walk || states[row] != walk_state) {
				walk_state = states[row];
				walk = &Claim<WalkInput<Key>>(walk_state);
				if (!walk->settings_read) {
					walk->settings = ReadSettings(kKind, input, row);
					walk->settings_read = true;
				}
			}
			if (kinds.Valid(row) && kind_data[row] == paths::kGraphKeyRow && keyed) {
				auto key = vector(rpq ? rpq_arg::kGraph : path_arg::kGraph),
				     read = vector(rpq ? rpq_arg::kRead : path_arg::kRead);
				if (IsValid(key, row)) {
					walk->kept_key = TextAt(key, row);
					walk->read = IsValid(read, row) && static_cast<bool *>(duckdb_vector_get_data(read))[row];
				}
				continue;
			}
			if (!kinds.Valid(row) || !sources.Valid(row)) {
				continue;
			}
			if (kind_data[row] == 1) {
				walk->sources.push_back(KeyAt<Key>(sources, row));
				continue;
			}
			// An edge with a missing end or label is no edge.
			if (!targets.Valid(row) || (label_data && !labels.Valid(row))) {
				continue;
			}
			int32_t label = label_data ? label_data[row] : 0;
			if (label < 0) {
				throw std::invalid_argument("drev: a path search was given a negative label index");
			}
			walk->edges.Add(sources, targets, row);
			walk->edge_label.push_back(uint32_t(label));
			uint64_t print = EdgePrint(walk->edges.source.back(), walk->edges.target.back(), uint32_t(label));
			if (fields.vector) {
				walk->edge_field.push_back(fields.Valid(row) ? std::optional<std::string>(KeyAt<std::string>(fields, row))
				                                             : std::nullopt);
				print = FieldPrint(print, walk->edge_field.back());
			}
			walk->edge_print.Add(print);
		}
	} catch (const std::exception &error) {
		duckdb_aggregate_function_set_error(info, MessageOf(error).c_str());
	}
}

template <class Key>
void Combine(duckdb_function_info info, duckdb_aggregate_state *source, duckdb_aggregate_state *target,
             idx_t count) noexcept {
	CombineInputs<WalkInput<Key>>(info, source, target, count, [](auto &into, auto &from) {
		if (!into.settings_read) {
			into.settings = from.settings;
			into.settings_read = from.settings_read;
		}
		into.edges.Absorb(from.edges);
		into.interrupt_start = std::min(into.interrupt_start, from.interrupt_start);
		into.edge_print.a += from.edge_print.a;
		into.edge_print.b += from.edge_print.b;
		Append(into.edge_label, from.edge_label);
		Append(into.edge_field, from.edge_field);
		Append(into.sources, from.sources);
		if (from.kept_key) {
			into.kept_key = std::move(from.kept_key);
			into.read = from.read;
		}
	});
}

// ---------------------------------------------------------------------------
// The search
// ---------------------------------------------------------------------------

// One search's answer, column by column (node ids, not values), before it is
// written into DuckDB's vectors. One entry per element of the answer list,
// except the columns a regular path query's answer leaves out: its path ids
// are 1, 2, ... in order, its groups and ranks are kept only for the selector
// that numbers them, and its lists only when the search keeps hops.
// A closure kept beside a graph, with its targets' node values in its order
// where nodes are integers: every answer through it writes those values as
// they are, in one sequential pass (a lookup per target by node id missed the
// caches once a statement before had filled them).
struct KeptClosure {
	std::shared_ptr<const paths::ReachClosure> reach;
	std::vector<int64_t> target_values; // empty for text keys

	size_t Bytes() const {
		return sizeof(*this) + reach->Bytes() + target_values.capacity() * sizeof(int64_t);
	}
};

struct Answer {
	std::vector<int64_t> path_id, step; // path walks
	std::vector<int64_t> length;
	std::vector<uint32_t> source, target, node; // node ids
	std::vector<uint32_t> field;                // path walks: the field id of the hop leaving the node
	bool grouped = false;                       // group and rank are kept
	std::vector<int64_t> group, rank;
	bool listed = false; // list_offset, node_list and label_list are kept
	// Regular path queries: each path's nodes and labels, flattened, with offsets.
	std::vector<uint32_t> node_list, label_list;
	// Per path: its start in node_list, and one past the last path's end. A path
	// listed without hops still lists its first node, so an empty range is a
	// path whose lists are missing.
	std::vector<uint64_t> list_offset;
	// Through a closure (ends alone): after the rows before `after`, the
	// closure's targets that the rows of `source` from `first` on do not list.
	struct ClosureRun {
		uint64_t first, after;
		uint32_t source;
	};
	std::shared_ptr<const KeptClosure> closure;
	std::vector<ClosureRun> closure_runs;

	size_t Bytes() const {
		return sizeof(*this) +
		       (path_id.capacity() + step.capacity() + length.capacity() + group.capacity() + rank.capacity() +
		        list_offset.capacity()) *
		           sizeof(int64_t) +
		       (source.capacity() + target.capacity() + node.capacity() + field.capacity() + node_list.capacity() +
		        label_list.capacity()) *
		           sizeof(uint32_t) +
		       closure_runs.capacity() * sizeof(ClosureRun);
	}
};

// What a walk's edges build, kept between statements when the statement
// computed a key for them: the edges' node values by id (shared with the
// graphs updated from this one, which keep its nodes), their search
// adjacency, and the distinct middle values of a path walk's edges, by id.
template <class Key>
struct WalkGraph {
	std::shared_ptr<const NodeIds<Key>> ids;
	std::shared_ptr<const paths::LabelledAdjacency> adjacency;
	std::vector<std::string> fields;
	size_t Bytes() const {
		size_t bytes = sizeof(*this) + ids->Bytes() + adjacency->Bytes();
		for (auto &field : fields) {
			bytes += sizeof(field) + field.capacity();
		}
		return bytes;
	}
};

// The cache's name for the type of a WalkGraph, and of an Answer over one.
template <class Key>
constexpr int kWalkGraphType = std::is_same_v<Key, int64_t> ? 3 : 4;
template <class Key>
constexpr int kWalkAnswerType = std::is_same_v<Key, int64_t> ? 3 : 4;

// The input's edges over `ids`, their middle values numbered by `field_ids`
// (new ones added when `fields` is given, else none: then null).
template <class Key>
std::optional<paths::Graph> EdgesOver(const WalkInput<Key> &input, const NodeIds<Key> &ids,
                                      std::unordered_map<std::string, uint32_t> &field_ids,
                                      std::vector<std::string> *fields) {
	paths::Graph graph;
	graph.node_count = ids.Count();
	size_t edges = input.edges.Size();
	graph.edges.reserve(edges);
	for (size_t i = 0; i < edges; ++i) {
		auto source = ids.Find(input.edges.source[i]), target = ids.Find(input.edges.target[i]);
		if (!source || !target) {
			return std::nullopt;
		}
		paths::Edge edge;
		edge.source = *source;
		edge.target = *target;
		edge.label = input.edge_label[i];
		if (i < input.edge_field.size() && input.edge_field[i]) {
			auto at = field_ids.find(*input.edge_field[i]);
			if (at == field_ids.end()) {
				if (!fields) {
					return std::nullopt;
				}
				at = field_ids.emplace(*input.edge_field[i], uint32_t(fields->size())).first;
				fields->push_back(*input.edge_field[i]);
			}
			edge.field = at->second;
		}
		graph.edges.push_back(edge);
	}
	return graph;
}

template <class Key>
std::shared_ptr<const WalkGraph<Key>> BuildWalkGraph(WalkInput<Key> &input) {
	auto built = std::make_shared<WalkGraph<Key>>();
	built->ids = std::make_shared<const NodeIds<Key>>(input.edges.Values());
	std::unordered_map<std::string, uint32_t> field_ids;
	std::optional<paths::Graph> graph = EdgesOver(input, *built->ids, field_ids, &built->fields);
	built->adjacency = paths::BuildAdjacency(*graph);
	return built;
}

// The graph `input` builds, made from `kept` (a graph read by the same SQL
// before a write) when `input` names exactly `kept`'s nodes and middle values:
// only the lists of the nodes whose edges changed are written again
// (paths::UpdatedAdjacency). Null when a node or value came, a node went, or
// too much changed: then it is built.
template <class Key>
std::shared_ptr<const WalkGraph<Key>> UpdatedWalkGraph(const WalkGraph<Key> &kept, const WalkInput<Key> &input) {
	std::unordered_map<std::string, uint32_t> field_ids;
	for (uint32_t id = 0; id < kept.fields.size(); ++id) {
		field_ids.emplace(kept.fields[id], id);
	}
	std::optional<paths::Graph> graph = EdgesOver(input, *kept.ids, field_ids, nullptr);
	if (!graph) {
		return nullptr;
	}
	// A walk's nodes are its edges' ends: each kept one must still be one.
	std::vector<uint8_t> present(kept.ids->Count(), 0);
	for (const paths::Edge &edge : graph->edges) {
		present[edge.source] = present[edge.target] = 1;
	}
	if (std::find(present.begin(), present.end(), uint8_t(0)) != present.end()) {
		return nullptr;
	}
	auto adjacency = paths::UpdatedAdjacency(*kept.adjacency, *graph);
	if (!adjacency) {
		return nullptr;
	}
	return std::make_shared<const WalkGraph<Key>>(WalkGraph<Key> {kept.ids, std::move(adjacency), kept.fields});
}

// The graph under `key`, from the graph kept under another key of the same
// SQL (the key's part before its first ':') when that one can be updated to
// it, else built from the rows.
template <class Key>
std::shared_ptr<const WalkGraph<Key>> UpdatedOrBuilt(graph::GraphCache &cache, const std::string &key,
                                                     WalkInput<Key> &input) {
	size_t colon = key.find(':');
	if (colon != std::string::npos) {
		auto kept = std::static_pointer_cast<const WalkGraph<Key>>(
		    cache.FindGraphLike(key.substr(0, colon + 1), kWalkGraphType<Key>));
		if (kept) {
			if (auto updated = UpdatedWalkGraph(*kept, input)) {
				cache.NoteUpdate();
				return updated;
			}
		}
	}
	return BuildWalkGraph(input);
}

// The key of a graph whose statement held no epoch for one of its tables
// (graph::KeysByReadRows): the key's SQL part, then a fingerprint of the
// edges read, their ends, labels and middle values as a multiset. Equal rows
// in any order give the one key, so a statement run where no epoch is held (in
// a transaction, after a write the library did not see) finds the graph kept
// for the same rows; any change to them gives another key.
template <class Key>
std::string ReadRowsKey(const std::string &key, const WalkInput<Key> &input) {
	const uint64_t count = input.edges.Size();
	MultisetHash whole;
	whole.Add(Mix(input.edge_print.a) ^ count);
	whole.Add(Mix(input.edge_print.b + 1) ^ (count * 2 + 1));
	return key.substr(0, key.size() - std::string_view(graph::kKeyByReadRows).size()) + "r" + std::to_string(whole.a) +
	       "." + std::to_string(whole.b);
}

// The nodes of one search: the graph's, then the sources it does not hold
// (nodes without edges), and the sources in the order they are searched.
template <class Key>
struct SearchNodes {
	const NodeIds<Key> &graph;
	std::vector<Key> extra;
	std::vector<uint32_t> sources;
	// Integer keys by value, as NodeIds hands them; texts by reference.
	std::conditional_t<std::is_same_v<Key, int64_t>, int64_t, const Key &> Value(uint32_t id) const {
		if (id < graph.Count()) {
			return graph.Value(id);
		}
		return extra[id - graph.Count()];
	}
	uint32_t Count() const {
		return graph.Count() + uint32_t(extra.size());
	}
};

template <class Key>
SearchNodes<Key> Sources(WalkInput<Key> &input, const NodeIds<Key> &ids) {
	SearchNodes<Key> nodes {ids, {}, {}};
	// Literal starts first, in the order the query gave them; then the sources
	// read from a table, in the order of their values.
	std::vector<bool> taken(ids.Count(), false);
	std::map<Key, uint32_t> extra_ids;
	auto add = [&](const Key &value) {
		if (auto id = ids.Find(value)) {
			if (!taken[*id]) {
				taken[*id] = true;
				nodes.sources.push_back(*id);
			}
			return;
		}
		auto [at, added] = extra_ids.try_emplace(value, ids.Count() + uint32_t(nodes.extra.size()));
		if (added) {
			nodes.extra.push_back(value);
			nodes.sources.push_back(at->second);
		}
	};
	for (auto &text : input.settings.starts) {
		if (auto value = StartValue<Key>(text)) {
			add(*value);
		}
	}
	std::sort(input.sources.begin(), input.sources.end());
	for (auto &value : input.sources) {
		add(value);
	}
	return nodes;
}

// Everything a search's answer over a kept graph depends on besides the graph:
// the walk's settings and its sources in the order they are searched (ids the
// graph holds, then the values of those it does not, which take the ids after
// the graph's in that order). Equal keys over one graph give equal answers.
template <class Key>
std::string CallKey(WalkKind kind, const WalkSettings &settings, const SearchNodes<Key> &nodes) {
	std::string key = kind == WalkKind::Rpq ? "rpq" : "path";
	auto add = [&](const std::string &text) {
		key += '\x1f';
		key += std::to_string(text.size());
		key += ':';
		key += text;
	};
	add(settings.regex);
	add(settings.selector);
	add(settings.restrictor);
	add(std::to_string(settings.k));
	add(std::to_string(settings.labels.size()));
	for (auto &label : settings.labels) {
		add(label);
	}
	add(std::to_string(settings.budget));
	add(settings.want_hops ? "hops" : "");
	add(std::to_string(settings.min_hops));
	add(settings.max_hops ? std::to_string(*settings.max_hops) : "");
	add(std::string(reinterpret_cast<const char *>(nodes.sources.data()), nodes.sources.size() * sizeof(uint32_t)));
	for (auto &value : nodes.extra) {
		if constexpr (std::is_same_v<Key, int64_t>) {
			add(std::to_string(value));
		} else {
			add(value);
		}
	}
	return key;
}

std::string PathRegex(const WalkSettings &settings) {
	if (settings.min_hops < 0 || (settings.max_hops && *settings.max_hops < 0)) {
		throw std::invalid_argument("drev: a path's hop bounds must not be negative");
	}
	std::string bounds = "{" + std::to_string(settings.min_hops) + ",";
	if (settings.max_hops) {
		bounds += std::to_string(*settings.max_hops);
	}
	return "(`r`)" + bounds + "}";
}

template <class Key>
Answer Run(WalkKind kind, WalkInput<Key> &input, const WalkGraph<Key> &graph, const SearchNodes<Key> &nodes,
           std::shared_ptr<const KeptClosure> closure) {
	const WalkSettings &settings = input.settings;
	paths::SearchOptions options;
	options.budget = settings.budget < 0 ? 0 : uint64_t(settings.budget);
	options.budget_setting = paths::kSettingSearchBudget;
	std::vector<std::string> labels = settings.labels;
	std::string regex = settings.regex;
	if (kind == WalkKind::Rpq) {
		options.selector = paths::ParseSelector(settings.selector);
		options.restrictor = paths::ParseRestrictor(settings.restrictor);
		options.k = settings.k < 0 ? 0 : uint64_t(settings.k);
		options.want_hops = settings.want_hops && options.selector != paths::Selector::Reachable;
	} else {
		options.selector = paths::Selector::AllWalks;
		options.restrictor = paths::Restrictor::Walk;
		labels = {"r"};
		regex = PathRegex(settings);
		options.want_hops = true;
	}
	options.closure = closure ? closure->reach.get() : nullptr;
	paths::Pattern pattern(regex, labels);
	Answer answer;
	answer.closure = std::move(closure);
	// Where the current source's rows begin.
	uint64_t source_first = 0;
	uint32_t last_source = UINT32_MAX;
	answer.grouped = kind == WalkKind::Rpq && options.selector == paths::Selector::ShortestKGroups;
	answer.listed = kind == WalkKind::Rpq && options.want_hops;
	int64_t next_id = 1;
	auto sink = [&](const FoundPath &found) {
		if (found.source != last_source) {
			last_source = found.source;
			source_first = answer.source.size();
		}
		if (found.closure) {
			if (answer.closure_runs.empty()) {
				closure_searches.fetch_add(1, std::memory_order_relaxed);
			}
			answer.closure_runs.push_back({source_first, answer.source.size(), found.source});
			return;
		}
		int64_t id = next_id++;
		std::span<const Hop> hops = found.hops;
		bool listed = options.want_hops && (found.length == 0 || !hops.empty());
		if (kind == WalkKind::Path) {
			for (uint32_t step = 0; step <= found.length; ++step) {
				answer.path_id.push_back(id);
				answer.step.push_back(step);
				answer.length.push_back(found.length);
				answer.source.push_back(found.source);
				answer.target.push_back(found.target);
				bool inner = step < found.length && step < hops.size();
				answer.node.push_back(step == 0 ? found.source : hops[step - 1].to);
				answer.field.push_back(inner ? hops[step].field : kNoField);
			}
			return;
		}
		answer.length.push_back(found.length);
		answer.source.push_back(found.source);
		answer.target.push_back(found.target);
		if (answer.grouped) {
			answer.group.push_back(int64_t(found.group));
			answer.rank.push_back(int64_t(found.rank));
		}
		if (!answer.listed) {
			return;
		}
		answer.list_offset.push_back(answer.node_list.size());
		if (listed) {
			answer.node_list.push_back(found.source);
			for (auto &hop : hops) {
				answer.node_list.push_back(hop.to);
				answer.label_list.push_back(hop.label);
			}
		}
	};
	paths::Search(*graph.adjacency, nodes.Count(), pattern, nodes.sources, options, sink);
	if (answer.listed) {
		answer.list_offset.push_back(answer.node_list.size());
	}
	return answer;
}

// The answer types of what a graph keeps for REACHABLE searches answering ends
// alone: the closure of a large component, and the note of the closure's tries.
constexpr int kReachClosureType = 5, kClosureTriesType = 6;

// Fresh searches from seeds that reach many states yet find no large
// component each cost some three searches' work; after this many a graph is
// taken to have none, and an empty closure is kept in its place.
constexpr uint32_t kMaxClosureTries = 4;

// Kept beside a graph from its first fresh search on: the component builds
// that found too small a component. The only part of a kept answer that
// changes; concurrent searches over one graph may count together.
struct ClosureTries {
	mutable std::atomic<uint32_t> failed {0};
};

// Whether a search may use a closure: REACHABLE under WALK over a kept graph,
// answering ends alone (the closure's targets have no lengths).
template <WalkKind kKind, bool kEnds, class Key>
bool ClosureRoad(const WalkInput<Key> &input) {
	return kKind == WalkKind::Rpq && kEnds && input.kept_key && input.settings.selector == "REACHABLE" &&
	       input.settings.restrictor == "WALK";
}

// The closure kept beside `key`'s graph for this pattern, built from the
// source of the second fresh search over that graph (the first notes it), so
// a graph asked once pays nothing for it; null when none helps. A source that
// reaches few states builds nothing and a later one tries again; so does one
// whose search finds only a small component, up to kMaxClosureTries of them,
// for its seed may have passed the large component by.
template <class Key>
std::shared_ptr<const KeptClosure> ClosureFor(graph::GraphCache &cache, const std::string &key,
                                              const WalkSettings &settings, const WalkGraph<Key> &graph,
                                              const SearchNodes<Key> &nodes) {
	std::string call = "closure\x1f" + settings.regex;
	for (auto &label : settings.labels) {
		call += '\x1f' + label;
	}
	if (auto kept = cache.FindAnswer(key, call, kReachClosureType)) {
		auto closure = std::static_pointer_cast<const KeptClosure>(kept);
		return closure->reach->inside.empty() ? nullptr : closure;
	}
	const std::string tries_call = call + "\x1ftries";
	auto tries = std::static_pointer_cast<const ClosureTries>(cache.FindAnswer(key, tries_call, kClosureTriesType));
	if (!tries) {
		cache.StoreAnswer(key, tries_call, kClosureTriesType, std::make_shared<const ClosureTries>(),
		                  sizeof(ClosureTries));
		return nullptr;
	}
	if (nodes.sources.empty()) {
		return nullptr;
	}
	auto reach = paths::BuildReachClosure(*graph.adjacency, paths::Pattern(settings.regex, settings.labels),
	                                      nodes.sources.front());
	if (!reach) {
		return nullptr;
	}
	closure_builds.fetch_add(1, std::memory_order_relaxed);
	if (reach->inside.empty() && tries->failed.fetch_add(1) + 1 < kMaxClosureTries) {
		return nullptr;
	}
	auto built = std::make_shared<KeptClosure>();
	built->reach = std::move(reach);
	if constexpr (std::is_same_v<Key, int64_t>) {
		built->target_values.reserve(built->reach->targets.size());
		for (uint32_t target : built->reach->targets) {
			built->target_values.push_back(graph.ids->Value(target));
		}
	}
	std::shared_ptr<const KeptClosure> closure = std::move(built);
	cache.StoreAnswer(key, call, kReachClosureType, closure, closure->Bytes());
	if (!closure->reach->inside.empty() && !cache.FindAnswer(key, call, kReachClosureType)) {
		// Too large to keep: an empty one says so, lest every search build it again.
		auto none = std::make_shared<KeptClosure>();
		none->reach = std::make_shared<const paths::ReachClosure>();
		cache.StoreAnswer(key, call, kReachClosureType, std::shared_ptr<const KeptClosure>(std::move(none)),
		                  sizeof(KeptClosure) + sizeof(paths::ReachClosure));
	}
	return closure->reach->inside.empty() ? nullptr : closure;
}

// ---------------------------------------------------------------------------
// Writing the answer
// ---------------------------------------------------------------------------

// Writes node values into one vector: integers straight into its data,
// texts through DuckDB's string assignment.
template <class Key>
class KeyColumn {
public:
	explicit KeyColumn(duckdb_vector vector)
	    : vector_(vector), data_(static_cast<int64_t *>(duckdb_vector_get_data(vector))) {
	}
	void Write(idx_t row, const int64_t &value) {
		data_[row] = value;
	}
	void Write(idx_t row, const std::string &value) {
		WriteText(vector_, row, value);
	}

private:
	duckdb_vector vector_;
	int64_t *data_;
};

template <class Key>
void WriteRpq(const Answer &answer, const SearchNodes<Key> &ids, const WalkSettings &settings,
              duckdb_vector result, idx_t row) {
	size_t count = answer.source.size();
	idx_t base = Grow(result, count);
	static_cast<duckdb_list_entry *>(duckdb_vector_get_data(result))[row] = {base, count};
	duckdb_vector element = duckdb_list_vector_get_child(result);
	duckdb_vector path_id = duckdb_struct_vector_get_child(element, 0), length = duckdb_struct_vector_get_child(element, 1),
	              source = duckdb_struct_vector_get_child(element, 2), target = duckdb_struct_vector_get_child(element, 3),
	              nodes = duckdb_struct_vector_get_child(element, 4), labels = duckdb_struct_vector_get_child(element, 5),
	              group = duckdb_struct_vector_get_child(element, 6), rank = duckdb_struct_vector_get_child(element, 7);
	auto *ids_out = static_cast<int64_t *>(duckdb_vector_get_data(path_id));
	auto *lengths_out = static_cast<int64_t *>(duckdb_vector_get_data(length));
	KeyColumn<Key> sources_out(source), targets_out(target);
	for (size_t i = 0; i < count; ++i) {
		idx_t at = base + i;
		ids_out[at] = int64_t(i) + 1;
		lengths_out[at] = answer.length[i];
		sources_out.Write(at, ids.Value(answer.source[i]));
		targets_out.Write(at, ids.Value(answer.target[i]));
	}
	Nulls group_nulls(group), rank_nulls(rank), node_nulls(nodes), label_nulls(labels);
	if (answer.grouped) {
		auto *groups_out = static_cast<int64_t *>(duckdb_vector_get_data(group));
		auto *ranks_out = static_cast<int64_t *>(duckdb_vector_get_data(rank));
		for (size_t i = 0; i < count; ++i) {
			idx_t at = base + i;
			if (answer.group[i] > 0) {
				groups_out[at] = answer.group[i];
				ranks_out[at] = answer.rank[i];
			} else {
				group_nulls.Set(at);
				rank_nulls.Set(at);
			}
		}
	} else {
		group_nulls.SetRange(base, count);
		rank_nulls.SetRange(base, count);
	}
	if (!answer.listed) {
		node_nulls.SetRange(base, count);
		label_nulls.SetRange(base, count);
		return;
	}
	idx_t node_base = Grow(nodes, answer.node_list.size());
	idx_t label_base = Grow(labels, answer.label_list.size());
	duckdb_vector label_values = duckdb_list_vector_get_child(labels);
	KeyColumn<Key> node_values(duckdb_list_vector_get_child(nodes));
	auto *node_entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(nodes));
	auto *label_entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(labels));
	size_t labels_written = 0;
	for (size_t i = 0; i < count; ++i) {
		idx_t at = base + i;
		if (answer.list_offset[i + 1] == answer.list_offset[i]) {
			node_nulls.Set(at);
			label_nulls.Set(at);
			continue;
		}
		uint64_t first = answer.list_offset[i], end = answer.list_offset[i + 1];
		node_entries[at] = {node_base + first, end - first};
		label_entries[at] = {label_base + labels_written, end - first - 1};
		for (uint64_t n = first; n < end; ++n) {
			node_values.Write(node_base + n, ids.Value(answer.node_list[n]));
		}
		for (uint64_t n = 0; n + 1 < end - first; ++n) {
			WriteText(label_values, label_base + labels_written + n,
			          settings.labels[answer.label_list[labels_written + n]]);
		}
		labels_written += end - first - 1;
	}
}

// Only each path's two ends: the element drev_rpq_ends answers; a closure's
// targets are written straight from the closure, but for those its source's
// own rows list already (a bit per node marks them while its run is written:
// a search per target cost more than writing the row).
template <class Key>
void WriteEnds(const Answer &answer, const SearchNodes<Key> &ids, duckdb_vector result, idx_t row) {
	const paths::ReachClosure *closure = answer.closure ? answer.closure->reach.get() : nullptr;
	auto own_in_closure = [&](const Answer::ClosureRun &run, auto &&each) {
		for (uint64_t i = run.first; i < run.after; ++i) {
			if (closure->Targets(answer.target[i])) {
				each(answer.target[i]);
			}
		}
	};
	size_t count = answer.source.size();
	for (const Answer::ClosureRun &run : answer.closure_runs) {
		size_t met = 0;
		own_in_closure(run, [&](uint32_t) { ++met; });
		count += closure->targets.size() - met;
	}
	idx_t base = Grow(result, count);
	static_cast<duckdb_list_entry *>(duckdb_vector_get_data(result))[row] = {base, count};
	duckdb_vector element = duckdb_list_vector_get_child(result);
	duckdb_vector sources = duckdb_struct_vector_get_child(element, 0), targets = duckdb_struct_vector_get_child(element, 1);
	KeyColumn<Key> sources_out(sources), targets_out(targets);
	idx_t at = base;
	auto own = [&](uint64_t from, uint64_t to) {
		for (uint64_t i = from; i < to; ++i, ++at) {
			sources_out.Write(at, ids.Value(answer.source[i]));
			targets_out.Write(at, ids.Value(answer.target[i]));
		}
	};
	std::vector<uint64_t> met;
	if (!answer.closure_runs.empty()) {
		met.assign(closure->node_count / 64 + 1, 0);
	}
	auto is_met = [&](uint32_t target) { return (met[target >> 6] >> (target & 63)) & 1; };
	uint64_t written = 0;
	for (const Answer::ClosureRun &run : answer.closure_runs) {
		own(written, run.after);
		written = run.after;
		own_in_closure(run, [&](uint32_t target) { met[target >> 6] |= uint64_t(1) << (target & 63); });
		const auto source = ids.Value(run.source);
		const std::vector<int64_t> &values = answer.closure->target_values;
		if constexpr (std::is_same_v<Key, int64_t>) {
			auto *sources_data = static_cast<int64_t *>(duckdb_vector_get_data(sources));
			auto *targets_data = static_cast<int64_t *>(duckdb_vector_get_data(targets));
			const idx_t first = at;
			if (values.size() == closure->targets.size()) {
				if (run.first == run.after) {
					std::memcpy(targets_data + at, values.data(), values.size() * sizeof(int64_t));
					at += values.size();
				} else {
					for (size_t j = 0; j < values.size(); ++j) {
						if (!is_met(closure->targets[j])) {
							targets_data[at++] = values[j];
						}
					}
				}
			} else {
				for (uint32_t target : closure->targets) {
					if (!is_met(target)) {
						targets_data[at++] = ids.Value(target);
					}
				}
			}
			std::fill(sources_data + first, sources_data + at, source);
		} else {
			for (uint32_t target : closure->targets) {
				if (!is_met(target)) {
					sources_out.Write(at, source);
					targets_out.Write(at, ids.Value(target));
					++at;
				}
			}
		}
		own_in_closure(run, [&](uint32_t target) { met[target >> 6] &= ~(uint64_t(1) << (target & 63)); });
	}
	own(written, answer.source.size());
}

template <class Key>
void WritePath(const Answer &answer, const SearchNodes<Key> &ids, const WalkGraph<Key> &graph, duckdb_vector result,
               idx_t row) {
	size_t count = answer.path_id.size();
	idx_t base = Grow(result, count);
	static_cast<duckdb_list_entry *>(duckdb_vector_get_data(result))[row] = {base, count};
	duckdb_vector element = duckdb_list_vector_get_child(result);
	duckdb_vector columns[8];
	for (idx_t c = 0; c < 8; ++c) {
		columns[c] = duckdb_struct_vector_get_child(element, c);
	}
	auto *ids_out = static_cast<int64_t *>(duckdb_vector_get_data(columns[0]));
	auto *steps_out = static_cast<int64_t *>(duckdb_vector_get_data(columns[1]));
	auto *lengths_out = static_cast<int64_t *>(duckdb_vector_get_data(columns[2]));
	auto *fidx_out = static_cast<int64_t *>(duckdb_vector_get_data(columns[3]));
	Nulls fidx_nulls(columns[3]), field_nulls(columns[4]);
	for (size_t i = 0; i < count; ++i) {
		idx_t at = base + i;
		ids_out[at] = answer.path_id[i];
		steps_out[at] = answer.step[i];
		lengths_out[at] = answer.length[i];
		if (answer.field[i] == kNoField) {
			fidx_nulls.Set(at);
			field_nulls.Set(at);
		} else {
			fidx_out[at] = 1;
			WriteText(columns[4], at, graph.fields[answer.field[i]]);
		}
		WriteKey(columns[5], at, ids.Value(answer.node[i]));
		WriteKey(columns[6], at, ids.Value(answer.source[i]));
		WriteKey(columns[7], at, ids.Value(answer.target[i]));
	}
}

// kEnds: the answer is written as drev_rpq_ends's elements.
template <WalkKind kKind, class Key, bool kEnds>
void Finalize(duckdb_function_info info, duckdb_aggregate_state *source, duckdb_vector result, idx_t count,
              idx_t offset) noexcept {
	try {
		auto &cache = (*static_cast<StatePtr *>(duckdb_aggregate_function_get_extra_info(info)))->graphs;
		for (idx_t i = 0; i < count; ++i) {
			WalkInput<Key> empty;
			WalkInput<Key> *input = InputOf<WalkInput<Key>>(source[i]);
			if (!input) {
				input = &empty;
			}
			if (!input->settings_read) {
				// No row at all: nothing to search, and no options to read.
				static_cast<duckdb_list_entry *>(duckdb_vector_get_data(result))[offset + i] = {
				    duckdb_list_vector_get_size(result), 0};
				continue;
			}
			InterruptBaseline baseline(input->interrupt_start);
			InterruptWatch interrupt;
			interrupt.ThrowIfRequested();
			const WalkSettings &settings = input->settings;
			size_t label_count = kKind == WalkKind::Rpq ? settings.labels.size() : 1;
			const bool keyed_by_rows = input->kept_key && graph::KeysByReadRows(*input->kept_key);
			if (keyed_by_rows) {
				if (!input->read) {
					throw std::logic_error("drev: a path search keyed by its rows was not given them");
				}
				input->kept_key = ReadRowsKey(*input->kept_key, *input);
			}
			std::shared_ptr<const WalkGraph<Key>> built;
			if (input->kept_key) {
				built = std::static_pointer_cast<const WalkGraph<Key>>(
				    cache.FindGraph(*input->kept_key, kWalkGraphType<Key>));
				if (built && keyed_by_rows) {
					cache.NoteHit(); // no gate asked for it: the rows named it
				}
				if (!built && !input->read) {
					// Its statement skipped the edges for a graph that has since left the cache.
					throw std::runtime_error("drev: a path search lost its kept graph while the statement ran; run "
					                         "it again");
				}
			}
			if (!built) {
				built = input->kept_key ? UpdatedOrBuilt(cache, *input->kept_key, *input) : BuildWalkGraph(*input);
				if (input->kept_key) {
					cache.StoreGraph(*input->kept_key, kWalkGraphType<Key>, built, built->Bytes());
				}
			}
			if (built->adjacency->label_bound > label_count) {
				throw std::invalid_argument("drev: a path search was given a label index past its label list");
			}
			interrupt.ThrowIfRequested();
			SearchNodes<Key> nodes = Sources(*input, *built->ids);
			// Over a kept graph, a question asked before is answered as it was.
			std::shared_ptr<const Answer> answer;
			std::string call;
			const bool closure_road = ClosureRoad<kKind, kEnds>(*input);
			if (input->kept_key) {
				// An answer through a closure has no lengths: it is another call's.
				call = CallKey(kKind, settings, nodes) + (closure_road ? "\x1f" "ends" : "");
				answer = std::static_pointer_cast<const Answer>(
				    cache.FindAnswer(*input->kept_key, call, kWalkAnswerType<Key>));
			}
			const bool fresh = !answer;
			if (fresh) {
				std::shared_ptr<const KeptClosure> closure;
				if (closure_road) {
					closure = ClosureFor(cache, *input->kept_key, settings, *built, nodes);
				}
				answer = std::make_shared<const Answer>(Run(kKind, *input, *built, nodes, std::move(closure)));
			}
			// The answer first; a fresh one is kept once it is written, so the
			// cache's upkeep (its eviction included) waits for nothing the
			// statement needs, and a failure to keep it leaves nothing kept.
			if constexpr (kEnds) {
				WriteEnds(*answer, nodes, result, offset + i);
			} else if constexpr (kKind == WalkKind::Rpq) {
				WriteRpq(*answer, nodes, settings, result, offset + i);
			} else {
				WritePath(*answer, nodes, *built, result, offset + i);
			}
			if (fresh && input->kept_key) {
				cache.StoreAnswer(*input->kept_key, call, kWalkAnswerType<Key>, answer, answer->Bytes());
			}
		}
	} catch (const std::exception &error) {
		duckdb_aggregate_function_set_error(info, MessageOf(error).c_str());
	}
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

const char *WalkFunctionName(WalkKind kind, bool ends) {
	if (ends) {
		return paths::kRpqEndsFunction;
	}
	return kind == WalkKind::Rpq ? paths::kRpqWalkFunction : paths::kPathWalkFunction;
}

// `keyed`: with the trailing graph and read arguments the compiler writes.
template <WalkKind kKind, class Key, bool kEnds>
void AddOverload(duckdb_aggregate_function_set set, duckdb_type key_type, const StatePtr &state, bool keyed) {
	static_assert(!kEnds || kKind == WalkKind::Rpq);
	AggregateFunction function(duckdb_create_aggregate_function());
	const char *name = WalkFunctionName(kKind, kEnds);
	duckdb_aggregate_function_set_name(function.get(), name);
	LogicalType key = MakeType(key_type), text = MakeType(DUCKDB_TYPE_VARCHAR),
	            bigint = MakeType(DUCKDB_TYPE_BIGINT), integer = MakeType(DUCKDB_TYPE_INTEGER),
	            boolean = MakeType(DUCKDB_TYPE_BOOLEAN);
	LogicalType text_list(duckdb_create_list_type(text.get()));
	LogicalType key_list(duckdb_create_list_type(key.get()));
	std::vector<duckdb_logical_type> parameters;
	LogicalType element;
	if constexpr (kKind == WalkKind::Rpq) {
		parameters = {text.get(),   text.get(),    bigint.get(),  text.get(),    text_list.get(), text_list.get(), bigint.get(),
		              boolean.get(), integer.get(), integer.get(), key.get(), key.get(),       text.get(),      boolean.get()};
		element = kEnds ? StructOf({{"src", key.get()}, {"dst", key.get()}}) : StructOf({{"path_id", bigint.get()},
		                    {"length", bigint.get()},
		                    {"src", key.get()},
		                    {"dst", key.get()},
		                    {"nodes", key_list.get()},
		                    {"labels", text_list.get()},
		                    {"group_num", bigint.get()},
		                    {"rank_num", bigint.get()}});
	} else {
		parameters = {bigint.get(), bigint.get(), bigint.get(), integer.get(), key.get(),
		              text.get(),   key.get(),    text.get(),   boolean.get()};
		element = StructOf({{"path_id", bigint.get()},
		                    {"step", bigint.get()},
		                    {"length", bigint.get()},
		                    {"fidx", bigint.get()},
		                    {"field_1", text.get()},
		                    {"node_id", key.get()},
		                    {"drev_src", key.get()},
		                    {"drev_dst", key.get()}});
	}
	if (!keyed) {
		parameters.resize(parameters.size() - 2);
	}
	for (auto parameter : parameters) {
		duckdb_aggregate_function_add_parameter(function.get(), parameter);
	}
	LogicalType answer(duckdb_create_list_type(element.get()));
	duckdb_aggregate_function_set_return_type(function.get(), answer.get());
	duckdb_aggregate_function_set_functions(function.get(), PointerStateSize, InitInput<WalkInput<Key>>, Update<kKind, Key>, Combine<Key>,
	                                        Finalize<kKind, Key, kEnds>);
	duckdb_aggregate_function_set_destructor(function.get(), DestroyInputs<WalkInput<Key>>);
	// The engine state (and its kept graphs) lives as long as the function does.
	duckdb_aggregate_function_set_extra_info(function.get(), new StatePtr(state),
	                                         [](void *data) { delete static_cast<StatePtr *>(data); });
	// Missing values reach the function: an edge with a missing end is skipped
	// there, and an unbounded walk's maximum is a missing value.
	duckdb_aggregate_function_set_special_handling(function.get());
	if (duckdb_add_aggregate_function_to_set(set, function.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not add an overload of ") + name);
	}
}

template <WalkKind kKind, bool kEnds = false>
void RegisterWalk(duckdb_connection connection, const StatePtr &state) {
	const char *name = WalkFunctionName(kKind, kEnds);
	AggregateFunctionSet set(duckdb_create_aggregate_function_set(name));
	for (bool keyed : {true, false}) {
		AddOverload<kKind, int64_t, kEnds>(set.get(), DUCKDB_TYPE_BIGINT, state, keyed);
		AddOverload<kKind, std::string, kEnds>(set.get(), DUCKDB_TYPE_VARCHAR, state, keyed);
	}
	if (duckdb_register_aggregate_function_set(connection, set.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not register function ") + name);
	}
}

} // namespace

void RegisterPathSearch(duckdb_connection connection, const StatePtr &state) {
	RegisterWalk<WalkKind::Rpq>(connection, state);
	RegisterWalk<WalkKind::Rpq, true>(connection, state);
	RegisterWalk<WalkKind::Path>(connection, state);
	// {"builds": N, "searches": M}: the components REACHABLE searches built a
	// closure around (kept or not; a seed reaching few states builds none), and
	// the searches that entered a kept closure, in the process.
	RegisterScalar(connection, state,
	               {"drev_rpq_closure_counts", 0, DUCKDB_TYPE_VARCHAR,
	                [](CallContext &, const std::vector<Arg> &) -> ScalarOutput {
		                return "{\"builds\":" + std::to_string(closure_builds.load()) +
		                       ",\"searches\":" + std::to_string(closure_searches.load()) + "}";
	                }});
}

} // namespace drev
