// Fuzz target for the engine's parsers (AST reader and compiler, mapping
// strings): any input either reads, or is refused with the engine's own errors;
// nothing else may happen, and whatever reads writes back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "catalog/mapping.hpp"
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
	try {
		// the reader is strict, so every accepted mapping string is canonical
		if (drev::FormatMapping(drev::ParseMapping(text)) != text) {
			__builtin_trap();
		}
	} catch (const drev::MappingError &) {
	}
	return 0;
}
