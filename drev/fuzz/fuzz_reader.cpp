// Fuzz target for the engine's parsers and its compiler (AST reader, compiler
// against a catalog holding every kind of entry, mapping strings): any input
// either compiles, or is refused with the engine's own error, whose message
// begins "drev: "; nothing else may happen, and whatever reads writes back to
// the same text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "catalog/mapping.hpp"
#include "compiler/compiler.hpp"
#include "reader/ast.hpp"

namespace {

drev::SnapshotRef MakeCatalog() {
	static drev::Catalog catalog;
	catalog.UpsertConcept({"Person", "person", {"id"}, {}, false});
	catalog.UpsertConcept({"Company", "company", {"id"}, {}, false});
	catalog.UpsertConcept({"Item", "item", {"id"}, {}, false});
	catalog.UpsertConcept({"Book", "book", {"id"}, {"Item"}, false});
	catalog.UpsertConcept({"Flight", "flight", {"carrier", "number"}, {}, false});
	catalog.UpsertConcept({"Adult", "adult", {"id"}, {}, false});
	catalog.UpsertConcept({"Top", "top_cte", {"id"}, {}, false});
	catalog.MarkConceptSynthetic("Top");
	catalog.UpsertProperty({"Person", "name", "name"});
	catalog.UpsertProperty({"Person", "age", "age"});
	catalog.UpsertProperty({"Company", "name", "name"});
	catalog.UpsertProperty({"Top", "value", "col_0"});
	for (auto [source, name, target, mapping] : std::initializer_list<std::array<const char *, 4>> {
	         {"Person", "employer", "Company", "FK:employer_id"},
	         {"Company", "staff", "Person", "FKT:employer_id"},
	         {"Person", "knows", "Person", "JT:rel_person_knows_person:source_id:target_id"},
	         {"Person", "tag", "", "JV:rel_person_tag:source_id:tag"},
	         {"Person", "score", "", "JV:rel_person_score:source_id:score!day"},
	         {"Person", "rates", "Company", "JT:rel_person_rates_company:source_id:target_id!year#stars"},
	         {"Person", "owns", "Item", "JT:rel_person_owns_item:source_id:target_id@-q"}}) {
		catalog.UpsertRelationship({source, name, target, drev::ParseMapping(mapping), mapping});
	}
	catalog.UpsertForeignKey({"person", "employer_id", "company", "id", false});
	catalog.UpsertForeignKey({"rel_person_knows_person", "target_id", "person", "id", true});
	catalog.UpsertView("Adult", "SELECT id, name, age FROM person WHERE age >= 30");
	return catalog.Snapshot();
}

const drev::SelectChecker kChecker = [](std::string_view sql, std::string_view context) {
	if (sql.find(')') != std::string_view::npos) {
		throw drev::CompileError("drev: " + std::string(context) + " refused");
	}
};

void Compile(const drev::Node &node, const drev::CatalogSnapshot &catalog, bool elimination) {
	drev::CompileOptions options;
	options.check_select = &kChecker;
	options.no_asserted_key_elimination = !elimination;
	try {
		drev::Compile(node, catalog, options);
	} catch (const drev::CompileError &error) {
		if (std::string_view(error.what()).substr(0, 6) != "drev: ") {
			__builtin_trap();
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	std::string text(reinterpret_cast<const char *>(data), size);
	static const drev::SnapshotRef catalog = MakeCatalog();
	static const drev::CatalogSnapshot empty;
	try {
		drev::Node node = drev::ParseAst(text);
		// whatever reads must write back to text that reads to the same tree
		std::string canonical = drev::WriteAst(node);
		if (drev::WriteAst(drev::ParseAst(canonical)) != canonical) {
			__builtin_trap();
		}
		Compile(node, catalog, true);
		Compile(node, catalog, false);
		Compile(node, empty, true);
	} catch (const drev::AstParseError &) {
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
