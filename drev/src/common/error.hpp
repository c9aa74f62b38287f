// The root of every error the engine raises for a caller: a message written
// for the user and the stage of the pipeline that raised it. Each stage's
// own error (CompileError, CatalogError, PathError, ...) is a drev::Error,
// so one catch takes them all and can tell where a failure came from; the
// functions' firewall (functions/, engine/scalar.cpp) hands the message to
// DuckDB. std::logic_error stays for broken invariants of the engine itself.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace drev {

// The stages in the order data flows through the engine (see drev/README.md).
enum class Stage : uint8_t {
	Reader,    // AST text
	Catalog,   // concepts, relationships and their mappings
	Compiler,  // AST to SQL
	Datalog,   // rule evaluation
	Views,     // incremental views
	Graph,     // graph algorithms and their edges
	Paths,     // path search
	Solver,    // prescriptive problems
	Inference, // model files, encodings and the ONNX runtime
	Geometry,  // spatial functions
	Engine,    // the registered functions, the engine's own statements, interrupts
};

constexpr const char *StageName(Stage stage) {
	switch (stage) {
	case Stage::Reader:
		return "reader";
	case Stage::Catalog:
		return "catalog";
	case Stage::Compiler:
		return "compiler";
	case Stage::Datalog:
		return "datalog";
	case Stage::Views:
		return "views";
	case Stage::Graph:
		return "graph";
	case Stage::Paths:
		return "paths";
	case Stage::Solver:
		return "solver";
	case Stage::Inference:
		return "inference";
	case Stage::Geometry:
		return "geometry";
	case Stage::Engine:
		return "engine";
	}
	return "engine"; // not reached: every stage is named above
}

class Error : public std::runtime_error {
public:
	Error(Stage stage, const std::string &message) : std::runtime_error(message), stage_(stage) {
	}
	Stage stage() const noexcept {
		return stage_;
	}

private:
	Stage stage_;
};

// A stage's own error type: `Error` with the stage fixed.
template <Stage kStage>
class StageError : public Error {
public:
	explicit StageError(const std::string &message) : Error(kStage, message) {
	}
};

} // namespace drev
