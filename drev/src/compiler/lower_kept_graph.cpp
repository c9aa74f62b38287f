// Lowering of the reads of a graph the engine may keep between statements.
//
// A graph-algorithm call and a path search read their graph's rows into one
// aggregate. When the engine already holds the graph those rows would build,
// reading them again is the whole cost of a repeated question, so the
// members that read the graph are gated: a materialised CTE computes, inside
// the caller's statement (its transaction included), the graph's key (the SQL
// that reads it and the row count and hash sum of every table it reads) and
// asks the engine once whether it holds that graph:
//
//   WITH kept AS MATERIALIZED (SELECT k.graph, drev_graph_stale(k.graph, <budget>) AS read
//     FROM (SELECT concat_ws(':', '<sql hash>', (SELECT count(*) FROM t1 AS row), (SELECT sum(hash(row)) ...), ...)
//             AS graph) AS k)
//
// (GraphKeys picks the key's form: the table's held epoch where there is one,
// else that row print, or NULL, or a tail the reader keys by the rows it read)
// and every table scan of those members becomes a cross join with that one
// row, keeping its rows only where `read` holds. DuckDB scans a table and its
// hash in a few milliseconds per million rows, against the tenfold cost of
// handing the rows to the aggregate. A member that reads anything but tables
// (SQL text, a table function) or a query parameter cannot be keyed this way;
// its graph is read every time, as before.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compiler/lower.hpp"
#include "compiler/printer.hpp"
#include "graph/graph_cache.hpp"
#include "graph/table_epochs.hpp"

