// drev_onnx_quantile_regress(model_path, x_sql, y_sql): a quantile-regression
// graph run with the labelled rows as its context.
//
// x_sql yields an id column and then the feature columns; its first rows, as
// many as y_sql yields labels, are the context rows (paired in order with the
// labels), every further row is predicted. Both texts are the library's own and
// run as checked SELECTs on the engine's connection. The graph's contract:
// inputs "x_context" float [n_context, F], "y_context" float [n_context] and
// "x_query" float [n_query, F]; output "quantiles" float [n_query, Q]. Each
// answer row holds the query row's id (as text) and its Q quantiles, ascending.
#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "compiler/command.hpp"
#include "compiler/printer.hpp"
#include "engine/chunk_cells.hpp"
#include "functions/functions.hpp"
#include "inference/model_file.hpp"
#include "inference/onnx_runtime.hpp"

namespace drev {

namespace {

constexpr const char *kFunction = "drev_onnx_quantile_regress";

struct QuantileBind {
	ModelCaller caller;
	std::string model_path, x_sql, y_sql;
};

struct QuantileRow {
	std::string id;
	std::vector<double> quantiles;
};

struct QuantileScan {
	std::vector<QuantileRow> rows;
	size_t at = 0;
};

[[noreturn]] void Refuse(const std::string &why) {
	throw FunctionError(std::string(kFunction) + ": " + why);
}

// SELECT q.* FROM (<text>) AS q, checked as one SELECT first.
std::string CheckedRead(ExtensionState &state, const std::string &text, const std::string &what) {
	state.CheckSelect()(text, std::string(kFunction) + "'s " + what);
	auto scan = std::make_unique<plan::Rel>();
	scan->kind = plan::RelKind::Scan;
	scan->source = plan::ScanSource::Sql;
	scan->sql = text;
	scan->alias = "q";
	auto star = std::make_unique<plan::Scalar>();
	star->kind = plan::ScalarKind::Star;
	star->alias = "q";
	std::vector<plan::ProjectItem> items;
	items.push_back({std::move(star), ""});
	return PrintSql(*plan::MakeStatement(plan::MakeProject(std::move(scan), std::move(items))));
}

struct XRows {
	std::vector<std::string> ids;
	std::vector<float> features; // row-major
	size_t width = 0;
};

XRows ReadX(SqlSession &sql, const std::string &statement) {
	XRows rows;
	std::vector<duckdb_type> types;
	sql.Scan(
	    statement,
	    [&](const std::vector<duckdb_type> &columns) {
		    if (columns.size() < 2) {
			    Refuse("the feature query must yield an id column and at least one feature column");
		    }
		    types = columns;
		    rows.width = columns.size() - 1;
	    },
	    [&](duckdb_data_chunk chunk) {
		    idx_t count = duckdb_data_chunk_get_size(chunk);
		    duckdb_vector ids = duckdb_data_chunk_get_vector(chunk, 0);
		    for (idx_t r = 0; r < count; ++r) {
			    if (!CellValid(ids, r)) {
				    Refuse("the feature query yields a row without an id");
			    }
			    if (types[0] == DUCKDB_TYPE_VARCHAR) {
				    rows.ids.emplace_back(CellText(ids, r));
			    } else if (auto digits = CellIntegerText(ids, types[0], r)) {
				    rows.ids.push_back(std::move(*digits));
			    } else {
				    Refuse("the feature query's id column must be text or an integer");
			    }
			    for (size_t c = 1; c < types.size(); ++c) {
				    duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, c);
				    if (!CellValid(vector, r)) {
					    Refuse("feature column " + std::to_string(c) + " is NULL in the row with id " +
					           rows.ids.back() + "; fill missing values before predicting");
				    }
				    auto number = CellNumber(vector, types[c], r);
				    if (!number) {
					    Refuse("feature column " + std::to_string(c) + " is not numeric; cast it to DOUBLE");
				    }
				    rows.features.push_back(static_cast<float>(*number));
			    }
		    }
	    });
	return rows;
}

std::vector<float> ReadY(SqlSession &sql, const std::string &statement) {
	std::vector<float> labels;
	duckdb_type type = DUCKDB_TYPE_INVALID;
	sql.Scan(
	    statement,
	    [&](const std::vector<duckdb_type> &columns) {
		    if (columns.size() != 1) {
			    Refuse("the label query must yield exactly one column");
		    }
		    type = columns[0];
	    },
	    [&](duckdb_data_chunk chunk) {
		    idx_t count = duckdb_data_chunk_get_size(chunk);
		    duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, 0);
		    for (idx_t r = 0; r < count; ++r) {
			    auto number = CellValid(vector, r) ? CellNumber(vector, type, r) : std::nullopt;
			    if (!number) {
				    Refuse("the label query must yield numbers, none of them NULL");
			    }
			    labels.push_back(static_cast<float>(*number));
		    }
	    });
	return labels;
}

