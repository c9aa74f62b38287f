// drev_add_edge: the library reports edges as it writes them;
// drev_edge_cache_overflow: or that they would not fit.
#include "engine/scalar.hpp"
#include "functions/functions.hpp"

namespace drev {

void RegisterEdgeCache(duckdb_connection connection, const StatePtr &state) {
	static const std::string fn = "drev_add_edge";
	RegisterScalar(connection, state,
	               {fn, 5, DUCKDB_TYPE_BOOLEAN, [](CallContext &call, const std::vector<Arg> &a) -> ScalarOutput {
		                auto table = RequireText(fn, a[0], "table name");
		                auto source_column = RequireText(fn, a[1], "source column");
		                auto target_column = RequireText(fn, a[2], "target column");
		                // An edge with a missing end is no edge: it is skipped, not refused.
		                if (!a[3] || !a[4]) {
			                return false;
		                }
		                call.state.edges.Add(table, source_column, target_column, std::string(*a[3]),
		                                     std::string(*a[4]));
		                return true;
	                }});
	// A load with more edges than the cache can hold reports this instead of its edges.
	RegisterScalar(connection, state,
	               {"drev_edge_cache_overflow", 0, DUCKDB_TYPE_BOOLEAN,
	                [](CallContext &call, const std::vector<Arg> &) -> ScalarOutput {
		                call.state.edges.MarkIncomplete();
		                return true;
	                }});
}

} // namespace drev
