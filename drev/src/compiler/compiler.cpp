// The compiler's pipeline: bind, lower, passes, print.
#include "compiler/compiler.hpp"

#include "compiler/bound.hpp"
#include "compiler/lower.hpp"
#include "compiler/passes/pass.hpp"
#include "compiler/printer.hpp"

namespace drev {

CompiledPlan CompilePlan(const Node &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	return CompilePlan(bound::BindRoot(root), catalog, options);
}

CompiledPlan CompilePlan(const bound::Statement &statement, const CatalogSnapshot &catalog,
                         const CompileOptions &options) {
	CompiledPlan out;
	out.plan = LowerStatement(statement, catalog, options);
	PassContext context {catalog, options};
	RunPasses(out.plan, context);
	out.contradiction = context.contradiction;
	out.rests_on_asserted_keys = context.rests_on_asserted_keys;
	return out;
}

CompileResult Compile(const Node &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	return Compile(bound::BindRoot(root), catalog, options);
}

CompileResult Compile(const bound::Statement &statement, const CatalogSnapshot &catalog,
                      const CompileOptions &options) {
	CompiledPlan compiled = CompilePlan(statement, catalog, options);
	CompileResult result;
	result.sql = PrintSql(compiled.plan);
	result.contradiction = compiled.contradiction;
	result.rests_on_asserted_keys = compiled.rests_on_asserted_keys;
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