void RequireInput(const inference::OnnxSession &session, const char *name, size_t rank) {
	const auto *spec = session.FindInput(name);
	if (!spec || spec->type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || spec->shape.size() != rank) {
		Refuse(std::string("the model has no float input \"") + name + "\" of " + std::to_string(rank) +
		       (rank == 1 ? " axis" : " axes"));
	}
}

void Regress(ExtensionState &state, const QuantileBind &bind, QuantileScan &scan) {
	std::string model = inference::ReadModelFile(bind.model_path, "", kFunction);
	SqlSession sql(state.Sql(), bind.caller.connection);
	// The caller's statements fail in DuckDB's words: said with which one failed.
	XRows x;
	std::vector<float> y;
	try {
		x = ReadX(sql, CheckedRead(state, bind.x_sql, "feature query"));
	} catch (const InternalSqlError &error) {
		Refuse(std::string("the feature query failed: ") + error.what());
	}
	try {
		y = ReadY(sql, CheckedRead(state, bind.y_sql, "label query"));
	} catch (const InternalSqlError &error) {
		Refuse(std::string("the label query failed: ") + error.what());
	}
	size_t context = y.size();
	if (context > x.ids.size()) {
		Refuse("the label query yields " + std::to_string(context) + " labels for " + std::to_string(x.ids.size()) +
		       " feature rows");
	}
	size_t queries = x.ids.size() - context;
	if (queries == 0) {
		return;
	}
	if (context == 0) {
		// A graph given an empty context answers with whatever its reductions make of nothing.
		Refuse("the label query yields no labels -- at least one labelled row is needed as context");
	}
	const inference::OnnxRuntime &runtime = inference::LoadRuntime(bind.caller.runtime_path);
	inference::OnnxSession session(runtime, model);
	RequireInput(session, "x_context", 2);
	RequireInput(session, "y_context", 1);
	RequireInput(session, "x_query", 2);
	int64_t width = static_cast<int64_t>(x.width);
	float *context_rows = x.features.data();
	float *query_rows = x.features.data() + context * x.width;
	std::vector<inference::TensorInput> inputs = {
	    {"x_context", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {static_cast<int64_t>(context), width}, context_rows,
	     context * x.width * sizeof(float)},
	    {"y_context", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {static_cast<int64_t>(context)}, y.data(),
	     context * sizeof(float)},
	    {"x_query", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {static_cast<int64_t>(queries), width}, query_rows,
	     queries * x.width * sizeof(float)},
	};
	inference::FloatTensor out = session.Run(inputs, "quantiles");
	if (out.shape.size() != 2 || out.shape[0] != static_cast<int64_t>(queries)) {
		Refuse("the model's \"quantiles\" do not hold one row per row to predict");
	}
	size_t count = static_cast<size_t>(out.shape[1]);
	scan.rows.reserve(queries);
	for (size_t i = 0; i < queries; ++i) {
		QuantileRow row;
		row.id = std::move(x.ids[context + i]);
		row.quantiles.assign(out.values.begin() + i * count, out.values.begin() + (i + 1) * count);
		std::sort(row.quantiles.begin(), row.quantiles.end());
		scan.rows.push_back(std::move(row));
	}
}

