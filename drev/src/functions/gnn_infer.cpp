// drev_gnn_infer(model_path, concept, edges_sql, encoding_json, task_type
//                [, model_sha256 => hex]): a graph network the library
// exported, run next to the data.
//
// The concept's rows are read in key order (the order training numbered its
// nodes in) and encoded as the library's PropertyTransformer encoded them
// (inference/feature_encoding.hpp); the edges statement, the library's own
// text, runs as one checked SELECT; the edges joining the concept to itself
// become the graph's edge input, their ends found among the keys just read,
// ordered by target (inference/edge_order.hpp).
// With `rows => blob` the concept's rows and the edges are not read: they come
// in the BLOB the caller's drev_feed_rows statement gathered, in its own
// transaction, whose uncommitted rows the engine's connection cannot see.
// drev_gnn_infer_sql(concept, edges_sql, encoding_json) answers that
// statement: the rows of the feature statement with each value as text (the
// form it is encoded from) and its place in key order, the edges statement's
// pairs, and the types of the concept's columns (solve/fed_grounding.hpp).
// The model is read into memory once, checked against the hash the export
// recorded and loaded from those bytes while the rows are read. A model
// exported over another node type, node count or feature width than the rows
// now give is refused: its frozen parts number nodes as they stood at export.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "compiler/command.hpp"
#include "common/sql_text.hpp"
#include "compiler/printer.hpp"
#include "engine/chunk_cells.hpp"
#include "functions/functions.hpp"
#include "inference/edge_order.hpp"
#include "inference/feature_encoding.hpp"
#include "inference/key_index.hpp"
#include "inference/model_file.hpp"
#include "inference/onnx_metadata.hpp"
#include "inference/onnx_runtime.hpp"
#include "solve/fed_grounding.hpp"

