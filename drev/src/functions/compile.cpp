// drev_compile_ast: AST text in, SQL text out, compiled against the catalog as it
// stands, with the caller's settings, through the database's plan cache;
// records the caller's compile probes.
#include "engine/scalar.hpp"
#include "functions/functions.hpp"

namespace drev {

void RegisterCompile(duckdb_connection connection, const StatePtr &state) {
	static const std::string fn = "drev_compile_ast";
	RegisterScalar(connection, state,
	               {fn, 1, DUCKDB_TYPE_VARCHAR, [](CallContext &call, const std::vector<Arg> &a) -> ScalarOutput {
		                auto text = RequireText(fn, a[0], "AST text");
		                try {
			                return call.state.Compile(call.connection_id, text, call.options).sql;
		                } catch (const CompileError &error) {
			                throw FunctionError(error.what());
		                }
	                }});
}

} // namespace drev
