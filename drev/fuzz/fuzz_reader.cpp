// Fuzz target for the AST reader and compiler: any input either reads and
// compiles, or is refused with the engine's own errors; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <string>

#include "compiler/compiler.hpp"
#include "reader/ast.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	std::string text(reinterpret_cast<const char *>(data), size);
	static const drev::CatalogSnapshot catalog;
	try {
		drev::Node node = drev::ParseAst(text);
		// whatever reads must write back to text that reads to the same tree
		std::string canonical = drev::WriteAst(node);
		if (drev::WriteAst(drev::ParseAst(canonical)) != canonical) {
			__builtin_trap();
		}
		drev::Compile(node, catalog, drev::CompileOptions {});
	} catch (const drev::AstParseError &) {
	} catch (const drev::CompileError &) {
	}
	return 0;
}
