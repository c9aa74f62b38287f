// The pass pipeline, in order.
#include "compiler/passes/pass.hpp"

namespace drev {

const std::vector<Pass> &PassPipeline() {
	static const std::vector<Pass> kPipeline {
	    // proves filters unsatisfiable (and drops conditions that always hold)
	    {"contradiction", RunContradiction},
	    // joins an EXISTS whose rows are each picked by a key into the query, and
	    // merges scans of one table picked by the same key
	    {"exists_unnesting", RunExistsUnnesting},
	    // makes split aggregates that now read the same rows one grouped block again
	    {"split_aggregate_merging", RunSplitAggregateMerging},
	    // drops the conditions an aggregate's FILTER repeats from its block's WHERE and joins
	    {"implied_aggregate_filters", RunImpliedAggregateFilters},
	    // aggregates a many-to-one join's child side before joining the parent
	    {"eager_aggregation", RunEagerAggregation},
	    // removes many-to-one joins to a parent whose columns nothing reads
	    {"asserted_key_elimination", RunAssertedKeyElimination},
	    // moves ORs across tables from joins' ON to WHERE and places the joins again
	    {"disjunctions_to_where", RunDisjunctionsToWhere},
	};
	return kPipeline;
}

namespace {

// The statements of the scalar subqueries a relation tree holds, outermost
// first (a subquery's own subqueries are met when its statement runs).
void SubqueryStatements(plan::Rel &rel, std::vector<plan::Statement *> &out) {
	plan::RewriteScalars(rel, [&](plan::ScalarPtr &scalar) {
		if (scalar->kind == plan::ScalarKind::Subquery && scalar->statement && scalar->statement->root) {
			out.push_back(scalar->statement.get());
		}
	});
}

} // namespace

std::vector<std::string_view> RunPasses(plan::Statement &statement, PassContext &context) {
	std::vector<std::string_view> changed;
	for (auto &pass : PassPipeline()) {
		if (context.options.disabled_passes.count(std::string(pass.name))) {
			continue;
		}
		if (pass.run(statement, context)) {
			changed.push_back(pass.name);
		}
	}
	// A scalar subquery (the total a threshold compares with, the largest of the
	// per-group sums) is a statement of its own: the same passes improve it. Its
	// contradiction empties the subquery, not the question, so it is not
	// reported; a key it rests on is.
	if (!statement.root) {
		return changed;
	}
	std::vector<plan::Statement *> subqueries;
	SubqueryStatements(*statement.root, subqueries);
	for (plan::Statement *subquery : subqueries) {
		PassContext inner {context.catalog, context.options};
		for (std::string_view name : RunPasses(*subquery, inner)) {
			changed.push_back(name);
		}
		context.rests_on_asserted_keys = context.rests_on_asserted_keys || inner.rests_on_asserted_keys;
	}
	return changed;
}

} // namespace drev
