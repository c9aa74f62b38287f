// What both evaluators of recursive rules share. See datalog_shared.hpp.
#include "functions/datalog_shared.hpp"

#include <set>

#include "common/sql_text.hpp"

namespace drev {

std::string Join(const std::vector<std::string> &items, const std::string &separator, bool quote) {
	std::string out;
	for (size_t i = 0; i < items.size(); ++i) {
		out += (i ? separator : std::string()) + (quote ? QuoteIdentifier(items[i]) : items[i]);
	}
	return out;
}

std::string TrackTable(const DatalogWrite &write) {
	if (write.update) {
		return "__drev_derived__" + write.table + "__set_" + write.columns[1];
	}
	return "__drev_derived__" + write.table + "__" + Join(write.columns, "_", false);
}

std::string HeldTable(const DatalogWrite &write) {
	return "__drev_held__" + write.table + "__" + write.columns[1];
}

std::string CreateHeldTable(const DatalogWrite &write) {
	return "CREATE TABLE IF NOT EXISTS " + QuoteIdentifier(HeldTable(write)) + " AS SELECT " +
	       QuoteIdentifier(write.key_column) + ", " + QuoteIdentifier(write.columns[1]) + " FROM " +
	       QuoteIdentifier(write.table) + " LIMIT 0";
}

std::string HoldValues(const DatalogWrite &write, const std::string &keys) {
	auto key = QuoteIdentifier(write.key_column);
	return "INSERT INTO " + QuoteIdentifier(HeldTable(write)) + " SELECT t." + key + ", t." +
	       QuoteIdentifier(write.columns[1]) + " FROM " + QuoteIdentifier(write.table) + " AS t WHERE t." + key +
	       " IN (" + keys + ") AND t." + key + " NOT IN (SELECT " + key + " FROM " +
	       QuoteIdentifier(TrackTable(write)) + ")";
}

std::string TrackColumns(const DatalogWrite &write) {
	if (write.update) {
		return QuoteIdentifier(write.key_column);
	}
	if (write.pair_value) {
		return QuoteIdentifier(write.columns[0]) + ", " + QuoteIdentifier(write.columns[1]);
	}
	return Join(write.columns, ", ", true);
}

void RebuildStratum(const DatalogStratum &stratum,
                    const std::function<void(const std::string &rule, const std::string &sql)> &exec) {
	std::set<std::string> seen;
	for (auto &write : stratum.writes) {
		auto track = TrackTable(write);
		if (!seen.insert(track).second) {
			continue;
		}
		auto run = [&](const std::string &text) { exec(write.rule, text); };
		if (write.update) {
			auto key = QuoteIdentifier(write.key_column);
			run("CREATE TABLE IF NOT EXISTS " + QuoteIdentifier(track) + " AS SELECT " + key + " FROM " +
			    QuoteIdentifier(write.table) + " LIMIT 0");
			run(CreateHeldTable(write));
			// A key set last time gets back the value it held before: one stored
			// by hand survives a rule that overrode it for a while, and a flag
			// goes back to false. Keys tracked before held values were kept get
			// the column's default.
			auto table = QuoteIdentifier(write.table), column = QuoteIdentifier(write.columns[1]);
			auto held = QuoteIdentifier(HeldTable(write));
			run("UPDATE " + table + " SET " + column + " = DEFAULT WHERE " + key + " IN (SELECT " + key + " FROM " +
			    QuoteIdentifier(track) + ") AND " + key + " NOT IN (SELECT " + key + " FROM " + held + ")");
			run("UPDATE " + table + " SET " + column + " = h." + column + " FROM " + held + " AS h WHERE " + table +
			    "." + key + " = h." + key);
			run("DELETE FROM " + QuoteIdentifier(track));
			run("DELETE FROM " + held);
			continue;
		}
		if (write.pair_value) {
			// Rows keyed by their pair: the pairs derived last time go, whatever value they hold now.
			auto pair = TrackColumns(write);
			run("CREATE TABLE IF NOT EXISTS " + QuoteIdentifier(track) + " AS SELECT " + pair + " FROM " +
			    QuoteIdentifier(write.table) + " LIMIT 0");
			auto s = QuoteIdentifier(write.columns[0]), t = QuoteIdentifier(write.columns[1]);
			run("DELETE FROM " + QuoteIdentifier(write.table) + " AS r WHERE EXISTS (SELECT 1 FROM " +
			    QuoteIdentifier(track) + " AS d WHERE r." + s + " = d." + s + " AND r." + t + " = d." + t + ")");
			run("DELETE FROM " + QuoteIdentifier(track));
			continue;
		}
		auto columns = Join(write.columns, ", ", true);
		run("CREATE TABLE IF NOT EXISTS " + QuoteIdentifier(track) + " AS SELECT " + columns + " FROM " +
		    QuoteIdentifier(write.table) + " LIMIT 0");
		// Equal keys first (a hash join); rows holding a missing value, which
		// only IS NOT DISTINCT FROM matches, are few or none, so they go apart.
		std::string equal, same, any_null;
		for (auto &column : write.columns) {
			auto left = "t." + QuoteIdentifier(column), right = "d." + QuoteIdentifier(column);
			equal += (equal.empty() ? "" : " AND ") + left + " = " + right;
			same += (same.empty() ? "" : " AND ") + left + " IS NOT DISTINCT FROM " + right;
			any_null += (any_null.empty() ? "" : " OR ") + QuoteIdentifier(column) + " IS NULL";
		}
		run("DELETE FROM " + QuoteIdentifier(write.table) + " AS t WHERE EXISTS (SELECT 1 FROM " +
		    QuoteIdentifier(track) + " AS d WHERE " + equal + ")");
		run("DELETE FROM " + QuoteIdentifier(write.table) + " AS t WHERE EXISTS (SELECT 1 FROM (SELECT * FROM " +
		    QuoteIdentifier(track) + " WHERE " + any_null + ") AS d WHERE " + same + ")");
		run("DELETE FROM " + QuoteIdentifier(track));
	}
}

} // namespace drev
