// See stratum_rebuild.hpp.
#include "datalog/stratum_rebuild.hpp"

#include "compiler/printer.hpp"
#include "datalog/sql_rounds.hpp"

namespace drev {

void RebuildStratum(const DatalogStratum &stratum,
                    const std::function<void(const std::string &rule, const std::string &sql)> &exec) {
	for (auto &[rule, command] : RebuildCommands(stratum)) {
		exec(rule, PrintCommand(command));
	}
}

} // namespace drev
