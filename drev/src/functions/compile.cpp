// drev_compile_ast: AST text in, SQL text out, compiled against the catalog as it
// stands, with the caller's settings; records the caller's compile probes.
#include "engine/scalar.hpp"
#include "functions/functions.hpp"

namespace drev {

void RegisterCompile(duckdb_connection connection, const StatePtr &state) {
	static const std::string fn = "drev_compile_ast";
	RegisterScalar(connection, state,
	               {fn, 1, DUCKDB_TYPE_VARCHAR, [](CallContext &call, const std::vector<Arg> &a) -> ScalarOutput {
		                auto text = RequireText(fn, a[0], "AST text");
		                CompileResult result;
		                try {
			                result = CompileText(text, call.state.catalog.Snapshot(), call.options);
		                } catch (const CompileError &error) {
			                throw FunctionError(error.what());
		                }
		                call.state.RecordCompile(call.connection_id, result);
		                return result.sql;
	                }});
}

} // namespace drev
