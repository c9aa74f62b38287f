// drev_solve_prescriptive(problem_ast, conflict, solution_limit
//                         [, time_limit_sec => seconds]): grounds a PROBLEM
// node against the catalog and the data, solves it with the LP/MIP solver and
// returns its result rows (solve/prescriptive_solve.hpp).
//
// Besides the rows solve/prescriptive_solve.hpp names, a "ground_time" row
// holds the seconds spent reading the problem and its data into the matrix.
//
// The data is read on the engine's own connection, so the problem sees what
// is committed. A problem that cannot be grounded or solved is answered with
// rows saying so, never with an error: the caller records the failure as the
// solve's outcome.
#include <algorithm>
#include <chrono>
#include <map>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "compiler/compiler.hpp"
#include "compiler/lower.hpp"
#include "compiler/printer.hpp"
#include "datalog/table_rebuild.hpp"
#include "engine/interrupt.hpp"
#include "functions/functions.hpp"
#include "solve/basis_cache.hpp"
#include "solve/highs_library.hpp"
#include "solve/prescriptive_solve.hpp"

namespace drev {

namespace {

constexpr const char *kFunction = "drev_solve_prescriptive";

struct SolveBind {
	std::string problem;
	solve::SolveRequest request;
	uint64_t connection = 0;
	std::string refusal; // a parameter the call cannot run with
};

// The report's rows point into the problem and its grounding: all three live
// as long as the scan.
struct SolveScan {
	solve::ProblemSpec problem;
	solve::GroundProblem ground;
	solve::SolveReport report;
	// Made once the report is whole.
	std::optional<solve::SolveReport::Reader> reader;
};

struct Column {
	const char *name;
	duckdb_type type;
};

constexpr Column kColumns[] = {
    {"element_type", DUCKDB_TYPE_VARCHAR}, {"name", DUCKDB_TYPE_VARCHAR},        {"key", DUCKDB_TYPE_VARCHAR},
    {"value", DUCKDB_TYPE_DOUBLE},         {"in_conflict", DUCKDB_TYPE_BIGINT},  {"status", DUCKDB_TYPE_VARCHAR},
    {"reduced_cost", DUCKDB_TYPE_DOUBLE},  {"basis_status", DUCKDB_TYPE_VARCHAR}, {"sol_index", DUCKDB_TYPE_BIGINT},
};

bool IsNullValue(const Value &value) {
	return !value || duckdb_is_null_value(value.get());
}

void Bind(duckdb_bind_info info) noexcept {
	try {
		auto data = std::make_unique<SolveBind>();
		Value problem(duckdb_bind_get_parameter(info, 0));
		Value conflict(duckdb_bind_get_parameter(info, 1));
		Value limit(duckdb_bind_get_parameter(info, 2));
		Value time_limit(duckdb_bind_get_named_parameter(info, "time_limit_sec"));
		if (IsNullValue(problem)) {
			throw std::invalid_argument(std::string(kFunction) + ": the problem text must not be NULL");
		}
		data->problem = TakeVarchar(problem.get());
		data->request.conflict = !IsNullValue(conflict) && duckdb_get_bool(conflict.get());
		data->request.solution_limit = IsNullValue(limit) ? 1 : duckdb_get_int64(limit.get());
		if (data->request.solution_limit < 1) {
			throw std::invalid_argument(std::string(kFunction) + ": solution_limit must be >= 1, got " +
			                            std::to_string(data->request.solution_limit));
		}
		if (!IsNullValue(time_limit)) {
			double seconds = duckdb_get_double(time_limit.get());
			if (!(seconds > 0.0)) {
				throw std::invalid_argument(std::string(kFunction) +
				                            ": time_limit_sec must be a positive number of seconds");
			}
			data->request.time_limit_sec = seconds;
		}
		duckdb_client_context raw_context = nullptr;
		duckdb_table_function_get_client_context(info, &raw_context);
		ClientContext context(raw_context);
		if (context) {
			data->connection = duckdb_client_context_get_connection_id(context.get());
			duckdb_config_option_scope scope = DUCKDB_CONFIG_OPTION_SCOPE_INVALID;
			Value path(duckdb_client_context_get_config_option(context.get(), solve::kSettingHighsLibraryPath, &scope));
			if (!IsNullValue(path)) {
				data->request.library_path = TakeVarchar(path.get());
			}
		}
		for (const Column &column : kColumns) {
			LogicalType type = MakeType(column.type);
			duckdb_bind_add_result_column(info, column.name, type.get());
		}
		duckdb_bind_set_bind_data(info, data.release(), [](void *ptr) { delete static_cast<SolveBind *>(ptr); });
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, MessageOf(error).c_str());
	}
}

// Reads one grounding query's chunks: VARCHAR columns, then maybe one DOUBLE.
void ReadChunk(duckdb_data_chunk chunk, size_t text_columns, bool has_coefficient,
               const std::function<void(const solve::GroundRow &)> &emit) {
	idx_t rows = duckdb_data_chunk_get_size(chunk);
	std::vector<duckdb_string_t *> texts(text_columns);
	std::vector<uint64_t *> valid(text_columns + 1);
	for (size_t c = 0; c < text_columns; ++c) {
		duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, c);
		texts[c] = static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector));
		valid[c] = duckdb_vector_get_validity(vector);
	}
	double *coefficients = nullptr;
	if (has_coefficient) {
		duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, text_columns);
		coefficients = static_cast<double *>(duckdb_vector_get_data(vector));
		valid[text_columns] = duckdb_vector_get_validity(vector);
	}
	solve::GroundRow row;
	row.texts.resize(text_columns);
	for (idx_t r = 0; r < rows; ++r) {
		for (size_t c = 0; c < text_columns; ++c) {
			if (valid[c] && !duckdb_validity_row_is_valid(valid[c], r)) {
				row.texts[c].reset();
			} else {
				row.texts[c].emplace(duckdb_string_t_data(&texts[c][r]), duckdb_string_t_length(texts[c][r]));
			}
		}
		row.coefficient.reset();
		if (has_coefficient && (!valid[text_columns] || duckdb_validity_row_is_valid(valid[text_columns], r))) {
			row.coefficient = coefficients[r];
		}
		emit(row);
	}
}

