#include "functions/solve_feed.hpp"

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "compiler/printer.hpp"
#include "functions/aggregate_rows.hpp"
#include "functions/functions.hpp"

namespace drev {

namespace {

using namespace aggregate_rows;

// A problem's grounding queries planned afresh: no last grounding answers any
// of them, and every key is read as text (no catalog asked which are integers,
// so nothing but the caller's rows is read). Queries in the order the grounder
// runs them, each with its SQL.
struct FreshPlan {
	std::vector<solve::PlannedQuery> planned;
	std::vector<std::string> texts;
	solve::IdentifyGroundQuery identify;
};

FreshPlan PlanFresh(const solve::ProblemSpec &problem, const SnapshotRef &catalog, const CompileOptions &options) {
	FreshPlan plan;
	auto sql_of = std::make_shared<std::map<std::string, std::string>>();
	plan.identify = [sql_of, &catalog, &options](const Node &query) {
		std::string ast = WriteAst(query);
		auto known = sql_of->find(ast);
		if (known == sql_of->end()) {
			known = sql_of->emplace(ast, PrintSql(CompileGroundQuery(query, catalog, options).plan)).first;
		}
		return solve::QueryIdentity {known->second, std::nullopt};
	};
	solve::GroundMemo none;
	plan.planned = solve::PlanGround(problem, catalog, plan.identify, none);
	for (const solve::PlannedQuery &query : plan.planned) {
		plan.texts.push_back(sql_of->at(WriteAst(query.query)));
	}
	return plan;
}

// drev_solve_grounding_sql(problem_ast): the feed statement of the problem's
// grounding. A problem that does not ground is answered with a statement of no
// rows: the solve then plans it again and reports why.
std::string GroundingSql(CallContext &call, const Arg &problem_text) {
	if (!problem_text) {
		throw FunctionError("drev_solve_grounding_sql: the problem text must not be NULL");
	}
	CompileOptions options = call.options;
	options.check_select = &call.state.CheckSelect();
	SnapshotRef catalog = call.state.catalog.Snapshot();
	std::vector<std::string> texts;
	std::vector<size_t> columns;
	std::vector<bool> coefficient;
	try {
		solve::ProblemSpec problem = solve::ReadProblem(ParseAst(*problem_text));
		FreshPlan plan = PlanFresh(problem, catalog, options);
		texts = std::move(plan.texts);
		for (const solve::PlannedQuery &query : plan.planned) {
			columns.push_back(query.text_columns);
			coefficient.push_back(query.has_coefficient);
		}
	} catch (const AstParseError &) {
		texts.clear();
	} catch (const solve::ProblemError &) {
		texts.clear();
	}
	if (texts.empty()) {
		columns.clear();
		coefficient.clear();
	}
	return solve::FeedSql(texts, columns, coefficient);
}

// drev_feed_rows(tag, keys, coefficient): the rows of the feed statement, by
// query, as one BLOB.
struct FeedInput {
	std::map<int32_t, std::vector<solve::FedRow>> rows;
};

void Update(duckdb_function_info info, duckdb_data_chunk input, duckdb_aggregate_state *states) noexcept {
	try {
		idx_t rows = duckdb_data_chunk_get_size(input);
		Column tags(duckdb_data_chunk_get_vector(input, 0));
		duckdb_vector keys = duckdb_data_chunk_get_vector(input, 1);
		Column lists(keys), values(duckdb_data_chunk_get_vector(input, 2));
		duckdb_vector child = duckdb_list_vector_get_child(keys);
		Column elements(child);
		auto *texts = static_cast<duckdb_string_t *>(elements.data);
		for (idx_t row = 0; row < rows; ++row) {
			if (!tags.Valid(row)) {
				continue;
			}
			solve::FedRow fed;
			if (lists.Valid(row)) {
				auto entry = static_cast<const duckdb_list_entry *>(lists.data)[row];
				for (uint64_t i = entry.offset; i < entry.offset + entry.length; ++i) {
					fed.keys.push_back(elements.Valid(i) ? std::optional<std::string>(Text(texts[i])) : std::nullopt);
				}
			}
			if (values.Valid(row)) {
				fed.coefficient = static_cast<const double *>(values.data)[row];
			}
			Claim<FeedInput>(states[row]).rows[static_cast<const int32_t *>(tags.data)[row]].push_back(std::move(fed));
		}
	} catch (const std::exception &error) {
		duckdb_aggregate_function_set_error(info, MessageOf(error).c_str());
	}
}

void Combine(duckdb_function_info info, duckdb_aggregate_state *source, duckdb_aggregate_state *target,
             idx_t count) noexcept {
	CombineInputs<FeedInput>(info, source, target, count, [](FeedInput &into, FeedInput &from) {
		for (auto &[tag, rows] : from.rows) {
			auto &kept = into.rows[tag];
			kept.insert(kept.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
		}
		from.rows.clear();
	});
}

void Finalize(duckdb_function_info info, duckdb_aggregate_state *source, duckdb_vector result, idx_t count,
              idx_t offset) noexcept {
	try {
		for (idx_t i = 0; i < count; ++i) {
			FeedInput empty;
			FeedInput *input = InputOf<FeedInput>(source[i]);
			std::string blob = solve::EncodeFedRows((input ? *input : empty).rows);
			duckdb_vector_assign_string_element_len(result, offset + i, blob.data(), blob.size());
		}
	} catch (const std::exception &error) {
		duckdb_aggregate_function_set_error(info, MessageOf(error).c_str());
	}
}

} // namespace

CompiledPlan CompileGroundQuery(const Node &query, const SnapshotRef &catalog, const CompileOptions &options) {
	try {
		return CompilePlan(query, catalog, options);
	} catch (const CompileError &error) {
		throw solve::ProblemError(std::string("a part of the problem does not compile: ") + error.what() + " (in " +
		                          WriteAst(query) + ")");
	}
}

solve::GroundProblem GroundFromFed(const solve::ProblemSpec &problem, const SnapshotRef &catalog,
                                   const CompileOptions &options, const solve::FedGrounding &fed) {
	FreshPlan plan = PlanFresh(problem, catalog, options);
	for (const auto &[tag, query] : fed.queries) {
		if (tag < 0 || static_cast<size_t>(tag) >= plan.planned.size() ||
		    (query.rows && query.columns != plan.planned[tag].text_columns)) {
			throw std::invalid_argument("drev: the grounding's rows are not those of this problem's queries");
		}
	}
	size_t asked = 0;
	solve::RunGroundQuery run = [&](const Node &query, size_t text_columns, bool has_coefficient,
	                                const std::function<void(const solve::GroundChunk &)> &emit) {
		size_t at = asked++;
		if (at >= plan.planned.size() || plan.planned[at].text_columns != text_columns ||
		    plan.planned[at].has_coefficient != has_coefficient ||
		    WriteAst(plan.planned[at].query) != WriteAst(query)) {
			throw std::logic_error("drev: the grounding ran a query its plan did not name");
		}
		auto found = fed.queries.find(static_cast<int32_t>(at));
		if (found == fed.queries.end() || !found->second.rows) {
			return;
		}
		const solve::FedQuery &rows = found->second;
		solve::GroundChunk chunk;
		chunk.columns.resize(text_columns);
		for (size_t c = 0; c < text_columns; ++c) {
			chunk.columns[c].texts = rows.views[c].data();
			chunk.columns[c].validity = rows.validity[c].data();
		}
		if (has_coefficient) {
			chunk.coefficients = rows.coefficients.data();
			chunk.coefficient_validity = rows.coefficient_validity.data();
		}
		chunk.begin = 0;
		chunk.end = rows.rows;
		chunk.rows = rows.rows;
		emit(chunk);
	};
	solve::GroundMemo none, next;
	solve::GroundProblem ground = solve::Ground(problem, catalog, run, plan.identify, none, next);
	if (asked != plan.planned.size()) {
		throw std::logic_error("drev: the grounding did not run every query its plan named");
	}
	return ground;
}

void RegisterSolveFeed(duckdb_connection connection, const StatePtr &state) {
	static const std::string grounding_sql = "drev_solve_grounding_sql";
	RegisterScalar(
	    connection, state,
	    {grounding_sql, 1, DUCKDB_TYPE_VARCHAR,
		 [](CallContext &call, const std::vector<Arg> &args) -> ScalarOutput { return GroundingSql(call, args[0]); }});
	AggregateFunction function(duckdb_create_aggregate_function());
	duckdb_aggregate_function_set_name(function.get(), solve::kFeedFunction);
	LogicalType integer = MakeType(DUCKDB_TYPE_INTEGER), text = MakeType(DUCKDB_TYPE_VARCHAR),
	            real = MakeType(DUCKDB_TYPE_DOUBLE), blob = MakeType(DUCKDB_TYPE_BLOB);
	LogicalType texts(duckdb_create_list_type(text.get()));
	for (duckdb_logical_type parameter : {integer.get(), texts.get(), real.get()}) {
		duckdb_aggregate_function_add_parameter(function.get(), parameter);
	}
	duckdb_aggregate_function_set_return_type(function.get(), blob.get());
	duckdb_aggregate_function_set_functions(function.get(), PointerStateSize, InitInput<FeedInput>, Update, Combine,
	                                        Finalize);
	duckdb_aggregate_function_set_destructor(function.get(), DestroyInputs<FeedInput>);
	// A row without a coefficient, or a key that is NULL, is still a row.
	duckdb_aggregate_function_set_special_handling(function.get());
	if (duckdb_register_aggregate_function(connection, function.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not register function ") + solve::kFeedFunction);
	}
}

} // namespace drev
