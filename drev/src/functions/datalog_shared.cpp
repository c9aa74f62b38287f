// What both evaluators of recursive rules share. See datalog_shared.hpp.
#include "functions/datalog_shared.hpp"

#include "compiler/printer.hpp"

namespace drev {

std::string Join(const std::vector<std::string> &items, const std::string &separator) {
	std::string out;
	for (size_t i = 0; i < items.size(); ++i) {
		out += (i ? separator : std::string()) + items[i];
	}
	return out;
}

void RebuildStratum(const DatalogStratum &stratum,
                    const std::function<void(const std::string &rule, const std::string &sql)> &exec) {
	for (auto &[rule, command] : RebuildCommands(stratum)) {
		exec(rule, PrintCommand(command));
	}
}

} // namespace drev