// The tables the last grounding read cannot all be read any more.
struct StaleGrounding {};

// A query's fingerprint from the prints of the table parts it reads; none
// while a part has no print yet.
std::optional<std::string> FingerprintOf(const std::vector<solve::TablePart> &parts,
                                         const std::function<const std::string *(const solve::TablePart &)> &print_of) {
	std::string fingerprint;
	for (auto &part : parts) {
		const std::string *print = print_of(part);
		if (!print) {
			return std::nullopt;
		}
		fingerprint += *print + ':';
	}
	return fingerprint;
}

void SolveProblem(ExtensionState &state, const SolveBind &bind, SolveScan &scan) {
	// A request while the problem is grounded stops the solve that follows too.
	InterruptBaseline baseline(WatchStart());
	SqlSession sql(state.Sql(), bind.connection);
	CompileOptions options;
	options.check_select = &state.CheckSelect();
	SnapshotRef catalog = state.catalog.Snapshot();
	// The problem's solver, taken out for this solve, with the rows of its
	// last grounding. It is put back only after a run that ended: one that
	// threw (an interrupt, a refused model) holds a model no copy describes.
	std::unique_ptr<solve::LiveSolver> live = state.solvers.Take(bind.problem);
	if (!live) {
		live = std::make_unique<solve::LiveSolver>();
	}
	solve::KeptGrounding &kept = live->grounding;
	solve::GroundMemo next;
	// Each table part's "<count>.<sum>" in this grounding's snapshot. A part
	// whose columns include another's stands for it too: a change of any of
	// its columns changes its print, so the narrower one is never stale.
	std::map<solve::TablePart, std::string> prints;
	std::vector<solve::TablePart> used_parts;
	std::map<std::string, std::vector<solve::TablePart>> query_parts;
	auto print_of = [&](const solve::TablePart &part) -> const std::string * {
		for (auto at = prints.lower_bound({part.first, {}}); at != prints.end() && at->first.first == part.first; ++at) {
			const std::set<std::string> &held = at->first.second;
			// No columns: the whole row, which covers every part.
			if (held.empty() || (!part.second.empty() && std::includes(held.begin(), held.end(),
			                                                           part.second.begin(), part.second.end()))) {
				return &at->second;
			}
		}
		return nullptr;
	};
	auto fingerprint_parts = [&](const std::vector<solve::TablePart> &parts) {
		std::vector<solve::TablePart> missing;
		for (auto &part : parts) {
			if (!print_of(part) && std::find(missing.begin(), missing.end(), part) == missing.end()) {
				missing.push_back(part);
			}
		}
		if (missing.empty()) {
			return;
		}
		auto rows = sql.Query(TableFingerprintSql(missing));
		std::string text = rows.empty() || rows[0].empty() || !rows[0][0] ? std::string() : *rows[0][0];
		size_t at = 0;
		for (auto &part : missing) {
			size_t end = text.find(':', at);
			prints[part] = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
			at = end == std::string::npos ? text.size() : end + 1;
		}
	};
	// The parts the last grounding read, one a table over all the columns
	// read of it: a single hash sum a table before the first query.
	auto merged = [](const std::vector<solve::TablePart> &parts) {
		std::map<std::vector<std::string>, std::set<std::string>> tables;
		std::set<std::vector<std::string>> whole;
		for (auto &[table, columns] : parts) {
			if (columns.empty()) {
				whole.insert(table);
			}
			tables[table].insert(columns.begin(), columns.end());
		}
		std::vector<solve::TablePart> out;
		for (auto &[table, columns] : tables) {
			out.emplace_back(table, whole.count(table) ? std::set<std::string>() : columns);
		}
		return out;
	};
	// Names each query before the grounder runs it: its SQL, and its
	// fingerprint when the prints of every part it reads were taken before
	// the first query. The compiled text is handed on to `run`.
	const Node *identified = nullptr;
	std::string identified_sql;
	auto compile = [&](const Node &query) {
		try {
			return CompilePlan(query, catalog, options);
		} catch (const CompileError &error) {
			throw solve::ProblemError(std::string("a part of the problem does not compile: ") + error.what() +
			                          " (in " + WriteAst(query) + ")");
		}
	};
	solve::IdentifyGroundQuery identify = [&](const Node &query) {
		CompiledPlan compiled = compile(query);
		solve::QueryIdentity identity;
		identity.sql = PrintSql(compiled.plan);
		identified = &query;
		identified_sql = identity.sql;
		if (std::optional<TableColumns> reads = TablesRead(compiled.plan)) {
			std::vector<solve::TablePart> parts(reads->begin(), reads->end());
			for (auto &part : parts) {
				if (std::find(used_parts.begin(), used_parts.end(), part) == used_parts.end()) {
					used_parts.push_back(part);
				}
			}
			identity.fingerprint = FingerprintOf(parts, print_of);
			query_parts[identity.sql] = std::move(parts);
		}
		return identity;
	};
	solve::RunGroundQuery run = [&](const Node &query, size_t text_columns, bool has_coefficient,
	                                const std::function<void(const solve::GroundRow &)> &emit) {
		std::string text = &query == identified ? identified_sql : PrintSql(compile(query).plan);
		sql.Scan(
		    text,
		    [&](const std::vector<duckdb_type> &types) {
			    size_t expected = text_columns + (has_coefficient ? 1 : 0);
			    bool shaped = types.size() == expected;
			    for (size_t c = 0; shaped && c < types.size(); ++c) {
				    shaped = types[c] == (c < text_columns ? DUCKDB_TYPE_VARCHAR : DUCKDB_TYPE_DOUBLE);
			    }
			    if (!shaped) {
				    throw std::logic_error("drev: a grounding query answered columns of unexpected types");
			    }
		    },
		    [&](duckdb_data_chunk chunk) { ReadChunk(chunk, text_columns, has_coefficient, emit); });
	};
	auto started = std::chrono::steady_clock::now();
	try {
		scan.problem = solve::ReadProblem(ParseAst(bind.problem));
		// One snapshot for every read of the grounding and its fingerprints.
		auto held = sql.Hold();
		auto ground = [&] {
			InTransaction(sql, [&] {
				try {
					fingerprint_parts(merged(kept.parts));
				} catch (const InternalSqlError &) {
					throw StaleGrounding {};
				}
				scan.ground = solve::Ground(scan.problem, catalog, run, identify, kept.memo, next);
			// In the same snapshot as the rows: what the next grounding compares with.
			fingerprint_parts(merged(used_parts));
			for (auto &[key, entry] : next.entries) {
				auto parts = query_parts.find(entry.sql);
				if (parts != query_parts.end()) {
					entry.fingerprint = FingerprintOf(parts->second, print_of).value_or("");
				}
			}
			});
		};
		try {
			ground();
		} catch (const StaleGrounding &) {
			// A table the last grounding read is gone (the catalog maps the
			// problem elsewhere now): grounded afresh, as a first solve is.
			kept = {};
			prints.clear();
			used_parts.clear();
			query_parts.clear();
			next = {};
			ground();
		}
	} catch (const AstParseError &error) {
		scan.report = solve::FailureReport(std::string("the problem text does not parse: ") + error.what());
		return;
	} catch (const solve::ProblemError &error) {
		scan.report = solve::FailureReport(error.what());
		return;
	} catch (const InternalSqlError &error) {
		scan.report = solve::FailureReport(std::string("reading the problem's data failed: ") + error.what());
		return;
	}
	double grounding = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
	// What this grounding read is what the next one compares with.
	kept.memo = std::move(next);
	kept.parts = std::move(used_parts);
	solve::BasisCache &bases = solve::BasisCache::Shared();
	std::optional<solve::SolverBasis> start =
	    bases.Find(bind.problem, scan.ground.model.ColumnCount(), scan.ground.model.RowCount());
	solve::SolveRequest request = bind.request;
	request.start = start ? &*start : nullptr;
	try {
		request.live = live.get();
		scan.report = solve::SolveGrounded(scan.problem, scan.ground, request);
		if (live->changed_in_place()) {
			state.solvers.CountInPlace();
		}
		state.solvers.Keep(bind.problem, std::move(live));
		bases.Keep(bind.problem, std::move(scan.report.basis));
		// Reading the problem and its data, and assembling the matrix: the
		// modelling layer's share of the call, beside the solver's "solve_time".
		solve::ResultRow ground_time;
		ground_time.element_type = "ground_time";
		ground_time.value = grounding;
		scan.report.rows.push_back(ground_time);
	} catch (const solve::HighsUnavailable &error) {
		scan.report = solve::FailureReport(error.what());
	} catch (const std::invalid_argument &error) {
		scan.report = solve::FailureReport(std::string("the solver refused the problem: ") + error.what());
	}
}

