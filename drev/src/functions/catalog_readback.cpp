// drev_catalog_id and drev_catalog_json: which catalog a connection reaches, and
// what it holds, so the library can tell databases apart and read back a sync.
#include <atomic>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "engine/scalar.hpp"
#include "functions/functions.hpp"

namespace drev {

namespace {

std::string JsonArray(const std::vector<std::string> &items) {
	std::string out = "[";
	for (size_t i = 0; i < items.size(); ++i) {
		if (i) {
			out += ',';
		}
		out += items[i];
	}
	return out + "]";
}

std::string JsonTextArray(const std::vector<std::string> &texts) {
	std::vector<std::string> items;
	items.reserve(texts.size());
	for (auto &text : texts) {
		items.push_back(JsonString(text));
	}
	return JsonArray(items);
}

std::string CatalogJson(const Catalog &catalog) {
	auto held = catalog.Snapshot();
	const CatalogSnapshot &snapshot = *held;
	std::vector<std::string> concepts;
	for (auto &[name, entry] : snapshot.concepts) {
		JsonObjectWriter item;
		item.Field("name", entry.name);
		item.Field("table", entry.table);
		item.RawField("keys", JsonTextArray(entry.key_columns));
		item.RawField("parents", JsonTextArray(entry.parents));
		item.RawField("synthetic", entry.synthetic ? "true" : "false");
		concepts.push_back(item.Finish());
	}
	std::vector<std::string> properties;
	for (auto &[key, entry] : snapshot.properties) {
		JsonObjectWriter item;
		item.Field("concept", entry.concept_name);
		item.Field("name", entry.name);
		item.Field("column", entry.column);
		properties.push_back(item.Finish());
	}
	std::vector<std::string> relationships;
	for (auto &[key, entry] : snapshot.relationships) {
		JsonObjectWriter item;
		item.Field("source", entry.source);
		item.Field("name", entry.name);
		item.Field("target", entry.target);
		item.Field("mapping", entry.mapping_text);
		relationships.push_back(item.Finish());
	}
	JsonObjectWriter views;
	for (auto &[name, sql] : snapshot.views) {
		views.Field(name, sql);
	}
	auto counts = catalog.Count();
	JsonObjectWriter count;
	count.RawField("relationship_properties", std::to_string(counts.relationship_properties));
	count.RawField("datalog_rules", std::to_string(counts.datalog_rules));
	count.RawField("foreign_keys", std::to_string(counts.foreign_keys));

	JsonObjectWriter out;
	out.RawField("concepts", JsonArray(concepts));
	out.RawField("properties", JsonArray(properties));
	out.RawField("relationships", JsonArray(relationships));
	out.RawField("views", views.Finish());
	out.RawField("constraints", catalog.ConstraintsJson());
	out.RawField("counts", count.Finish());
	return out.Finish();
}

} // namespace

void RegisterCatalogReadback(duckdb_connection connection, const StatePtr &state) {
	// One number per loaded database, never reused in the process: the library
	// keys its per-database locks and sync epochs on it, where names and files
	// cannot tell two in-memory databases apart.
	static std::atomic<int64_t> next_catalog_id {1};
	const int64_t catalog_id = next_catalog_id.fetch_add(1);
	RegisterScalar(connection, state,
	               {"drev_catalog_id", 0, DUCKDB_TYPE_BIGINT,
	                [catalog_id](CallContext &, const std::vector<Arg> &) -> ScalarOutput { return catalog_id; }});
	RegisterScalar(connection, state,
	               {"drev_catalog_json", 0, DUCKDB_TYPE_VARCHAR,
	                [](CallContext &call, const std::vector<Arg> &) -> ScalarOutput {
		                return CatalogJson(call.state.catalog);
	                }});
}

} // namespace drev
