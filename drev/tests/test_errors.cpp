// Every error the engine raises for a caller is a drev::Error naming its
// stage: one catch takes each stage's own error type, and a refusal from
// deep inside a stage (a graph kernel's option, the AST reader) carries the
// stage it came from.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "catalog/mapping.hpp"
#include "common/error.hpp"
#include "compiler/compile_error.hpp"
#include "datalog/sql_rounds.hpp"
#include "engine/interrupt.hpp"
#include "graph/algorithms.hpp"
#include "graph/edge_rows.hpp"
#include "inference/feature_encoding.hpp"
#include "inference/model_file.hpp"
#include "inference/onnx_metadata.hpp"
#include "ivm/incremental_view.hpp"
#include "ivm/view_query.hpp"
#include "paths/walk.hpp"
#include "reader/ast.hpp"
#include "solve/highs_library.hpp"
#include "solve/problem_grounding.hpp"

using namespace drev;

namespace {

struct StageCase {
	const char *name;
	std::function<void()> raise;
	Stage stage;
};

// The stage an error thrown by `raise` names, failing when it is not a drev::Error.
std::optional<Stage> StageOf(const std::function<void()> &raise, std::string &message) {
	try {
		raise();
	} catch (const Error &error) {
		message = error.what();
		return error.stage();
	} catch (...) {
		return std::nullopt;
	}
	return std::nullopt;
}

TEST(Errors, EveryStagesErrorIsAnErrorOfItsStage) {
	std::vector<StageCase> cases = {
	    {"catalog", [] { throw CatalogError("x"); }, Stage::Catalog},
	    {"mapping", [] { throw MappingError("x"); }, Stage::Catalog},
	    {"compiler", [] { throw CompileError("x"); }, Stage::Compiler},
	    {"datalog rounds", [] { throw RoundsError("x"); }, Stage::Datalog},
	    {"views", [] { throw ivm::ViewError("x"); }, Stage::Views},
	    {"view query", [] { throw ivm::ViewQueryError("x"); }, Stage::Views},
	    {"edge rows", [] { throw EdgeRowError("x"); }, Stage::Graph},
	    {"paths", [] { throw paths::PathError("x"); }, Stage::Paths},
	    {"problem", [] { throw solve::ProblemError("x"); }, Stage::Solver},
	    {"solver library", [] { throw solve::HighsUnavailable("x"); }, Stage::Solver},
	    {"encoding", [] { throw inference::EncodingError("x"); }, Stage::Inference},
	    {"model format", [] { throw inference::ModelFormatError("x"); }, Stage::Inference},
	    {"interrupt", [] { throw InterruptedError(); }, Stage::Engine},
	    // refusals from inside a stage
	    {"AST text", [] { ParseAst("[14,"); }, Stage::Reader},
	    {"model file", [] { inference::ReadModelFile("/nonexistent/drev/model.onnx", "", "drev_f"); },
	     Stage::Inference},
	    {"graph option",
	     [] {
		     graph::Csr g = graph::Csr::Build(2, {{0, 1, 1}}, {false, false, graph::Aggregator::None});
		     graph::RunAlgorithm(g, *graph::FindAlgorithm("louvain"), {{"max_sweeps", "0"}}, {});
	     },
	     Stage::Graph},
	    {"graph parameter",
	     [] {
		     graph::Csr g = graph::Csr::Build(2, {{0, 1, 1}}, {false, false, graph::Aggregator::None});
		     graph::RunAlgorithm(g, *graph::FindAlgorithm("pagerank"), {{"max_iter", "ten"}}, {});
	     },
	     Stage::Graph},
	};
	for (auto &c : cases) {
		std::string message;
		auto stage = StageOf(c.raise, message);
		ASSERT_TRUE(stage.has_value()) << c.name << " is not a drev::Error";
		EXPECT_EQ(*stage, c.stage) << c.name << ": " << StageName(*stage) << ", " << message;
	}
}

} // namespace