void Init(duckdb_init_info info) noexcept {
	try {
		auto *state = static_cast<StatePtr *>(duckdb_init_get_extra_info(info));
		auto *bind = static_cast<SolveBind *>(duckdb_init_get_bind_data(info));
		auto scan = std::make_unique<SolveScan>();
		SolveProblem(**state, *bind, *scan);
		duckdb_init_set_init_data(info, scan.release(), [](void *ptr) { delete static_cast<SolveScan *>(ptr); });
		duckdb_init_set_max_threads(info, 1);
	} catch (const std::exception &error) {
		duckdb_init_set_error(info, MessageOf(error).c_str());
	}
}

void WriteText(duckdb_vector vector, idx_t row, std::optional<std::string_view> text) {
	if (!text) {
		duckdb_vector_ensure_validity_writable(vector);
		duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), row);
		return;
	}
	duckdb_vector_assign_string_element_len(vector, row, text->data(), text->size());
}

// A number column of the output chunk: its vector and its data, taken once per chunk.
template <class T>
struct NumberColumn {
	duckdb_vector vector;
	T *data;

	NumberColumn(duckdb_data_chunk chunk, idx_t column)
	    : vector(duckdb_data_chunk_get_vector(chunk, column)), data(static_cast<T *>(duckdb_vector_get_data(vector))) {
	}

