// The compiler's pipeline: bind, lower, passes, print.
#include "compiler/compiler.hpp"

#include "compiler/bound.hpp"
#include "compiler/lower.hpp"
#include "compiler/passes/pass.hpp"
#include "compiler/printer.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace drev {

namespace {

// The library projects an aggregate that only orders the rows under this
// prefix, so that its grouping is seen; the ORDER BY (or QUALIFY, LIMIT) keeps
// its own copy of the expression, so the column itself is read by no one.
constexpr std::string_view kOrderingOnlyPrefix = "__order_aggregate_";

// Whether a clause of the block reads the output column `name` by its name
// alone (an alias-less column).
bool ReadsOutputColumn(const plan::Rel *clause, const std::string &name) {
	if (!clause) {
		return false;
	}
	bool found = false;
	auto visit = [&](const plan::Scalar &scalar) {
		found = found || (scalar.kind == plan::ScalarKind::Column && scalar.alias.empty() && scalar.name == name);
	};
	for (auto &key : clause->keys) {
		plan::VisitScalars(*key.expr, visit);
	}
	if (clause->condition) {
		plan::VisitScalars(*clause->condition, visit);
	}
	return found;
}

// Leaves the ordering-only columns out of the question's SELECT list, so its
// rows carry none of them. Under DISTINCT they stay: an ORDER BY there must
// name a selected value.
void DropOrderingOnlyColumns(plan::Statement &statement) {
	if (!statement.root) {
		return;
	}
	plan::Rel *from = nullptr;
	auto block = plan::ReadBlock(*statement.root, from);
	if (!block.project || block.project->distinct) {
		return;
	}
	auto &items = block.project->items;
	auto unread = [&](const plan::ProjectItem &item) {
		return item.name.starts_with(kOrderingOnlyPrefix) && !ReadsOutputColumn(block.sort, item.name) &&
		       !ReadsOutputColumn(block.qualify, item.name);
	};
	if (std::all_of(items.begin(), items.end(), unread)) {
		return; // a SELECT list needs one column
	}
	std::erase_if(items, unread);
}

} // namespace

CompiledPlan CompilePlan(const Node &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	return CompilePlan(bound::BindRoot(root), catalog, options);
}

CompiledPlan CompilePlan(const bound::Statement &statement, const CatalogSnapshot &catalog,
                         const CompileOptions &options) {
	CompiledPlan out;
	out.plan = LowerStatement(statement, catalog, options);
	PassContext context {catalog, options};
	RunPasses(out.plan, context);
	DropOrderingOnlyColumns(out.plan);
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
