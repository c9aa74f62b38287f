// Passes over the relational plan. Each has a name and a `run` that rewrites
// the plan in place and reports whether it changed anything; the pipeline's
// order is written once, in pipeline.cpp, and any pass can be switched off by
// name (CompileOptions::disabled_passes) to bisect a fault.
#pragma once

#include <string_view>
#include <vector>

#include "catalog/catalog.hpp"
#include "compiler/compiler.hpp"
#include "compiler/plan.hpp"

namespace drev {

struct PassContext {
	const CatalogSnapshot &catalog;
	const CompileOptions &options;
	// Findings reported in the compile result.
	bool contradiction = false;
	bool rests_on_asserted_keys = false;
};

struct Pass {
	std::string_view name;
	bool (*run)(plan::Statement &statement, PassContext &context);
};

// The passes in the order they run.
const std::vector<Pass> &PassPipeline();

// Runs every pass that is switched on; returns the names of those that changed the plan.
std::vector<std::string_view> RunPasses(plan::Statement &statement, PassContext &context);

// The passes themselves, one file each.
bool RunContradiction(plan::Statement &statement, PassContext &context);
bool RunAssertedKeyElimination(plan::Statement &statement, PassContext &context);
bool RunExistsUnnesting(plan::Statement &statement, PassContext &context);
bool RunEagerAggregation(plan::Statement &statement, PassContext &context);
bool RunSplitAggregateMerging(plan::Statement &statement, PassContext &context);
bool RunImpliedAggregateFilters(plan::Statement &statement, PassContext &context);
bool RunDisjunctionsToWhere(plan::Statement &statement, PassContext &context);

} // namespace drev