	void Write(idx_t row, const std::optional<T> &number) const {
		if (!number || (std::is_floating_point_v<T> && std::isnan(static_cast<double>(*number)))) {
			duckdb_vector_ensure_validity_writable(vector);
			duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), row);
			return;
		}
		data[row] = *number;
	}
};

void Scan(duckdb_function_info info, duckdb_data_chunk output) noexcept {
	try {
		auto &scan = *static_cast<SolveScan *>(duckdb_function_get_init_data(info));
		if (!scan.reader) {
			scan.reader.emplace(scan.report);
		}
		size_t capacity = duckdb_vector_size();
		// A million instances are a million rows: each column's vector is looked up once a chunk.
		duckdb_vector element_type = duckdb_data_chunk_get_vector(output, 0);
		duckdb_vector name = duckdb_data_chunk_get_vector(output, 1);
		duckdb_vector key = duckdb_data_chunk_get_vector(output, 2);
		NumberColumn<double> value(output, 3);
		NumberColumn<int64_t> in_conflict(output, 4);
		duckdb_vector status = duckdb_data_chunk_get_vector(output, 5);
		NumberColumn<double> reduced_cost(output, 6);
		duckdb_vector basis_status = duckdb_data_chunk_get_vector(output, 7);
		NumberColumn<int64_t> sol_index(output, 8);
		std::string_view final_status(scan.report.status);
		size_t count = 0;
		solve::ResultRow row;
		for (; count < capacity && scan.reader->Next(row); ++count) {
			size_t i = count;
			WriteText(element_type, i, row.element_type);
			WriteText(name, i, row.name);
			WriteText(key, i, row.key);
			value.Write(i, row.value);
			in_conflict.Write(i, row.in_conflict);
			WriteText(status, i, final_status);
			reduced_cost.Write(i, row.reduced_cost);
			WriteText(basis_status, i, row.basis_status);
			sol_index.Write(i, row.sol_index);
		}
		duckdb_data_chunk_set_size(output, count);
	} catch (const std::exception &error) {
		duckdb_function_set_error(info, MessageOf(error).c_str());
	}
}

} // namespace

