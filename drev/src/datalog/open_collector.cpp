// See open_collector.hpp.
#include "datalog/open_collector.hpp"

#include "datalog/open_tokens.hpp"

namespace drev {

namespace {

OpenTokens<memory::PairCollector> &Collectors() {
	static OpenTokens<memory::PairCollector> collectors;
	return collectors;
}

} // namespace

OpenCollector::OpenCollector(memory::PairCollector &collector) : token_(Collectors().Open(&collector)) {
}

OpenCollector::~OpenCollector() {
	Collectors().Close(token_);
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
	auto count = std::make_unique<plan::Scalar>();
	count->kind = plan::ScalarKind::Aggregate;
	count->name = "count"; // no argument: count(*)
	items.push_back({std::move(count), "rows"});
	return plan::MakeStatement(plan::MakeProject(std::move(rows), std::move(items)));
}

memory::PairCollector *FindOpenCollector(uint64_t token) {
	return Collectors().Find(token);
}

} // namespace drev