namespace drev {

namespace {

inline constexpr const char *kRowAlias = "drev_graph_row";

uint64_t HashText(const std::string &text, uint64_t seed) {
	uint64_t h = seed;
	for (unsigned char c : text) {
		h = (h ^ c) * 0x100000001b3ULL;
	}
	h ^= h >> 33;
	h *= 0xff51afd7ed558ccdULL;
	return h ^ (h >> 33);
}

struct TableReads {
	std::map<std::string, std::vector<std::string>> parts; // by joined identifier parts
	std::map<std::string, std::string> alias_table;        // scan alias -> table
	bool fingerprintable = true;
};

// The columns each table is read by; a table read whole (a star) maps to none
// and is listed in `whole`.
struct ColumnsRead {
	std::map<std::string, std::set<std::string>> columns;
	std::set<std::string> whole;
};

ColumnsRead ReadColumns(const plan::Rel &root, const TableReads &reads) {
	ColumnsRead read;
	plan::VisitScalars(root, [&](const plan::Scalar &node) {
		if (node.kind != plan::ScalarKind::Column && node.kind != plan::ScalarKind::Star) {
			return;
		}
		auto table = reads.alias_table.find(node.alias);
		if (table == reads.alias_table.end()) {
			return;
		}
		if (node.kind == plan::ScalarKind::Star) {
			read.whole.insert(table->second);
		} else {
			read.columns[table->second].insert(node.name);
		}
	});
	return read;
}

void CollectScalar(const plan::Scalar &scalar, TableReads &reads);

// Where a scan reads its rows only when the engine holds no graph for them:
// the kept CTE's name and the aliases it takes, one per scan.
struct Gate {
	std::string cte;
	std::function<std::string(const std::string &)> unique_alias;
};

// (SELECT t.* FROM t, kept AS g WHERE g.read) AS t: a cross join with the
// one-row CTE, which DuckDB plans faster than a scalar subquery per scan.
plan::RelPtr Gated(plan::RelPtr scan, const Gate &gate) {
	const std::string alias = scan->alias;
	const std::string kept_alias = gate.unique_alias("drev_graph_gate");
	auto join = std::make_unique<plan::Rel>();
	join->kind = plan::RelKind::Join;
	join->join = plan::JoinKind::Cross;
	join->left = std::move(scan);
	join->right = plan::MakeScan({gate.cte}, kept_alias);
	auto filtered = plan::MakeUnary(plan::RelKind::Filter, std::move(join));
	filtered->condition = plan::MakeColumn(kept_alias, "read");
	auto project = plan::MakeUnary(plan::RelKind::Project, std::move(filtered));
	auto star = std::make_unique<plan::Scalar>();
	star->kind = plan::ScalarKind::Star;
	star->alias = alias;
	project->items.push_back({std::move(star), ""});
	project->alias = alias;
	return project;
}

// The same gate inside a projection straight over the scan (a member's usual
// shape): SELECT <items> FROM t, kept AS g WHERE g.read, one SELECT less to
// parse, bind and plan. Only where no item is a bare star, which would take
// the gate's columns too.
bool GatedUnder(plan::Rel &project, const Gate &gate) {
	if (project.kind != plan::RelKind::Project || !project.input || project.input->kind != plan::RelKind::Scan) {
		return false;
	}
	for (auto &item : project.items) {
		if (item.expr && item.expr->kind == plan::ScalarKind::Star && item.expr->alias.empty()) {
			return false;
		}
	}
	const std::string kept_alias = gate.unique_alias("drev_graph_gate");
	auto join = std::make_unique<plan::Rel>();
	join->kind = plan::RelKind::Join;
	join->join = plan::JoinKind::Cross;
	join->left = std::move(project.input);
	join->right = plan::MakeScan({gate.cte}, kept_alias);
	auto filtered = plan::MakeUnary(plan::RelKind::Filter, std::move(join));
	filtered->condition = plan::MakeColumn(kept_alias, "read");
	project.input = std::move(filtered);
	return true;
}

void RecordScan(const plan::Rel &scan, TableReads &reads) {
	std::string name;
	for (auto &part : scan.table) {
		name += (name.empty() ? "" : ".") + part;
	}
	reads.parts[name] = scan.table;
	reads.alias_table[scan.alias] = name;
}

// Records every table a relation tree reads; with `gate`, wraps each of its
// own table scans (not those of scalar sub-plans) in the gate.
void CollectRel(plan::RelPtr &slot, TableReads &reads, const Gate *gate) {
	plan::Rel &rel = *slot;
	if (rel.kind == plan::RelKind::Scan) {
		if (rel.source != plan::ScanSource::Table) {
			reads.fingerprintable = false;
			return;
		}
		RecordScan(rel, reads);
		if (gate) {
			slot = Gated(std::move(slot), *gate);
		}
		return;
	}
	// A projection straight over a table takes the gate itself; its scan, now
	// under the gate's join, is not gated again.
	bool input_gated = false;
	if (gate && rel.input && rel.input->kind == plan::RelKind::Scan && rel.input->source == plan::ScanSource::Table) {
		RecordScan(*rel.input, reads);
		input_gated = GatedUnder(rel, *gate);
	}
	for (plan::RelPtr *child : {&rel.left, &rel.right, &rel.input}) {
		if (*child && !(input_gated && child == &rel.input)) {
			CollectRel(*child, reads, gate);
		}
	}
	for (auto &member : rel.members) {
		if (!member->ctes.empty()) {
			reads.fingerprintable = false;
		}
		CollectRel(member->root, reads, gate);
	}
	auto scalars = [&](const plan::ScalarPtr &scalar) {
		if (scalar) {
			CollectScalar(*scalar, reads);
		}
	};
	scalars(rel.condition);
	for (auto &item : rel.items) {
		scalars(item.expr);
	}
	for (auto &group : rel.groups) {
		scalars(group);
	}
	for (auto &key : rel.keys) {
		scalars(key.expr);
	}
	for (auto &argument : rel.arguments) {
		scalars(argument);
	}
}

void CollectScalar(const plan::Scalar &scalar, TableReads &reads) {
	plan::VisitScalars(scalar, [&](const plan::Scalar &node) {
		// SQL text reads what it likes; a query parameter's value is known only
		// when the SQL runs, so the SQL's text would not stand for it.
		if (node.kind == plan::ScalarKind::RawSql || plan::IsParameterLiteral(node)) {
			reads.fingerprintable = false;
		}
		// Sub-plans are read, not gated: their tables join the fingerprint.
		if (node.kind == plan::ScalarKind::Exists && node.subquery) {
			plan::RelPtr copy = node.subquery->Clone();
			CollectRel(copy, reads, nullptr);
		}
		if (node.kind == plan::ScalarKind::Subquery && node.statement) {
			if (!node.statement->ctes.empty()) {
				reads.fingerprintable = false;
			}
			plan::RelPtr copy = node.statement->root->Clone();
			CollectRel(copy, reads, nullptr);
		}
	});
}

plan::ScalarPtr Aggregate(const std::string &name, std::vector<plan::ScalarPtr> args) {
	auto aggregate = std::make_unique<plan::Scalar>();
	aggregate->kind = plan::ScalarKind::Aggregate;
	aggregate->name = name;
	aggregate->args = std::move(args);
	return aggregate;
}

// The epoch the library holds for `table` (graph/table_epochs.hpp), by its
// unqualified name as the library keys its epochs.
plan::ScalarPtr TableEpoch(const std::vector<std::string> &table) {
	std::string name = table.back();
	std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
	std::vector<plan::ScalarPtr> args;
	args.push_back(TextLiteral(name));
	return plan::MakeFunction(graph::kTableEpochFunction, std::move(args));
}

// The held epoch alone, under its own name so the library tells the two keys apart.
plan::ScalarPtr HeldEpoch(const std::vector<std::string> &table) {
	plan::ScalarPtr epoch = TableEpoch(table);
	epoch->name = graph::kHeldEpochFunction;
	return epoch;
}

// coalesce(<the table's epoch>, (SELECT <print> FROM <table> AS drev_graph_row
//   CROSS JOIN (SELECT 1 WHERE <the table's epoch> IS NULL))): the epoch where the
// library holds one, else the print of the table's rows. The cross join with a
// relation left empty by a held epoch stops the scan at its first rows, so a
// held epoch costs no pass over the table.
plan::ScalarPtr EpochOrRowPrint(const std::vector<std::string> &table, plan::ScalarPtr print) {
	auto unkept = plan::MakeUnary(plan::RelKind::Filter, std::make_unique<plan::Rel>());
	unkept->condition = plan::MakeUnary(plan::ScalarKind::IsNull, TableEpoch(table));
	auto unkept_row = plan::MakeUnary(plan::RelKind::Project, std::move(unkept));
	unkept_row->items.push_back({NumberLiteral(1), "drev_unkept"});
	unkept_row->alias = "drev_graph_unkept";
	auto join = std::make_unique<plan::Rel>();
	join->kind = plan::RelKind::Join;
	join->join = plan::JoinKind::Cross;
	join->left = plan::MakeScan(table, kRowAlias);
	join->right = std::move(unkept_row);
	auto statement = std::make_shared<plan::Statement>();
	auto project = plan::MakeUnary(plan::RelKind::Project, plan::MakeUnary(plan::RelKind::Aggregate, std::move(join)));
	project->items.push_back({std::move(print), "v"});
	statement->root = std::move(project);
	auto rows = std::make_unique<plan::Scalar>();
	rows->kind = plan::ScalarKind::Subquery;
	rows->statement = std::move(statement);
	std::vector<plan::ScalarPtr> either;
	either.push_back(TableEpoch(table));
	either.push_back(std::move(rows));
	return plan::MakeFunction("coalesce", std::move(either));
}

// Functions whose value differs between two runs over the same rows.
bool IsVolatile(const std::string &name) {
	static const std::set<std::string> kVolatile = {
	    "random",       "gen_random_uuid", "uuid",      "uuidv4",         "uuidv7",     "now",
	    "current_date", "current_time",    "today",     "current_timestamp", "get_current_time",
	    "nextval",      "currval",         "setseed",   "get_current_timestamp", "transaction_timestamp",
	    "current_setting"};
	return kVolatile.count(name) > 0;
}

// sum(hash(<columns>)) over drev_graph_row, the whole row for none.
plan::ScalarPtr PartHashSum(const std::set<std::string> &columns) {
	std::vector<plan::ScalarPtr> hashed;
	if (columns.empty()) {
		hashed.push_back(plan::MakeColumn("", kRowAlias));
	}
	for (auto &column : columns) {
		hashed.push_back(plan::MakeColumn(kRowAlias, column));
	}
	std::vector<plan::ScalarPtr> hash;
	hash.push_back(plan::MakeFunction("hash", std::move(hashed)));
	return Aggregate("sum", std::move(hash));
}

} // namespace

std::optional<TableColumns> TablesRead(const plan::Statement &statement) {
	if (!statement.ctes.empty() || !statement.root) {
		return std::nullopt;
	}
	TableReads reads;
	plan::RelPtr copy = statement.root->Clone();
	CollectRel(copy, reads, nullptr);
	bool volatile_call = false;
	plan::VisitScalars(*statement.root, [&](const plan::Scalar &node) {
		volatile_call = volatile_call || (node.kind == plan::ScalarKind::Function && IsVolatile(node.name));
	});
	if (!reads.fingerprintable || volatile_call) {
		return std::nullopt;
	}
	ColumnsRead read = ReadColumns(*statement.root, reads);
	TableColumns tables;
	for (auto &[name, table] : reads.parts) {
		std::set<std::string> columns;
		if (!read.whole.count(name) && read.columns.count(name)) {
			columns = read.columns[name];
		}
		tables[table].insert(columns.begin(), columns.end());
	}
	return tables;
}

std::string TableFingerprintSql(const std::vector<std::pair<std::vector<std::string>, std::set<std::string>>> &parts) {
	// One scan a table, however many of its parts are asked for, and plain
	// aggregates cast to text: the texts are joined by the reader, since
	// building them in SQL (concat_ws over a scalar subquery a table) made the
	// statement a fifth slower.
	size_t width = 0;
	for (size_t first = 0; first < parts.size();) {
		size_t end = first;
		while (end < parts.size() && parts[end].first == parts[first].first) {
			++end;
		}
		width = std::max(width, end - first);
		first = end;
	}
	std::string sql;
	size_t place = 0;
	for (size_t first = 0; first < parts.size(); ++place) {
		auto project = plan::MakeUnary(plan::RelKind::Project,
		                               plan::MakeUnary(plan::RelKind::Aggregate, plan::MakeScan(parts[first].first, kRowAlias)));
		project->items.push_back({TextLiteral(std::to_string(place)), "drev_place"});
		project->items.push_back({plan::MakeCast(Aggregate("count", {}), "VARCHAR"), "drev_count"});
		size_t end = first;
		while (end < parts.size() && parts[end].first == parts[first].first) {
			project->items.push_back(
			    {plan::MakeCast(PartHashSum(parts[end].second), "VARCHAR"), "drev_sum_" + std::to_string(end - first)});
			++end;
		}
		for (size_t column = end - first; column < width; ++column) {
			project->items.push_back({plan::MakeCast(NullLiteral(), "VARCHAR"), "drev_sum_" + std::to_string(column)});
		}
		plan::Statement member;
		member.root = std::move(project);
		sql += (place ? " UNION ALL " : "") + PrintSql(member);
		first = end;
	}
	return sql;
}

std::string TableRowCountSql(const std::vector<std::vector<std::string>> &tables) {
	std::string sql;
	for (size_t place = 0; place < tables.size(); ++place) {
		auto scan = plan::MakeScan(tables[place], kRowAlias);
		auto project = plan::MakeUnary(plan::RelKind::Project, plan::MakeUnary(plan::RelKind::Aggregate, std::move(scan)));
		project->items.push_back({TextLiteral(std::to_string(place)), "drev_place"});
		project->items.push_back({plan::MakeCast(Aggregate("count", {}), "VARCHAR"), "drev_count"});
		plan::Statement member;
		member.root = std::move(project);
		sql += (place ? " UNION ALL " : "") + PrintSql(member);
	}
	return sql;
}

std::string TableFingerprintText(const std::vector<std::pair<std::vector<std::string>, std::set<std::string>>> &parts,
                                 const std::vector<std::vector<std::optional<std::string>>> &rows) {
	std::map<size_t, const std::vector<std::optional<std::string>> *> by_place;
	for (auto &row : rows) {
		if (!row.empty() && row[0]) {
			by_place[std::strtoull(row[0]->c_str(), nullptr, 10)] = &row;
		}
	}
	std::string text;
	size_t place = 0;
	for (size_t first = 0; first < parts.size(); ++place) {
		auto found = by_place.find(place);
		const std::vector<std::optional<std::string>> *row = found == by_place.end() ? nullptr : found->second;
		size_t end = first;
		while (end < parts.size() && parts[end].first == parts[first].first) {
			// "<count>.<sum>", or "<count>" when the sum is NULL (no rows);
			// an unread table's parts are empty, which no print equals.
			std::string print;
			size_t sum = 2 + (end - first);
			if (row && row->size() > sum && (*row)[1]) {
				print = *(*row)[1];
				if ((*row)[sum]) {
					print += '.' + *(*row)[sum];
				}
			}
			text += (end == 0 ? "" : ":") + print;
			++end;
		}
		first = end;
	}
	return text;
}

KeptGraphGate GateGraphReads(const std::vector<plan::Statement *> &members, const std::string &consumer,
                             const std::function<std::string(const std::string &)> &unique_alias,
                             const std::optional<std::string> &budget, GraphKeys keys) {
	const bool epoch_keys = keys == GraphKeys::HeldEpochs;
	KeptGraphGate gate;
	// What the members read, before any gate: their SQL is the static half of the key.
	TableReads reads;
	std::string text = consumer;
	for (plan::Statement *member : members) {
		if (!member->ctes.empty()) {
			return gate;
		}
		text += '\x1f' + PrintSql(*member);
		plan::RelPtr copy = member->root->Clone();
		CollectRel(copy, reads, nullptr);
	}
	if (!reads.fingerprintable || reads.parts.empty()) {
		return gate;
	}
	ColumnsRead read_columns;
	for (plan::Statement *member : members) {
		ColumnsRead more = ReadColumns(*member->root, reads);
		read_columns.whole.insert(more.whole.begin(), more.whole.end());
		for (auto &[table, columns] : more.columns) {
			read_columns.columns[table].insert(columns.begin(), columns.end());
		}
	}
	gate.name = unique_alias("drev_graph_kept");

	// The key: the SQL's hash, then each table's row count and hash sum.
	std::vector<plan::ScalarPtr> parts;
	parts.push_back(TextLiteral(std::to_string(HashText(text, 0xcbf29ce484222325ULL)) + "." +
	                            std::to_string(HashText(text, 0x84222325cbf29ce4ULL))));
	// Held epochs alone: '<sql hash>' || ':' || <epoch> || ..., NULL (the rows
	// read, and keyed by themselves) where the library holds no epoch.
	plan::ScalarPtr held_key;
	if (epoch_keys) {
		gate.held_prefix = parts.back()->text;
		held_key = std::move(parts.back());
		parts.clear();
		for (auto &[name, table] : reads.parts) {
			gate.held_tables.push_back(HeldEpoch(table)->args[0]->text);
			held_key = plan::MakeArithmetic(plan::ArithmeticOp::Concat,
			                                plan::MakeArithmetic(plan::ArithmeticOp::Concat, std::move(held_key),
			                                                     TextLiteral(":")),
			                                HeldEpoch(table));
		}
	}
	if (keys == GraphKeys::EpochsElseReadRows && reads.parts.size() <= graph::kMaxEpochsKeyTables) {
		// drev_table_epochs_key('<sql hash>', '<table>', ...): one call in place
		// of the concatenation below, which DuckDB parses and binds call by call.
		std::vector<plan::ScalarPtr> args;
		args.push_back(TextLiteral(parts.back()->text));
		for (auto &[name, table] : reads.parts) {
			args.push_back(std::move(TableEpoch(table)->args[0]));
		}
		held_key = plan::MakeFunction(graph::kTableEpochsKeyFunction, std::move(args));
		parts.clear();
	} else if (keys == GraphKeys::EpochsElseReadRows) {
		// '<sql hash>:' || coalesce(<epoch> || ':' || <epoch> ..., 'rows'): one
		// missing epoch makes the concatenation NULL, and the reader keys the rows.
		plan::ScalarPtr epochs;
		for (auto &[name, table] : reads.parts) {
			epochs = epochs ? plan::MakeArithmetic(plan::ArithmeticOp::Concat,
			                                       plan::MakeArithmetic(plan::ArithmeticOp::Concat, std::move(epochs),
			                                                            TextLiteral(":")),
			                                       TableEpoch(table))
			                : TableEpoch(table);
		}
		std::vector<plan::ScalarPtr> either;
		either.push_back(std::move(epochs));
		either.push_back(TextLiteral(graph::kKeyByReadRows));
		held_key = plan::MakeArithmetic(plan::ArithmeticOp::Concat, TextLiteral(parts.back()->text + ":"),
		                                plan::MakeFunction("coalesce", std::move(either)));
		parts.clear();
	}
	for (auto &[name, table] : reads.parts) {
		if (held_key) {
			break;
		}
		// One scan a table: its row count and the sum of its rows' hashes over
		// the columns read (all of them when it is read whole).
		std::vector<plan::ScalarPtr> hashed;
		if (read_columns.whole.count(name) || !read_columns.columns.count(name)) {
			hashed.push_back(plan::MakeColumn("", kRowAlias));
		} else {
			for (auto &column : read_columns.columns[name]) {
				hashed.push_back(plan::MakeColumn(kRowAlias, column));
			}
		}
		std::vector<plan::ScalarPtr> hash;
		hash.push_back(plan::MakeFunction("hash", std::move(hashed)));
		std::vector<plan::ScalarPtr> both;
		both.push_back(TextLiteral("."));
		both.push_back(Aggregate("count", {}));
		both.push_back(Aggregate("sum", std::move(hash)));
		parts.push_back(EpochOrRowPrint(table, plan::MakeFunction("concat_ws", std::move(both))));
	}
	std::vector<plan::ScalarPtr> joined;
	joined.push_back(TextLiteral(":"));
	for (auto &part : parts) {
		joined.push_back(std::move(part));
	}
	auto key = plan::MakeUnary(plan::RelKind::Project, std::make_unique<plan::Rel>());
	key->items.push_back({held_key ? std::move(held_key) : plan::MakeFunction("concat_ws", std::move(joined)), "graph"});
	key->alias = "k";
	auto key_alone = std::make_shared<plan::Statement>();
	key_alone->root = key->Clone();
	key_alone->root->alias.clear();
	gate.key = std::move(key_alone);
	std::vector<plan::ScalarPtr> stale_args;
	stale_args.push_back(plan::MakeColumn("k", "graph"));
	const char *stale_function = graph::kGraphStaleFunction;
	if (!budget && keys == GraphKeys::EpochsElseReadRows) {
		// The budget as the caller's setting has it, read by the call's bind.
		stale_function = graph::kGraphReadFunction;
	} else if (budget) {
		stale_args.push_back(TextLiteral(*budget));
	} else {
		std::vector<plan::ScalarPtr> setting;
		setting.push_back(TextLiteral(graph::kSettingGraphCacheBytes));
		stale_args.push_back(plan::MakeCast(plan::MakeFunction("current_setting", std::move(setting)), "VARCHAR"));
	}
	auto asked = plan::MakeUnary(plan::RelKind::Project, std::move(key));
	asked->items.push_back({plan::MakeColumn("k", "graph"), "graph"});
	asked->items.push_back({plan::MakeFunction(stale_function, std::move(stale_args)), "read"});
	plan::Statement cte;
	cte.root = std::move(asked);
	gate.cte = {gate.name, PrintSql(cte), true, {}};
	for (auto &[name, table] : reads.parts) {
		gate.cte.reads.push_back(table.back());
	}

	// Every table scan of the members reads its rows only when the CTE says so.
	Gate scans {gate.name, unique_alias};
	for (plan::Statement *member : members) {
		TableReads ignored;
		CollectRel(member->root, ignored, &scans);
	}
	gate.kept = true;
	return gate;
}

} // namespace drev