void RegisterPrescriptiveSolve(duckdb_connection connection, const StatePtr &state) {
	TableFunction function(duckdb_create_table_function());
	duckdb_table_function_set_name(function.get(), kFunction);
	LogicalType text = MakeType(DUCKDB_TYPE_VARCHAR);
	LogicalType boolean = MakeType(DUCKDB_TYPE_BOOLEAN);
	LogicalType integer = MakeType(DUCKDB_TYPE_BIGINT);
	LogicalType real = MakeType(DUCKDB_TYPE_DOUBLE);
	duckdb_table_function_add_parameter(function.get(), text.get());
	duckdb_table_function_add_parameter(function.get(), boolean.get());
	duckdb_table_function_add_parameter(function.get(), integer.get());
	duckdb_table_function_add_named_parameter(function.get(), "time_limit_sec", real.get());
	duckdb_table_function_set_extra_info(function.get(), new StatePtr(state),
	                                     [](void *ptr) { delete static_cast<StatePtr *>(ptr); });
	duckdb_table_function_set_bind(function.get(), Bind);
	duckdb_table_function_set_init(function.get(), Init);
	duckdb_table_function_set_function(function.get(), Scan);
	if (duckdb_register_table_function(connection, function.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not register function ") + kFunction);
	}
}

} // namespace drev
