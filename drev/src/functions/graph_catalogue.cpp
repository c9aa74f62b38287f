// drev_graph_algorithms_json: the graph-algorithm catalogue as the engine
// holds it (graph/algorithms.hpp), for the library to check its own list
// of algorithms, result columns and parameter defaults against.
#include "common/json.hpp"
#include "engine/scalar.hpp"
#include "functions/functions.hpp"
#include "graph/algorithms.hpp"

namespace drev {

namespace {

const char *ValueKindName(graph::ValueKind kind) {
	switch (kind) {
	case graph::ValueKind::None:
		return "none";
	case graph::ValueKind::Integer:
		return "integer";
	case graph::ValueKind::Float:
		return "float";
	case graph::ValueKind::Boolean:
		return "boolean";
	}
	return "none"; // not reached: every kind is named above
}

// [{"name": ..., "node_columns": n, "value": kind, "parameters": [...],
//   "defaults": {"name": "text", ...}}, ...] in the catalogue's order.
std::string CatalogueJson() {
	std::string out = "[";
	for (auto &row : graph::Algorithms()) {
		JsonObjectWriter item;
		item.Field("name", row.name);
		item.RawField("node_columns", std::to_string(row.node_columns));
		item.Field("value", ValueKindName(row.value));
		std::string parameters = "[";
		std::string_view rest = row.parameters;
		while (!rest.empty()) {
			size_t space = rest.find(' ');
			parameters += (parameters.size() > 1 ? "," : "") + JsonString(rest.substr(0, space));
			rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
		}
		item.RawField("parameters", parameters + "]");
		JsonObjectWriter defaults;
		for (auto &[name, value] : graph::ParameterDefaults(row)) {
			defaults.Field(name, value);
		}
		item.RawField("defaults", defaults.Finish());
		out += (out.size() > 1 ? "," : "") + item.Finish();
	}
	return out + "]";
}

} // namespace

void RegisterGraphCatalogue(duckdb_connection connection, const StatePtr &state) {
	RegisterScalar(connection, state,
	               {"drev_graph_algorithms_json", 0, DUCKDB_TYPE_VARCHAR,
	                [](CallContext &, const std::vector<Arg> &) -> ScalarOutput { return CatalogueJson(); }});
}

} // namespace drev
