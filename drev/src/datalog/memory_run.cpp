// The in-memory road for recursive strata (see drev/README.md, "Datalog"): the
// rules' shapes are read off their bodies, every relation the recursion does
// not write is read once by SQL the compiler makes, the fixpoint is found by
// datalog/memory.cpp, and what it derived goes back scanned straight from
// memory: a difference through each head table's key, or, for a large write,
// the table rebuilt in bulk and swapped in (datalog/table_rebuild.cpp).
// Each shape of rules is a class over the shared read and write of
// memory_run_shared.hpp: relations of pairs (memory_run_pairs.cpp, with the
// sparse closure of memory_run_closure.cpp), a value folded per node
// (memory_run_fold.cpp) and one folded per pair (memory_run_pair_fold.cpp).
#include "datalog/memory_run.hpp"

#include <algorithm>

#include "datalog/memory_run_shared.hpp"

namespace drev {

std::optional<int64_t> RunStratumInMemory(SqlSession &sql, const CatalogSnapshot &catalog,
                                          const DatalogStratum &stratum, const CompileOptions &options,
                                          const std::string &write, std::string &why, const KeptGraphs &kept) {
	try {
		bool folds = std::any_of(stratum.writes.begin(), stratum.writes.end(),
		                         [](const DatalogWrite &head) { return !head.semiring_add.empty(); });
		if (!folds) {
			return memory_run::EvaluatePairs(sql, catalog, stratum, options, write);
		}
		if (stratum.writes.front().pair_value) {
			return memory_run::EvaluatePairFold(sql, catalog, stratum, options, write, kept);
		}
		return memory_run::EvaluateFold(sql, catalog, stratum, options, write, kept);
	} catch (const memory_run::NotTaken &not_taken) {
		why = not_taken.reason;
		return std::nullopt;
	}
}

} // namespace drev
