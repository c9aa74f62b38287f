// The compiler's pipeline: bind, lower, passes, print.
#include "compiler/compiler.hpp"

#include "compiler/bound.hpp"
#include "compiler/lower.hpp"
#include "compiler/passes/pass.hpp"
#include "compiler/printer.hpp"

namespace drev {

CompileResult Compile(const Node &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	bound::Statement statement = bound::BindRoot(root);
	plan::Statement plan = LowerStatement(statement, catalog, options);
	PassContext context {catalog, options};
	RunPasses(plan, context);
	CompileResult result;
	result.sql = PrintSql(plan);
	result.contradiction = context.contradiction;
	result.rests_on_asserted_keys = context.rests_on_asserted_keys;
	return result;
}

CompileResult CompileText(const std::string &text, const CatalogSnapshot &catalog, const CompileOptions &options) {
	Node root;
	try {
		root = ParseAst(text);
	} catch (const AstParseError &error) {
		throw CompileError(std::string("drev: ") + error.what());
	}
	return Compile(root, catalog, options);
}

} // namespace drev