namespace drev {

namespace {

using inference::KeyIndex;
using inference::KeyTexts;

constexpr const char *kFunction = "drev_gnn_infer";

struct InferBind {
	ModelCaller caller;
	std::string model_path, concept_name, edges_sql, encoding_json, task_type, model_sha256;
	// The rows as the caller read them, when it read them.
	std::shared_ptr<const solve::FedGrounding> fed;
};

// The network's output and the keys it belongs to; each chunk of the result
// derives its rows' four columns as it is written.
struct InferScan {
	KeyTexts keys;
	std::vector<float> logits; // one row of `classes` per key
	size_t classes = 1;
	bool regression = false;
	size_t at = 0;
};

// With DREV_TRACE_SQL set, each step of a call prints its time to stderr beside
// the statements' own: where a prediction spends its time.
class StepClock {
public:
	StepClock() : enabled_(std::getenv("DREV_TRACE_SQL") != nullptr), last_(std::chrono::steady_clock::now()) {
	}
	void Lap(const char *step) {
		if (!enabled_) {
			return;
		}
		auto now = std::chrono::steady_clock::now();
		std::fprintf(stderr, "drev infer %8.3f ms  %s\n", std::chrono::duration<double, std::milli>(now - last_).count(),
		             step);
		last_ = now;
	}

private:
	bool enabled_;
	std::chrono::steady_clock::time_point last_;
};

[[noreturn]] void Refuse(const std::string &why) {
	throw FunctionError(std::string(kFunction) + ": " + why);
}

int64_t FloorDiv(int64_t value, int64_t by) {
	int64_t quotient = value / by;
	return (value % by != 0 && (value < 0) != (by < 0)) ? quotient - 1 : quotient;
}

// A date or timestamp as its day from 1970-01-01, or nothing for another type.
std::optional<int64_t> DayOf(duckdb_vector vector, duckdb_type type, idx_t row) {
	switch (type) {
	case DUCKDB_TYPE_DATE:
		return CellAt<int32_t>(vector, row);
	case DUCKDB_TYPE_TIMESTAMP:
		return FloorDiv(CellAt<int64_t>(vector, row), 86400LL * 1000000);
	case DUCKDB_TYPE_TIMESTAMP_S:
		return FloorDiv(CellAt<int64_t>(vector, row), 86400LL);
	case DUCKDB_TYPE_TIMESTAMP_MS:
		return FloorDiv(CellAt<int64_t>(vector, row), 86400LL * 1000);
	case DUCKDB_TYPE_TIMESTAMP_NS:
		return FloorDiv(CellAt<int64_t>(vector, row), 86400LL * 1000000000);
	default:
		return std::nullopt;
	}
}

// The raw values of one property, in the form its kind fills from.
struct PropertyValues {
	std::vector<std::optional<double>> numbers;
	std::vector<int64_t> codes;
	std::vector<std::optional<std::string>> texts;
	std::vector<std::optional<int64_t>> days;
};

struct ConceptRows {
	KeyTexts keys;
	std::vector<PropertyValues> values; // one per plan property
};

// The column of the concept's table a property of the encoding reads.
std::string PropertyColumn(const ConceptEntry &concept_entry, const inference::PropertyPlan &property,
                           const CatalogSnapshot &catalog) {
	auto found = catalog.properties.find({concept_entry.name, property.name});
	return found != catalog.properties.end() && !found->second.column.empty() ? found->second.column : property.name;
}

// SELECT CAST(t.key AS VARCHAR) AS id, <one column per property> FROM table AS t ORDER BY t.key
std::string FeatureStatement(const ConceptEntry &concept_entry, const std::string &key,
                             const inference::EncodingPlan &plan, const CatalogSnapshot &catalog) {
	std::vector<plan::ProjectItem> items;
	items.push_back({plan::MakeCast(plan::MakeColumn("t", key), "VARCHAR"), "id"});
	for (size_t i = 0; i < plan.properties.size(); ++i) {
		const auto &property = plan.properties[i];
		plan::ScalarPtr value = plan::MakeColumn("t", PropertyColumn(concept_entry, property, catalog));
		switch (property.kind) {
		case inference::FeatureKind::Continuous:
			value = plan::MakeCast(std::move(value), "DOUBLE", /*try_cast=*/true);
			break;
		case inference::FeatureKind::Text: {
			std::vector<plan::ScalarPtr> args;
			args.push_back(std::move(value));
			value = plan::MakeFunction("lower", std::move(args));
			break;
		}
		case inference::FeatureKind::Category:
		case inference::FeatureKind::Datetime:
			break;
		}
		items.push_back({std::move(value), "f" + std::to_string(i)});
	}
	auto project = plan::MakeProject(plan::MakeScan({concept_entry.table}, "t"), std::move(items));
	auto sort = plan::MakeUnary(plan::RelKind::Sort, std::move(project));
	sort->keys.push_back(plan::SortItem {plan::MakeColumn("t", key), false, false});
	return PrintSql(*plan::MakeStatement(std::move(sort)));
}

// Reads one chunk's values of one property: vector by vector, one switch per
// column rather than per cell.
[[noreturn]] void RefuseColumnType(const char *kind, const inference::PropertyPlan &property,
                                   const std::string &concept_name) {
	Refuse(std::string(kind) + " property \"" + property.name + "\" of " + concept_name +
	       " has a column type native inference does not encode as training did");
}

void ReadPropertyChunk(const inference::PropertyPlan &property, duckdb_type type, duckdb_vector vector, idx_t count,
                       const std::string &concept_name, PropertyValues &out) {
	auto refuse_type = [&](const char *kind) {
		RefuseColumnType(kind, property, concept_name);
	};
	Validity valid(vector);
	const auto *texts = type == DUCKDB_TYPE_VARCHAR ? VectorData<duckdb_string_t>(vector) : nullptr;
	switch (property.kind) {
	case inference::FeatureKind::Continuous: {
		const auto *numbers = VectorData<double>(vector);
		for (idx_t r = 0; r < count; ++r) {
			out.numbers.push_back(valid(r) ? std::optional<double>(numbers[r]) : std::nullopt);
		}
		break;
	}
	case inference::FeatureKind::Category:
		for (idx_t r = 0; r < count; ++r) {
			if (!valid(r)) {
				out.codes.push_back(inference::CategoryCode(property, std::nullopt));
			} else if (texts) {
				out.codes.push_back(inference::CategoryCode(property, TextOf(texts[r])));
			} else if (type == DUCKDB_TYPE_BOOLEAN) {
				// The text Python gives a boolean.
				out.codes.push_back(inference::CategoryCode(property, CellAt<bool>(vector, r) ? "True" : "False"));
			} else if (auto digits = CellIntegerText(vector, type, r)) {
				out.codes.push_back(inference::CategoryCode(property, *digits));
			} else {
				refuse_type("category");
			}
		}
		break;
	case inference::FeatureKind::Datetime:
		for (idx_t r = 0; r < count; ++r) {
			if (!valid(r)) {
				out.days.emplace_back(std::nullopt);
			} else if (auto day = DayOf(vector, type, r)) {
				out.days.push_back(day);
			} else {
				refuse_type("datetime");
			}
		}
		break;
	case inference::FeatureKind::Text:
		if (count > 0 && type != DUCKDB_TYPE_VARCHAR) {
			refuse_type("text");
		}
		for (idx_t r = 0; r < count; ++r) {
			out.texts.push_back(valid(r) ? std::optional<std::string>(TextOf(texts[r])) : std::nullopt);
		}
		break;
	}
}

ConceptRows ReadConceptRows(SqlSession &sql, const std::string &statement, const inference::EncodingPlan &plan,
                            const std::string &concept_name) {
	ConceptRows rows;
	rows.values.resize(plan.properties.size());
	std::vector<duckdb_type> types;
	sql.Stream(
	    statement, [&](const std::vector<duckdb_type> &columns) { types = columns; },
	    [&](ResultChunk owned) {
		    duckdb_data_chunk chunk = owned.get();
		    idx_t count = duckdb_data_chunk_get_size(chunk);
		    duckdb_vector ids = duckdb_data_chunk_get_vector(chunk, 0);
		    Validity valid(ids);
		    const auto *texts = VectorData<duckdb_string_t>(ids);
		    for (idx_t r = 0; r < count; ++r) {
			    rows.keys.Append(valid(r) ? std::optional<std::string_view>(TextOf(texts[r])) : std::nullopt);
		    }
		    for (size_t p = 0; p < plan.properties.size(); ++p) {
			    ReadPropertyChunk(plan.properties[p], types[p + 1], duckdb_data_chunk_get_vector(chunk, p + 1), count,
			                      concept_name, rows.values[p]);
		    }
	    });
	return rows;
}

plan::ScalarPtr Text(std::string value) {
	return plan::MakeLiteral(plan::LiteralKind::String, std::move(value));
}

// An edge end belongs to the concept when its label names it, or names no
// concept (NULL, empty, "Node" or "None": the key's owner decides then, as
// training's reading does); quotes around a label are not part of it.
plan::ScalarPtr EndIsOurs(const char *label_column, const std::string &concept_name) {
	std::vector<plan::ScalarPtr> trim_args;
	trim_args.push_back(plan::MakeCast(plan::MakeColumn("e", label_column), "VARCHAR"));
	trim_args.push_back(Text("'"));
	auto in = std::make_unique<plan::Scalar>();
	in->kind = plan::ScalarKind::In;
	in->args.push_back(plan::MakeFunction("trim", std::move(trim_args)));
	for (const std::string &label : {std::string(), std::string("Node"), std::string("None"), concept_name}) {
		in->args.push_back(Text(label));
	}
	auto either = std::make_unique<plan::Scalar>();
	either->kind = plan::ScalarKind::Or;
	either->args.push_back(plan::MakeUnary(plan::ScalarKind::IsNull, plan::MakeColumn("e", label_column)));
	either->args.push_back(std::move(in));
	return either;
}

// The edges of a run of chunks as row positions: the ends' keys found in the
// index, an edge with a NULL or unknown end left out.
struct EdgeRows {
	std::vector<int64_t> sources, targets;
};

void MatchChunk(const KeyIndex &index, duckdb_data_chunk chunk, std::vector<uint64_t> &from_hashes,
                std::vector<uint64_t> &to_hashes, EdgeRows &out) {
	idx_t count = duckdb_data_chunk_get_size(chunk);
	duckdb_vector from = duckdb_data_chunk_get_vector(chunk, 0);
	duckdb_vector to = duckdb_data_chunk_get_vector(chunk, 1);
	Validity from_valid(from), to_valid(to);
	const auto *from_texts = VectorData<duckdb_string_t>(from);
	const auto *to_texts = VectorData<duckdb_string_t>(to);
	from_hashes.resize(count);
	to_hashes.resize(count);
	for (idx_t r = 0; r < count; ++r) {
		// A NULL cell's text is not to be read.
		if (from_valid(r) && to_valid(r)) {
			from_hashes[r] = KeyIndex::HashOf(TextOf(from_texts[r]));
			to_hashes[r] = KeyIndex::HashOf(TextOf(to_texts[r]));
			index.Prefetch(from_hashes[r]);
			index.Prefetch(to_hashes[r]);
		}
	}
	for (idx_t r = 0; r < count; ++r) {
		if (!from_valid(r) || !to_valid(r)) {
			continue;
		}
		size_t source = index.Find(TextOf(from_texts[r]), from_hashes[r]);
		size_t target = index.Find(TextOf(to_texts[r]), to_hashes[r]);
		if (source != KeyIndex::kMissing && target != KeyIndex::kMissing) {
			out.sources.push_back(static_cast<int64_t>(source));
			out.targets.push_back(static_cast<int64_t>(target));
		}
	}
}

// Chunks one thread matches: enough rows that starting the thread costs little
// beside them, few enough that every core gets some.
constexpr size_t kChunksPerBatch = 8;

// The edges statement's pairs whose ends both belong to the concept, as text:
// SELECT source, target.
std::string EdgeStatement(ExtensionState &state, const std::string &edges_sql, const ConceptEntry &concept_entry) {
	state.CheckSelect()(edges_sql, std::string(kFunction) + "'s edges statement");
	auto edges = std::make_unique<plan::Rel>();
	edges->kind = plan::RelKind::Scan;
	edges->source = plan::ScanSource::Sql;
	edges->sql = edges_sql;
	edges->alias = "e";
	std::vector<plan::ScalarPtr> ours;
	ours.push_back(EndIsOurs("src_type", concept_entry.name));
	ours.push_back(EndIsOurs("dst_type", concept_entry.name));
	auto filtered = plan::MakeFilter(std::move(edges), plan::MakeAnd(std::move(ours)));
	std::vector<plan::ProjectItem> items;
	items.push_back({plan::MakeCast(plan::MakeColumn("e", "src"), "VARCHAR"), "source"});
	items.push_back({plan::MakeCast(plan::MakeColumn("e", "dst"), "VARCHAR"), "target"});
	return PrintSql(*plan::MakeStatement(plan::MakeProject(std::move(filtered), std::move(items))));
}

// The edges joining the concept to itself as row positions, row 0 (sources)
// then row 1 (targets) of a [2, E] tensor. The database runs the edges
// statement and keeps the edges whose ends both belong to the concept; their
// ends come back as text and meet their rows here, in the keys read meanwhile
// on the statement connection (`keys`, once that read is done), which costs
// less than numbering the keys and joining them in SQL. The statement's result
// is kept whole rather than streamed: DuckDB then produces it on all its
// threads with no reader to wait for; its chunks are then handed out in
// batches, each matched on a thread of its own.
std::vector<int64_t> ReadEdges(ExtensionState &state, SqlSession &sql, const std::string &edges_sql,
                               const ConceptEntry &concept_entry, std::shared_future<const KeyTexts *> keys) {
	std::string statement = EdgeStatement(state, edges_sql, concept_entry);
	// The index is built while the database runs the statement.
	auto building = std::async(std::launch::async, [keys] { return std::make_unique<KeyIndex>(*keys.get()); });
	std::unique_ptr<KeyIndex> index;
	std::vector<std::future<EdgeRows>> matching;
	std::vector<ResultChunk> batch;
	auto hand_over = [&] {
		matching.push_back(std::async(std::launch::async, [&index, chunks = std::move(batch)] {
			EdgeRows out;
			std::vector<uint64_t> from_hashes, to_hashes;
			for (const ResultChunk &chunk : chunks) {
				MatchChunk(*index, chunk.get(), from_hashes, to_hashes, out);
			}
			return out;
		}));
		batch.clear();
	};
	try {
		sql.ReadBeside(
		    statement, [](const std::vector<duckdb_type> &) {},
		    [&](ResultChunk chunk) {
			    if (!index) {
				    index = building.get();
			    }
			    batch.push_back(std::move(chunk));
			    if (batch.size() == kChunksPerBatch) {
				    hand_over();
			    }
		    });
		if (!batch.empty()) {
			hand_over();
		}
	} catch (...) {
		for (auto &share : matching) {
			share.wait(); // they read the index
		}
		throw;
	}
	std::vector<EdgeRows> shares;
	for (auto &share : matching) {
		share.wait();
	}
	for (auto &share : matching) {
		shares.push_back(share.get());
	}
	size_t total = 0;
	for (const EdgeRows &share : shares) {
		total += share.sources.size();
	}
	std::vector<int64_t> rows;
	rows.reserve(total * 2);
	for (const EdgeRows &share : shares) {
		rows.insert(rows.end(), share.sources.begin(), share.sources.end());
	}
	for (const EdgeRows &share : shares) {
		rows.insert(rows.end(), share.targets.begin(), share.targets.end());
	}
	return rows;
}

std::optional<int64_t> MetadataNumber(const std::map<std::string, std::string> &metadata, const char *key) {
	auto found = metadata.find(key);
	if (found == metadata.end()) {
		return std::nullopt;
	}
	try {
		return std::stoll(found->second);
	} catch (const std::exception &) {
		Refuse(std::string("the model's metadata ") + key + " is not a number");
	}
}

// The concept a call predicts, its key column and the encoding of its rows.
struct ConceptPlan {
	SnapshotRef catalog;
	const ConceptEntry *entry = nullptr;
	std::string key;
	inference::EncodingConfig config;
	inference::EncodingPlan plan;
};

ConceptPlan PlanConcept(ExtensionState &state, const std::string &concept_name, const std::string &encoding_json) {
	ConceptPlan planned {state.catalog.Snapshot()};
	const SnapshotRef &catalog = planned.catalog;
	auto concept_entry = catalog->concepts.find(concept_name);
	if (concept_entry == catalog->concepts.end()) {
		Refuse("concept " + concept_name + " is not registered");
	}
	planned.entry = &concept_entry->second;
	if (planned.entry->key_columns.size() > 1) {
		Refuse("concept " + concept_name + " has a composite key; native inference needs a single key column");
	}
	planned.key = planned.entry->key_columns.empty() ? std::string("id") : planned.entry->key_columns.front();
	try {
		planned.config = inference::ParseEncodingConfig(encoding_json);
		planned.plan = inference::PlanEncoding(
		    planned.config, concept_name,
		    [&](const std::string &name) { return catalog->properties.count({concept_name, name}) > 0; }, kFunction);
	} catch (const inference::EncodingError &error) {
		Refuse(error.what());
	}
	return planned;
}

// Where the feed statement's queries are tagged.
constexpr int32_t kFedFeatures = 0, kFedEdges = 1, kFedTypes = 2;

// drev_gnn_infer_sql(concept, edges_sql, encoding_json): the statement whose
// rows a call inside the caller's transaction is given (see the header). A
// value is given as the text its kind is encoded from: a number as DuckDB
// writes a DOUBLE, a category as its own text, a date or time as its day from
// 1970-01-01, a text lowered; the key order is the feature statement's.
std::string InferFeedSql(ExtensionState &state, const std::string &concept_name, const std::string &edges_sql,
                         const std::string &encoding_json) {
	ConceptPlan planned = PlanConcept(state, concept_name, encoding_json);
	const ConceptEntry &entry = *planned.entry;
	std::string values, types;
	for (size_t i = 0; i < planned.plan.properties.size(); ++i) {
		const auto &property = planned.plan.properties[i];
		std::string column = "t." + QuoteIdentifier(PropertyColumn(entry, property, *planned.catalog));
		std::string text;
		switch (property.kind) {
		case inference::FeatureKind::Continuous:
			text = "CAST(TRY_CAST(" + column + " AS DOUBLE) AS VARCHAR)";
			break;
		case inference::FeatureKind::Text:
			text = "lower(" + column + ")";
			break;
		case inference::FeatureKind::Category:
			text = "CAST(" + column + " AS VARCHAR)";
			break;
		case inference::FeatureKind::Datetime:
			text = "CAST(date_diff('day', TIMESTAMP '1970-01-01', CAST(" + column + " AS TIMESTAMP)) AS VARCHAR)";
			break;
		}
		values += ", " + text;
		types += std::string(i ? ", " : "") + "typeof(" + column + ")";
	}
	std::string key = "t." + QuoteIdentifier(planned.key);
	std::string table = QuoteIdentifier(entry.table) + " AS t";
	size_t properties = planned.plan.properties.size();
	std::vector<std::string> texts {"SELECT CAST(" + key + " AS VARCHAR)" + values + ", row_number() OVER (ORDER BY " +
	                                    key + ") FROM " + table,
	                                EdgeStatement(state, edges_sql, entry)};
	std::vector<size_t> columns {1 + properties, 2};
	std::vector<bool> ordinal {true, false};
	if (properties) {
		texts.push_back("SELECT " + types + " FROM " + table + " LIMIT 1");
		columns.push_back(properties);
		ordinal.push_back(false);
	}
	return solve::FeedSql(texts, columns, ordinal);
}

// The concept's rows from the feed's: in key order, each value read back from
// its text and refused where its column's type is one the feature statement's
// reading refuses.
ConceptRows FedConceptRows(const solve::FedGrounding &fed, const inference::EncodingPlan &plan,
                           const std::string &concept_name) {
	ConceptRows rows;
	rows.values.resize(plan.properties.size());
	auto features = fed.queries.find(kFedFeatures);
	if (features == fed.queries.end() || !features->second.rows) {
		return rows;
	}
	const solve::FedQuery &read = features->second;
	auto typed = fed.queries.find(kFedTypes);
	if (read.columns != 1 + plan.properties.size() ||
	    (!plan.properties.empty() &&
	     (typed == fed.queries.end() || typed->second.columns != plan.properties.size() || typed->second.rows != 1))) {
		throw std::invalid_argument("drev: the rows given are not those of this concept's encoding");
	}
	auto valid = [](const std::vector<uint64_t> &bits, size_t row) {
		return ((bits[row / 64] >> (row % 64)) & 1) != 0;
	};
	std::vector<size_t> order(read.rows);
	for (size_t r = 0; r < read.rows; ++r) {
		order[r] = r;
	}
	std::sort(order.begin(), order.end(),
	          [&](size_t a, size_t b) { return read.coefficients[a] < read.coefficients[b]; });
	for (size_t r : order) {
		rows.keys.Append(valid(read.validity[0], r) ? std::optional<std::string_view>(read.views[0][r]) : std::nullopt);
	}
	for (size_t p = 0; p < plan.properties.size(); ++p) {
		const inference::PropertyPlan &property = plan.properties[p];
		std::string_view type = typed->second.views[p][0];
		bool integer = type == "TINYINT" || type == "SMALLINT" || type == "INTEGER" || type == "BIGINT" ||
		               type == "UTINYINT" || type == "USMALLINT" || type == "UINTEGER" || type == "UBIGINT";
		bool datetime = type == "DATE" || type == "TIMESTAMP" || type == "TIMESTAMP_S" || type == "TIMESTAMP_MS" ||
		                type == "TIMESTAMP_NS";
		PropertyValues &out = rows.values[p];
		for (size_t r : order) {
			bool known = valid(read.validity[1 + p], r);
			const std::string &text = read.texts[1 + p][r];
			switch (property.kind) {
			case inference::FeatureKind::Continuous:
				out.numbers.push_back(known ? std::optional<double>(std::strtod(text.c_str(), nullptr)) : std::nullopt);
				break;
			case inference::FeatureKind::Category:
				if (!known) {
					out.codes.push_back(inference::CategoryCode(property, std::nullopt));
				} else if (type == "BOOLEAN") {
					out.codes.push_back(inference::CategoryCode(property, text == "true" ? "True" : "False"));
				} else if (type == "VARCHAR" || integer) {
					out.codes.push_back(inference::CategoryCode(property, text));
				} else {
					RefuseColumnType("category", property, concept_name);
				}
				break;
			case inference::FeatureKind::Datetime:
				if (known && !datetime) {
					RefuseColumnType("datetime", property, concept_name);
				}
				out.days.push_back(known ? std::optional<int64_t>(std::stoll(text)) : std::nullopt);
				break;
			case inference::FeatureKind::Text:
				out.texts.push_back(known ? std::optional<std::string>(text) : std::nullopt);
				break;
			}
		}
	}
	return rows;
}

// The feed's edges as row positions, as ReadEdges gives them.
std::vector<int64_t> FedEdges(const solve::FedGrounding &fed, const KeyTexts &keys) {
	std::vector<int64_t> sources, targets;
	auto edges = fed.queries.find(kFedEdges);
	if (edges != fed.queries.end() && edges->second.rows) {
		const solve::FedQuery &read = edges->second;
		if (read.columns != 2) {
			throw std::invalid_argument("drev: the edges given are not pairs");
		}
		KeyIndex index(keys);
		for (size_t r = 0; r < read.rows; ++r) {
			if (((read.validity[0][r / 64] & read.validity[1][r / 64]) >> (r % 64) & 1) == 0) {
				continue;
			}
			size_t source = index.Find(read.views[0][r]);
			size_t target = index.Find(read.views[1][r]);
			if (source != KeyIndex::kMissing && target != KeyIndex::kMissing) {
				sources.push_back(static_cast<int64_t>(source));
				targets.push_back(static_cast<int64_t>(target));
			}
		}
	}
	sources.insert(sources.end(), targets.begin(), targets.end());
	return sources;
}

void Infer(ExtensionState &state, const InferBind &bind, InferScan &scan) {
	StepClock clock;
	bool regression = bind.task_type == "regression";
	if (!regression && bind.task_type != "binary_classification" && bind.task_type != "multiclass_classification") {
		Refuse("unknown task type '" + bind.task_type +
		       "' (expected binary_classification, multiclass_classification or regression)");
	}
	ConceptPlan planned = PlanConcept(state, bind.concept_name, bind.encoding_json);
	const SnapshotRef &catalog = planned.catalog;
	const ConceptEntry &entry = *planned.entry;
	const std::string &key = planned.key;
	const inference::EncodingPlan &plan = planned.plan;

	std::string model = inference::ReadModelFile(bind.model_path, bind.model_sha256, kFunction);
	std::map<std::string, std::string> metadata;
	try {
		metadata = inference::ReadModelMetadata(model);
	} catch (const inference::ModelFormatError &error) {
		Refuse(std::string("the model file '") + bind.model_path + "' " + error.what());
	}
	auto node_type = metadata.find(inference::kMetaNodeType);
	if (node_type != metadata.end() && node_type->second != bind.concept_name) {
		Refuse("the model was exported to predict " + node_type->second + ", not " + bind.concept_name);
	}

	clock.Lap("model file read and checked");

	// The runtime's work on the model (parsing, optimising, its thread pool)
	// needs nothing from the database: it goes on beside the concept's read.
	const inference::OnnxRuntime &runtime = inference::LoadRuntime(bind.caller.runtime_path);
	auto opening = std::async(std::launch::async,
	                          [&runtime, &model] { return std::make_unique<inference::OnnxSession>(runtime, model); });
	// So do the edges, on the connection for reads beside a statement, until
	// they need the keys. `rows` outlives that read, which looks at its keys;
	// a failure before they are read breaks the promise, which ends it.
	SqlSession sql(state.Sql(), bind.caller.connection);
	ConceptRows rows;
	std::future<std::vector<int64_t>> edges_reading;
	std::promise<const KeyTexts *> keys_read;
	if (bind.fed) {
		rows = FedConceptRows(*bind.fed, plan, bind.concept_name);
		edges_reading = std::async(std::launch::deferred, [&] { return FedEdges(*bind.fed, rows.keys); });
	} else {
		edges_reading = std::async(std::launch::async, [&, keys = keys_read.get_future().share()] {
			return ReadEdges(state, sql, bind.edges_sql, entry, keys);
		});
		rows = ReadConceptRows(sql, FeatureStatement(entry, key, plan, *catalog), plan, bind.concept_name);
		keys_read.set_value(&rows.keys);
	}
	clock.Lap("concept's rows read");
	std::unique_ptr<inference::OnnxSession> session = opening.get();
	clock.Lap("session ready");

	const inference::TensorSpec *x = session->FindInput("x");
	const inference::TensorSpec *edge_input = session->FindInput("edge_index");
	if (!x || x->type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || x->shape.size() != 2) {
		Refuse("the model has no float input \"x\" of two axes");
	}
	if (edge_input && (edge_input->type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 || edge_input->shape.size() != 2)) {
		Refuse("the model's input \"edge_index\" is not an int64 tensor of two axes");
	}
	if (!session->FindOutput("logits")) {
		Refuse("the model has no output \"logits\"");
	}
	int64_t width = static_cast<int64_t>(plan.Width());
	auto recorded_width = MetadataNumber(metadata, inference::kMetaFeatureCount);
	if ((x->shape[1] >= 0 && x->shape[1] != width) || (recorded_width && *recorded_width != width)) {
		Refuse("the encoding gives " + bind.concept_name + " " + std::to_string(width) +
		       " feature columns; the model was exported for " +
		       std::to_string(x->shape[1] >= 0 ? x->shape[1] : *recorded_width));
	}
	size_t n = rows.keys.Size();
	auto recorded_nodes = MetadataNumber(metadata, inference::kMetaNodeCount);
	if (recorded_nodes && *recorded_nodes != static_cast<int64_t>(n)) {
		Refuse(bind.concept_name + " has " + std::to_string(n) + " nodes now; the model was exported over " +
		       std::to_string(*recorded_nodes) + ", and its frozen edges number nodes as they stood then: export "
		       "the network again");
	}
	if (n == 0) {
		return;
	}
	inference::FeatureMatrix features(plan, n);
	for (size_t p = 0; p < plan.properties.size(); ++p) {
		const auto &property = plan.properties[p];
		switch (property.kind) {
		case inference::FeatureKind::Continuous:
			features.FillContinuous(property, rows.values[p].numbers);
			break;
		case inference::FeatureKind::Category:
			features.FillCategory(property, rows.values[p].codes);
			break;
		case inference::FeatureKind::Datetime:
			features.FillDatetime(property, rows.values[p].days);
			break;
		case inference::FeatureKind::Text:
			features.FillText(property, rows.values[p].texts);
			break;
		}
	}
	rows.values.clear();
	clock.Lap("features encoded");

	std::vector<inference::TensorInput> inputs;
	inputs.push_back({"x", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {static_cast<int64_t>(n), width},
	                  features.Values().data(), features.Values().size() * sizeof(float)});
	// A model without an edge input has no use for the edges, nor for their failure.
	edges_reading.wait();
	std::vector<int64_t> edges;
	if (edge_input) {
		edges = edges_reading.get();
		clock.Lap("edges read");
		inference::OrderEdgesByTarget(edges, n, std::max(1u, std::thread::hardware_concurrency()));
		inputs.push_back({"edge_index", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
		                  {2, static_cast<int64_t>(edges.size() / 2)}, edges.data(), edges.size() * sizeof(int64_t)});
	}
	clock.Lap("edges ordered by target");
	inference::FloatTensor logits = session->Run(inputs, "logits");
	clock.Lap("model run");
	if (logits.shape.size() != 2 || logits.shape[0] != static_cast<int64_t>(n) || logits.shape[1] < 1) {
		Refuse("the model's \"logits\" do not hold one row per node");
	}
	size_t classes = static_cast<size_t>(logits.shape[1]);
	if (regression && classes != 1) {
		Refuse("a regression model must give one output per node, not " + std::to_string(classes));
	}
	scan.keys = std::move(rows.keys);
	scan.logits = std::move(logits.values);
	scan.classes = classes;
	scan.regression = regression;
}

bool IsNullValue(const Value &value) {
	return !value || duckdb_is_null_value(value.get());
}

void Bind(duckdb_bind_info info) noexcept {
	try {
		auto data = std::make_unique<InferBind>();
		BindModelCall(info, kFunction,
		              {"model path", "concept", "edges statement", "encoding configuration", "task type"},
		              {&data->model_path, &data->concept_name, &data->edges_sql, &data->encoding_json, &data->task_type},
		              data->caller);
		Value hash(duckdb_bind_get_named_parameter(info, "model_sha256"));
		if (!IsNullValue(hash)) {
			data->model_sha256 = TakeVarchar(hash.get());
		}
		Value fed(duckdb_bind_get_named_parameter(info, "rows"));
		if (!IsNullValue(fed)) {
			duckdb_blob blob = duckdb_get_blob(fed.get());
			std::string bytes(static_cast<const char *>(blob.data), blob.size);
			duckdb_free(blob.data);
			data->fed = std::make_shared<solve::FedGrounding>(solve::DecodeFedRows(bytes));
		}
		LogicalType text = MakeType(DUCKDB_TYPE_VARCHAR);
		LogicalType real = MakeType(DUCKDB_TYPE_DOUBLE);
		LogicalType integer = MakeType(DUCKDB_TYPE_BIGINT);
		duckdb_bind_add_result_column(info, "id", text.get());
		duckdb_bind_add_result_column(info, "probs", real.get());
		duckdb_bind_add_result_column(info, "predicted_labels", integer.get());
		duckdb_bind_add_result_column(info, "predicted_value", real.get());
		duckdb_bind_set_bind_data(info, data.release(), [](void *ptr) { delete static_cast<InferBind *>(ptr); });
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, MessageOf(error).c_str());
	}
}

void Init(duckdb_init_info info) noexcept {
	try {
		auto *state = static_cast<StatePtr *>(duckdb_init_get_extra_info(info));
		auto *bind = static_cast<InferBind *>(duckdb_init_get_bind_data(info));
		auto scan = std::make_unique<InferScan>();
		Infer(**state, *bind, *scan);
		duckdb_init_set_init_data(info, scan.release(), [](void *ptr) { delete static_cast<InferScan *>(ptr); });
		duckdb_init_set_max_threads(info, 1);
	} catch (const std::exception &error) {
		duckdb_init_set_error(info, MessageOf(error).c_str());
	}
}

void Scan(duckdb_function_info info, duckdb_data_chunk output) noexcept {
	try {
		auto &scan = *static_cast<InferScan *>(duckdb_function_get_init_data(info));
		size_t count = std::min<size_t>(duckdb_vector_size(), scan.keys.Size() - scan.at);
		duckdb_vector ids = duckdb_data_chunk_get_vector(output, 0);
		auto *probs = static_cast<double *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, 1)));
		auto *labels = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, 2)));
		auto *values = static_cast<double *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, 3)));
		for (size_t i = 0; i < count; ++i) {
			size_t node = scan.at + i;
			std::string_view key = scan.keys.At(node);
			duckdb_vector_assign_string_element_len(ids, i, key.data(), key.size());
			const float *row = scan.logits.data() + node * scan.classes;
			if (scan.regression) {
				// max(0.0, x): a negative or NaN output gives 0.0, as the in-process backends do.
				double value = row[0] > 0.0f ? static_cast<double>(row[0]) : 0.0;
				probs[i] = 1.0;
				labels[i] = static_cast<int64_t>(value);
				values[i] = value;
				continue;
			}
			size_t best = 0;
			for (size_t c = 1; c < scan.classes; ++c) {
				if (row[c] > row[best]) {
					best = c;
				}
			}
			double top = static_cast<double>(row[best]);
			double total = 0.0;
			for (size_t c = 0; c < scan.classes; ++c) {
				total += std::exp(static_cast<double>(row[c]) - top);
			}
			probs[i] = std::exp(static_cast<double>(row[scan.classes > 1 ? 1 : 0]) - top) / total;
			labels[i] = static_cast<int64_t>(best);
			values[i] = 0.0;
		}
		scan.at += count;
		duckdb_data_chunk_set_size(output, count);
	} catch (const std::exception &error) {
		duckdb_function_set_error(info, MessageOf(error).c_str());
	}
}

} // namespace

