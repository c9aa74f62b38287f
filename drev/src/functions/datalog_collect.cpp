// See datalog_collect.hpp.
#include "functions/datalog_collect.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

namespace drev {

namespace {

const char *const kCollectFunction = "drev_datalog_collect";

// The open collectors by token. One is closed only after the statement
// calling it has returned.
std::mutex collectors_mutex;
std::map<uint64_t, memory::PairCollector *> collectors;
uint64_t next_token = 1;

void Collect(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) noexcept {
	try {
		idx_t rows = duckdb_data_chunk_get_size(input);
		auto *answer = static_cast<int64_t *>(duckdb_vector_get_data(output));
		if (rows == 0) {
			return;
		}
		auto token = duckdb_data_chunk_get_vector(input, 0);
		auto left = duckdb_data_chunk_get_vector(input, 1), right = duckdb_data_chunk_get_vector(input, 2);
		uint64_t *token_valid = duckdb_vector_get_validity(token);
		memory::PairCollector *collector = nullptr;
		if (!token_valid || duckdb_validity_row_is_valid(token_valid, 0)) {
			std::lock_guard lock(collectors_mutex);
			auto found = collectors.find(uint64_t(static_cast<int64_t *>(duckdb_vector_get_data(token))[0]));
			collector = found == collectors.end() ? nullptr : found->second;
		}
		if (!collector) {
			throw std::runtime_error(std::string(kCollectFunction) +
			                         ": no collector is open under that token (one exists only while the engine "
			                         "reads a relation back)");
		}
		uint64_t *left_valid = duckdb_vector_get_validity(left), *right_valid = duckdb_vector_get_validity(right);
		collector->Add(static_cast<int64_t *>(duckdb_vector_get_data(left)),
		               static_cast<int64_t *>(duckdb_vector_get_data(right)), left_valid, right_valid, rows);
		for (idx_t row = 0; row < rows; ++row) {
			bool taken = (!left_valid || duckdb_validity_row_is_valid(left_valid, row)) &&
			             (!right_valid || duckdb_validity_row_is_valid(right_valid, row));
			answer[row] = taken ? 1 : 0;
		}
	} catch (const std::exception &error) {
		duckdb_scalar_function_set_error(info, error.what());
	} catch (...) {
		duckdb_scalar_function_set_error(info, "drev: unknown error while collecting pairs");
	}
}

} // namespace

OpenCollector::OpenCollector(memory::PairCollector &collector) {
	std::lock_guard lock(collectors_mutex);
	token_ = next_token++;
	collectors[token_] = &collector;
}

OpenCollector::~OpenCollector() {
	std::lock_guard lock(collectors_mutex);
	collectors.erase(token_);
}

std::string OpenCollector::Call(const std::string &left, const std::string &right) const {
	return std::string(kCollectFunction) + "(" + std::to_string(token_) + ", " + left + ", " + right + ")";
}

std::unique_ptr<plan::Statement> OpenCollector::Read(plan::RelPtr rows, const std::string &alias,
                                                     const std::string &left, const std::string &right) const {
	std::vector<plan::ScalarPtr> args;
	args.push_back(plan::MakeLiteral(plan::LiteralKind::Number, std::to_string(token_)));
	args.push_back(plan::MakeColumn(alias, left));
	args.push_back(plan::MakeColumn(alias, right));
	auto sum = std::make_unique<plan::Scalar>();
	sum->kind = plan::ScalarKind::Aggregate;
	sum->name = "sum";
	sum->args.push_back(plan::MakeFunction(kCollectFunction, std::move(args)));
	std::vector<plan::ProjectItem> items;
	items.push_back({std::move(sum), "n"});
	return plan::MakeStatement(plan::MakeProject(std::move(rows), std::move(items)));
}

void RegisterDatalogCollect(duckdb_connection connection) {
	ScalarFunction function(duckdb_create_scalar_function());
	duckdb_scalar_function_set_name(function.get(), kCollectFunction);
	LogicalType bigint = MakeType(DUCKDB_TYPE_BIGINT);
	for (int parameter = 0; parameter < 3; ++parameter) {
		duckdb_scalar_function_add_parameter(function.get(), bigint.get());
	}
	duckdb_scalar_function_set_return_type(function.get(), bigint.get());
	// Never folded or shared between calls: each call's effect is the point.
	duckdb_scalar_function_set_volatile(function.get());
	// Rows with a missing key reach the function, which skips them.
	duckdb_scalar_function_set_special_handling(function.get());
	duckdb_scalar_function_set_function(function.get(), Collect);
	if (duckdb_register_scalar_function(connection, function.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not register function ") + kCollectFunction);
	}
}

} // namespace drev
