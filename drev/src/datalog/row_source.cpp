// See row_source.hpp.
#include "datalog/row_source.hpp"

#include "datalog/open_tokens.hpp"

namespace drev {

namespace {

OpenTokens<const RowSource> &Sources() {
	static OpenTokens<const RowSource> sources;
	return sources;
}

} // namespace

OpenRowSource::OpenRowSource(const RowSource &source) : token_(Sources().Open(&source)) {
}

OpenRowSource::~OpenRowSource() {
	Sources().Close(token_);
}

plan::RelPtr OpenRowSource::Rows(const std::string &alias, std::vector<std::string> columns) const {
	std::vector<plan::ScalarPtr> token;
	token.push_back(plan::MakeLiteral(plan::LiteralKind::Number, std::to_string(token_)));
	return plan::MakeFunctionScan(kRowsFunction, std::move(token), alias, std::move(columns));
}

const RowSource *FindOpenRowSource(uint64_t token) {
	return Sources().Find(token);
}

} // namespace drev
