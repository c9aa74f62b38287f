// drev_register_* for concepts, members, views, constraints and rules, and
// drev_clear_catalog (which also empties the plan and edge caches). Each call is
// an upsert; a refusal changes nothing.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "catalog/mapping.hpp"
#include "common/json.hpp"
#include "compiler/command.hpp"
#include "compiler/printer.hpp"
#include "datalog/program.hpp"
#include "engine/internal_sql.hpp"
#include "engine/scalar.hpp"
#include "functions/functions.hpp"
#include "reader/ast.hpp"

namespace drev {

namespace {

std::string OptionalText(const Arg &arg) {
	return arg ? std::string(*arg) : std::string();
}

// Runs a catalog change, turning a catalog refusal into a message naming the function.
template <class Change>
ScalarOutput Registration(const std::string &function, Change &&change) {
	try {
		change();
	} catch (const CatalogError &error) {
		throw FunctionError(function + ": " + error.what());
	}
	return true;
}

ScalarDefinition RegisterConcept() {
	static const std::string fn = "drev_register_concept";
	return {fn, 4, DUCKDB_TYPE_BOOLEAN, [](CallContext &call, const std::vector<Arg> &a) {
		        ConceptEntry entry;
		        entry.name = RequireText(fn, a[0], "concept name");
		        entry.table = RequireText(fn, a[1], "table name");
		        entry.key_columns = SplitList(OptionalText(a[2]));
		        entry.parents = SplitList(OptionalText(a[3]));
		        return Registration(fn, [&] { call.state.catalog.UpsertConcept(std::move(entry)); });
	        }};
}

ScalarDefinition MarkConceptSynthetic() {
	static const std::string fn = "drev_mark_concept_synthetic";
	return {fn, 1, DUCKDB_TYPE_BOOLEAN, [](CallContext &call, const std::vector<Arg> &a) {
		        auto name = RequireText(fn, a[0], "concept name");
		        return Registration(fn, [&] { call.state.catalog.MarkConceptSynthetic(name); });
	        }};
}

ScalarDefinition RegisterProperty() {
	static const std::string fn = "drev_register_property";
	return {fn, 3, DUCKDB_TYPE_BOOLEAN, [](CallContext &call, const std::vector<Arg> &a) {
		        PropertyEntry entry {RequireText(fn, a[0], "concept name"), RequireText(fn, a[1], "property name"),
		                             RequireText(fn, a[2], "column name")};
		        return Registration(fn, [&] { call.state.catalog.UpsertProperty(std::move(entry)); });
	        }};
}

ScalarDefinition RegisterRelationship() {
	static const std::string fn = "drev_register_relationship";
	return {fn, 4, DUCKDB_TYPE_BOOLEAN, [](CallContext &call, const std::vector<Arg> &a) {
		        RelationshipEntry entry;
		        entry.source = RequireText(fn, a[0], "source concept name");
		        entry.name = RequireText(fn, a[1], "relationship name");
		        entry.target = OptionalText(a[2]);
		        entry.mapping_text = RequireText(fn, a[3], "mapping string");
		        try {
			        entry.mapping = ParseMapping(entry.mapping_text);
		        } catch (const MappingError &error) {
			        throw FunctionError(fn + ": malformed mapping string '" + entry.mapping_text +
			                            "': " + error.what());
		        }
		        return Registration(fn, [&] { call.state.catalog.UpsertRelationship(std::move(entry)); });
	        }};
}

ScalarDefinition RegisterRelationshipProperty() {
	static const std::string fn = "drev_register_relationship_property";
	return {fn, 2, DUCKDB_TYPE_BOOLEAN, [](CallContext &call, const std::vector<Arg> &a) {
		        auto relationship = RequireText(fn, a[0], "relationship name");
		        auto property = RequireText(fn, a[1], "property name");
		        return Registration(fn,
		                            [&] { call.state.catalog.UpsertRelationshipProperty(relationship, property); });
	        }};
}

ScalarDefinition RegisterView() {
	static const std::string fn = "drev_register_view";
	return {fn, 2, DUCKDB_TYPE_BOOLEAN, [](CallContext &call, const std::vector<Arg> &a) {
		        auto name = RequireText(fn, a[0], "view name");
		        auto sql = RequireText(fn, a[1], "view SQL");
		        // a view's query is embedded in compiled SQL later: check it now, once
		        if (!sql.empty()) {
			        try {
				        call.state.CheckSelect()(sql, "the SQL of view '" + name + "'");
			        } catch (const CompileError &error) {
				        throw FunctionError(fn + ": " + error.what());
			        }
		        }
		        return Registration(fn, [&] { call.state.catalog.UpsertView(name, sql); });
	        }};
}

ScalarDefinition RegisterConstraint() {
	static const std::string fn = "drev_register_constraint";
	return {fn, 2, DUCKDB_TYPE_BOOLEAN, [](CallContext &call, const std::vector<Arg> &a) {
		        auto name = RequireText(fn, a[0], "constraint name");
		        auto sql = RequireText(fn, a[1], "violation SQL");
		        return Registration(fn, [&] { call.state.catalog.UpsertConstraint(name, sql); });
	        }};
}

ScalarDefinition RegisterDatalogRule() {
	static const std::string fn = "drev_register_datalog_rule";
	return {fn, 2, DUCKDB_TYPE_BOOLEAN, [](CallContext &call, const std::vector<Arg> &a) {
		        auto name = RequireText(fn, a[0], "rule name");
		        auto text = RequireText(fn, a[1], "rule AST text");
		        try {
			        Node rule = ParseAst(text);
			        if (rule.type != NodeType::DATALOG_RULE) {
				        throw FunctionError(fn + ": rule '" + name + "' must be a DATALOG_RULE node, got " +
				                            NodeTypeName(rule.type));
			        }
			        CheckDatalogRule(call, fn, name, rule);
		        } catch (const AstParseError &error) {
			        throw FunctionError(fn + ": rule '" + name + "': " + error.what());
		        }
		        return Registration(fn, [&] { call.state.catalog.UpsertDatalogRule(name, text); });
	        }};
}

std::string JsonArray(const std::set<std::string> &items) {
	std::string out = "[";
	for (auto &item : items) {
		out += (out.size() > 1 ? "," : "") + JsonString(item);
	}
	return out + "]";
}

// drev_register_checked_datalog_rule(name, text): the host's declaration of a
// rule in one round trip. DuckDB binds the body of each head (DESCRIBE: nothing
// is read); a body it refuses answers {"fault": DuckDB's message} and nothing is
// registered. Otherwise the rule is registered and the answer is its rows of
// drev_datalog_dependencies, {"writes": [{"table", "reads", "insert_reads"}]},
// for the host to place it among the rules it knows without asking again. A
// rule the engine cannot lower yet is a FunctionError, as for the plain
// registration.
ScalarDefinition RegisterCheckedDatalogRule() {
	static const std::string fn = "drev_register_checked_datalog_rule";
	return {fn, 2, DUCKDB_TYPE_VARCHAR, [](CallContext &call, const std::vector<Arg> &a) -> ScalarOutput {
		        auto name = RequireText(fn, a[0], "rule name");
		        auto text = RequireText(fn, a[1], "rule AST text");
		        auto snapshot = call.state.catalog.Snapshot();
		        auto checked = CheckRuleBodies(call, fn, name, text, snapshot);
		        if (checked.fault) {
			        JsonObjectWriter fault;
			        fault.Field("fault", *checked.fault);
			        return fault.Finish();
		        }
		        std::string rows = "[";
		        for (size_t i = 0; i < checked.writes.size(); ++i) {
			        auto &write = checked.writes[i];
			        JsonObjectWriter row;
			        row.Field("table", write.table);
			        row.RawField("reads", JsonArray(write.reads));
			        row.RawField("insert_reads", JsonArray(checked.insert_reads[i]));
			        rows += (rows.size() > 1 ? "," : "") + row.Finish();
		        }
		        Registration(fn, [&] { call.state.catalog.UpsertDatalogRule(name, text); });
		        JsonObjectWriter answer;
		        answer.RawField("writes", rows + "]");
		        return answer.Finish();
	        }};
}

// The registrations a statement of rows in order may run: the kinds that
// name no incremental view (the library's connection keeps its lookups of
// which views read a table across such a statement). A key over a table just
// made goes last among them (it reads no row).
const std::vector<ScalarDefinition> &InOrderKinds() {
	static const std::vector<ScalarDefinition> kinds {RegisterConcept(),
	                                                  MarkConceptSynthetic(),
	                                                  RegisterProperty(),
	                                                  RegisterRelationship(),
	                                                  RegisterRelationshipProperty(),
	                                                  ForeignKeyOfNewTableRegistration()};
	return kinds;
}

// Runs the registration `name` with the first of `arguments` (those past its
// own are ignored, missing ones NULL); a refusal's message follows `fn`'s name.
ScalarOutput RunInOrder(CallContext &call, const std::string &fn, const std::string &name,
                        const std::vector<Arg> &arguments) {
	for (const auto &kind : InOrderKinds()) {
		if (kind.name == name) {
			std::vector<Arg> own(kind.arity);
			for (size_t i = 0; i < kind.arity && i < arguments.size(); ++i) {
				own[i] = arguments[i];
			}
			try {
				return kind.handler(call, own);
			} catch (const FunctionError &error) {
				throw FunctionError(fn + ": " + error.what());
			}
		}
	}
	throw FunctionError(fn + ": '" + name + "' is not a registration it runs");
}

// Registrations of several kinds in one statement, row by row in the order
// given: `drev_register_in_order(function, a, b, c, d)` runs the registration
// `function` names with its first arguments (those past its own are NULL). A
// model's declarations go out in one statement, concepts before the members
// that name them, instead of one statement a kind; the first refused row
// fails the statement, its registration's own message after this one's name.
ScalarDefinition RegisterInOrder() {
	static const std::string fn = "drev_register_in_order";
	static constexpr size_t kMostArguments = 4;
	return {fn, 1 + kMostArguments, DUCKDB_TYPE_BOOLEAN,
	        [](CallContext &call, const std::vector<Arg> &a) -> ScalarOutput {
		        auto name = RequireText(fn, a[0], "registration name");
		        return RunInOrder(call, fn, name, std::vector<Arg>(a.begin() + 1, a.end()));
	        }};
}

// `drev_register_rows(rows)`: the rows of `drev_register_in_order` given as one
// JSON text, `[["drev_register_concept", "A", "a", "id", ""], ...]` (each row
// its registration's name, then its arguments, strings or null), run in the
// order given in one call. One text argument binds in about half the time of
// the five lists unnested row by row, and a declaration's flush is one such
// statement. The first refused row fails the statement; the rows before it
// stand (each registration is an upsert, so the host may send them again).
ScalarDefinition RegisterRows() {
	static const std::string fn = "drev_register_rows";
	return {fn, 1, DUCKDB_TYPE_BOOLEAN, [](CallContext &call, const std::vector<Arg> &a) -> ScalarOutput {
		        RunRegistrationRows(call, fn, RequireText(fn, a[0], "rows"));
		        return true;
	        }};
}

ScalarDefinition ClearCatalog() {
	return {"drev_clear_catalog", 0, DUCKDB_TYPE_BOOLEAN, [](CallContext &call, const std::vector<Arg> &) {
		        call.state.ClearCatalog();
		        return ScalarOutput(true);
	        }};
}

} // namespace

void RunRegistrationRows(CallContext &call, const std::string &fn, const std::string &text) {
	auto rows = ParseJson(text);
	if (!rows || rows->kind != JsonValue::Kind::Array) {
		throw FunctionError(fn + ": rows must be a JSON array of rows");
	}
	for (const auto &row : rows->items) {
		if (row.kind != JsonValue::Kind::Array || row.items.empty() || row.items[0].kind != JsonValue::Kind::String) {
			throw FunctionError(fn + ": each row must be an array starting with a registration name");
		}
		std::vector<Arg> arguments;
		for (size_t i = 1; i < row.items.size(); ++i) {
			const auto &item = row.items[i];
			if (item.kind == JsonValue::Kind::Null) {
				arguments.emplace_back(std::nullopt);
			} else if (item.kind == JsonValue::Kind::String) {
				arguments.emplace_back(std::string_view(item.text));
			} else {
				throw FunctionError(fn + ": arguments must be strings or null");
			}
		}
		RunInOrder(call, fn, row.items[0].text, arguments);
	}
}

void RegisterCatalogRegistration(duckdb_connection connection, const StatePtr &state) {
	for (auto definition : {RegisterConcept(), MarkConceptSynthetic(), RegisterProperty(), RegisterRelationship(),
	                        RegisterRelationshipProperty(), RegisterView(), RegisterConstraint(),
	                        RegisterDatalogRule(), RegisterCheckedDatalogRule(), RegisterInOrder(), RegisterRows(), ClearCatalog()}) {
		RegisterScalar(connection, state, std::move(definition));
	}
}

} // namespace drev
