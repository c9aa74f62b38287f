// Grounding a problem from rows the caller read in its own transaction
// (solve/fed_grounding.hpp): drev_solve_grounding_sql(problem_ast) answers the
// feed statement, drev_feed_rows gathers its rows into a BLOB, and the solve
// grounds from that BLOB (drev_solve_prescriptive(..., grounding => blob)).
#pragma once

#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "compiler/compiler.hpp"
#include "solve/fed_grounding.hpp"
#include "solve/problem_grounding.hpp"

namespace drev {

// A grounding query compiled, or a ProblemError naming the part that does not
// compile.
CompiledPlan CompileGroundQuery(const Node &query, const SnapshotRef &catalog, const CompileOptions &options);

// The problem grounded from `fed`, planned afresh as drev_solve_grounding_sql
// planned it: every query answered from its rows, none run. Throws
// ProblemError when the problem does not ground, std::invalid_argument when
// the rows are not those of the problem's queries.
solve::GroundProblem GroundFromFed(const solve::ProblemSpec &problem, const SnapshotRef &catalog,
                                   const CompileOptions &options, const solve::FedGrounding &fed);

} // namespace drev
