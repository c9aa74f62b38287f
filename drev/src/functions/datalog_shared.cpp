// What both evaluators of recursive rules share. See datalog_shared.hpp.
#include "functions/datalog_shared.hpp"

#include "common/sql_text.hpp"
#include "compiler/printer.hpp"

namespace drev {

std::string Join(const std::vector<std::string> &items, const std::string &separator, bool quote) {
	std::string out;
	for (size_t i = 0; i < items.size(); ++i) {
		out += (i ? separator : std::string()) + (quote ? QuoteIdentifier(items[i]) : items[i]);
	}
	return out;
}

std::string CreateHeldTable(const DatalogWrite &write) {
	return PrintCommand(CreateHeldTableCommand(write));
}

std::string HoldValues(const DatalogWrite &write, const std::string &keys) {
	// The keys arrive as the in-memory road's own SELECT, read as a table.
	auto scan = std::make_unique<plan::Rel>();
	scan->kind = plan::RelKind::Scan;
	scan->source = plan::ScanSource::Sql;
	scan->sql = keys;
	scan->alias = "q";
	std::vector<plan::ProjectItem> items;
	items.push_back({plan::MakeColumn("q", "k"), "k"});
	auto statement = plan::MakeStatement(plan::MakeProject(std::move(scan), std::move(items)));
	return PrintCommand(HoldValuesCommand(write, std::move(statement)));
}

std::string TrackColumns(const DatalogWrite &write) {
	return Join(TrackColumnNames(write), ", ", true);
}

void RebuildStratum(const DatalogStratum &stratum,
                    const std::function<void(const std::string &rule, const std::string &sql)> &exec) {
	for (auto &[rule, command] : RebuildCommands(stratum)) {
		exec(rule, PrintCommand(command));
	}
}

} // namespace drev