void RegisterGnnInfer(duckdb_connection connection, const StatePtr &state) {
	static const std::string feed_sql = "drev_gnn_infer_sql";
	RegisterScalar(
	    connection, state,
	    {feed_sql, 3, DUCKDB_TYPE_VARCHAR, [](CallContext &call, const std::vector<Arg> &args) -> ScalarOutput {
		     for (const Arg &arg : args) {
			     if (!arg) {
				     throw FunctionError(feed_sql + ": no argument may be NULL");
			     }
		     }
		     return InferFeedSql(call.state, std::string(*args[0]), std::string(*args[1]), std::string(*args[2]));
	     }});
	TableFunction function(duckdb_create_table_function());
	duckdb_table_function_set_name(function.get(), kFunction);
	LogicalType text = MakeType(DUCKDB_TYPE_VARCHAR);
	for (int i = 0; i < 5; ++i) {
		duckdb_table_function_add_parameter(function.get(), text.get());
	}
	duckdb_table_function_add_named_parameter(function.get(), "model_sha256", text.get());
	LogicalType blob = MakeType(DUCKDB_TYPE_BLOB);
	duckdb_table_function_add_named_parameter(function.get(), "rows", blob.get());
	duckdb_table_function_set_extra_info(function.get(), new StatePtr(state),
	                                     [](void *ptr) { delete static_cast<StatePtr *>(ptr); });
	duckdb_table_function_set_bind(function.get(), Bind);
	duckdb_table_function_set_init(function.get(), Init);
	duckdb_table_function_set_function(function.get(), Scan);
	if (duckdb_register_table_function(connection, function.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not register function ") + kFunction);
	}
}

} // namespace drev
