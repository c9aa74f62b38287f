// See row_source.hpp.
#include "datalog/row_source.hpp"

#include <map>
#include <mutex>

namespace drev {

namespace {

std::mutex sources_mutex;
std::map<uint64_t, const RowSource *> sources;
uint64_t next_token = 1;

} // namespace

OpenRowSource::OpenRowSource(const RowSource &source) {
	std::lock_guard lock(sources_mutex);
	token_ = next_token++;
	sources[token_] = &source;
}

OpenRowSource::~OpenRowSource() {
	std::lock_guard lock(sources_mutex);
	sources.erase(token_);
}

std::string OpenRowSource::Scan() const {
	return std::string(kRowsFunction) + "(" + std::to_string(token_) + ")";
}

plan::RelPtr OpenRowSource::Rows(const std::string &alias, std::vector<std::string> columns) const {
	std::vector<plan::ScalarPtr> token;
	token.push_back(plan::MakeLiteral(plan::LiteralKind::Number, std::to_string(token_)));
	return plan::MakeFunctionScan(kRowsFunction, std::move(token), alias, std::move(columns));
}

const RowSource *FindOpenRowSource(uint64_t token) {
	std::lock_guard lock(sources_mutex);
	auto found = sources.find(token);
	return found == sources.end() ? nullptr : found->second;
}

} // namespace drev