void Bind(duckdb_bind_info info) noexcept {
	try {
		auto data = std::make_unique<QuantileBind>();
		BindModelCall(info, kFunction, {"model path", "feature query", "label query"},
		              {&data->model_path, &data->x_sql, &data->y_sql}, data->caller);
		LogicalType text = MakeType(DUCKDB_TYPE_VARCHAR);
		LogicalType real = MakeType(DUCKDB_TYPE_DOUBLE);
		LogicalType list(duckdb_create_list_type(real.get()));
		duckdb_bind_add_result_column(info, "id", text.get());
		duckdb_bind_add_result_column(info, "quantiles", list.get());
		duckdb_bind_set_bind_data(info, data.release(), [](void *ptr) { delete static_cast<QuantileBind *>(ptr); });
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, MessageOf(error).c_str());
	}
}

void Init(duckdb_init_info info) noexcept {
	try {
		auto *state = static_cast<StatePtr *>(duckdb_init_get_extra_info(info));
		auto *bind = static_cast<QuantileBind *>(duckdb_init_get_bind_data(info));
		auto scan = std::make_unique<QuantileScan>();
		Regress(**state, *bind, *scan);
		duckdb_init_set_init_data(info, scan.release(), [](void *ptr) { delete static_cast<QuantileScan *>(ptr); });
		duckdb_init_set_max_threads(info, 1);
	} catch (const std::exception &error) {
		duckdb_init_set_error(info, MessageOf(error).c_str());
	}
}

void Scan(duckdb_function_info info, duckdb_data_chunk output) noexcept {
	try {
		auto &scan = *static_cast<QuantileScan *>(duckdb_function_get_init_data(info));
		size_t count = std::min<size_t>(duckdb_vector_size(), scan.rows.size() - scan.at);
		duckdb_vector ids = duckdb_data_chunk_get_vector(output, 0);
		duckdb_vector lists = duckdb_data_chunk_get_vector(output, 1);
		size_t total = 0;
		for (size_t i = 0; i < count; ++i) {
			total += scan.rows[scan.at + i].quantiles.size();
		}
		if (duckdb_list_vector_reserve(lists, total) == DuckDBError ||
		    duckdb_list_vector_set_size(lists, total) == DuckDBError) {
			throw std::runtime_error(std::string(kFunction) + ": could not size the quantile lists");
		}
		auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(lists));
		auto *values = static_cast<double *>(duckdb_vector_get_data(duckdb_list_vector_get_child(lists)));
		size_t offset = 0;
		for (size_t i = 0; i < count; ++i) {
			const QuantileRow &row = scan.rows[scan.at + i];
			duckdb_vector_assign_string_element_len(ids, i, row.id.data(), row.id.size());
			entries[i].offset = offset;
			entries[i].length = row.quantiles.size();
			std::copy(row.quantiles.begin(), row.quantiles.end(), values + offset);
			offset += row.quantiles.size();
		}
		scan.at += count;
		duckdb_data_chunk_set_size(output, count);
	} catch (const std::exception &error) {
		duckdb_function_set_error(info, MessageOf(error).c_str());
	}
}

} // namespace

void RegisterOnnxQuantileRegress(duckdb_connection connection, const StatePtr &state) {
	TableFunction function(duckdb_create_table_function());
	duckdb_table_function_set_name(function.get(), kFunction);
	LogicalType text = MakeType(DUCKDB_TYPE_VARCHAR);
	for (int i = 0; i < 3; ++i) {
		duckdb_table_function_add_parameter(function.get(), text.get());
	}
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
