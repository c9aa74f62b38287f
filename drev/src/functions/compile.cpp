// drev_compile_ast: AST text in, SQL text out, compiled against the catalog as it
// stands, with the caller's settings, through the database's plan cache;
// records the caller's compile probes.
//
// drev_compile_ast_probed: the same compile, its probes answered with the text
// so a caller needs one round trip instead of four: two characters, each '1'
// or '0' (the filters were proved contradictory; the compile rested on an
// asserted key), then the SQL. drev_compile_ast_probed_epoch_keyed answers the
// same with kept graphs keyed by the table epochs the caller holds alone
// (CompileOptions::epoch_keys); drev_compile_ast_probed_kept_answer the same
// with a call's kept answer read in place of its graph (CompileOptions::kept_answers);
// drev_compile_ast_probed_text the same for a text handed to its user, a walk's
// graph keyed by the rows its search reads where no epoch is held
// (CompileOptions::read_rows_keys).
#include "engine/scalar.hpp"
#include "functions/functions.hpp"

namespace drev {

namespace {

CompileResult CompileArgument(const std::string &fn, CallContext &call, const Arg &arg) {
	auto text = RequireText(fn, arg, "AST text");
	try {
		return call.state.Compile(call.connection_id, text, call.options);
	} catch (const CompileError &error) {
		throw FunctionError(error.what());
	}
}

} // namespace

void RegisterCompile(duckdb_connection connection, const StatePtr &state) {
	static const std::string fn = "drev_compile_ast";
	RegisterScalar(connection, state,
	               {fn, 1, DUCKDB_TYPE_VARCHAR, [](CallContext &call, const std::vector<Arg> &a) -> ScalarOutput {
		                return CompileArgument(fn, call, a[0]).sql;
	                }});
	static const std::string probed = "drev_compile_ast_probed";
	static const std::string epoch_keyed = "drev_compile_ast_probed_epoch_keyed";
	static const std::string kept_answer = "drev_compile_ast_probed_kept_answer";
	static const std::string text = "drev_compile_ast_probed_text";
	for (const std::string *name : {&probed, &epoch_keyed, &kept_answer, &text}) {
		RegisterScalar(connection, state,
		               {*name, 1, DUCKDB_TYPE_VARCHAR, [name](CallContext &call, const std::vector<Arg> &a) -> ScalarOutput {
			                call.options.epoch_keys = name == &epoch_keyed || name == &kept_answer;
			                call.options.kept_answers = name == &kept_answer;
			                call.options.read_rows_keys = name == &text;
			                auto result = CompileArgument(*name, call, a[0]);
		                std::string answer;
		                answer.reserve(result.sql.size() + 2);
		                answer += result.contradiction ? '1' : '0';
		                answer += result.rests_on_asserted_keys ? '1' : '0';
		                answer += result.sql;
		                return answer;
	                }});
	}
}

} // namespace drev
