// Datalog rules made ready to evaluate: each head becomes a write into one
// table, each body a query whose projections are the head's columns, and the
// rules fall into strata (negation only over lower strata).
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "compiler/compiler.hpp"
#include "compiler/bound.hpp"
#include "reader/ast.hpp"

namespace drev {

// The projection name under which an update's body answers the row key.
inline constexpr const char *kUpdateKey = "__drev_key";

// One head of one rule: the rows of `body` go into `table` (`columns`), or,
// for a value head (`update`), each row sets `columns[1]` of the row whose
// `key_column` equals the body's `kUpdateKey`.
struct DatalogWrite {
	std::string rule;  // the registered rule name
	std::string table; // the head's table
	std::vector<std::string> columns;
	bool update = false;
	bool bridge = false; // the pair of a plain bridge table's relationship
	// A relationship carrying a value, folded by a semiring: `columns` are the
	// bridge's (source, target, value) and its rows are keyed by the pair.
	bool pair_value = false;
	std::string key_column;
	// An entity head stating fields beside its concept's key: the key columns.
	// An entity whose key a row of the table holds already is not created again.
	std::vector<std::string> entity_key;
	// A value head's property as the model names it ("Employee.manager") and
	// the concept whose rows it sets, for the refusal of two values for one row.
	std::string member;
	std::string concept_name;
	// The rule's bound body with the head's values as its projections, for
	// the compiler's bound entry (Compile(*body, ...)).
	std::shared_ptr<const bound::Statement> body;
	std::set<std::string> reads;    // tables the body reads
	std::set<std::string> negated;  // tables read under a negation or an aggregate
	// What the rules' dependencies are drawn between: a table's rows ("t"), or
	// one column of it ("t.c") for a value head, a property read or a
	// relationship stored in a column. Writing rows of t changes every t.c.
	std::string relation;
	std::set<std::string> read_relations;
	std::set<std::string> negated_relations;
	std::string semiring;           // lower-cased name; empty for plain rules
	// For a value head over a semiring: its addition as an SQL aggregate
	// ("min", "max", "sum"); the head's value is then folded with it across
	// rules and rounds instead of overwritten. Empty otherwise.
	std::string semiring_add;
};

// A group of writes evaluated together (`relations` they write, in `tables`);
// `recursive` when a write reads a relation of its own group.
struct DatalogStratum {
	std::vector<DatalogWrite> writes;
	std::set<std::string> tables;
	std::set<std::string> relations;
	bool recursive = false;
};

// Turns one registered rule into its writes: binds it (bound::BindRule) and
// resolves its heads and reads against the catalog as lowering does. Throws
// CompileError with a "drev: rule '<name>': ..." message, with the byte
// position of the node at fault, for a rule it cannot evaluate.
std::vector<DatalogWrite> PrepareRule(const std::string &name, const Node &rule, const CatalogSnapshot &catalog);

// Orders the writes into strata by the relations they read and write, lower
// strata first. Throws CompileError naming a rule whose negation or aggregate
// reads its own recursion.
std::vector<DatalogStratum> Stratify(std::vector<DatalogWrite> writes);

// How many times the body of `write` scans `table` (a semi-naive round can
// swap in the new rows for exactly one read): each variable over a concept
// stored in it, each relationship read joining it.
size_t CountReads(const DatalogWrite &write, const std::string &table, const CatalogSnapshot &catalog);

// The catalog with every concept and bridge stored in `table` read from `replacement`.
CatalogSnapshot WithTableReplaced(const CatalogSnapshot &catalog, const std::string &table,
                                  const std::string &replacement);

// The tables the body of `write` reads as compiled: every table its plan scans,
// sub-plans included. Nothing when the body does not compile or holds SQL
// text the engine cannot see into (a view's or a CTE's body); the reads of the
// bound tree then stand. Fewer tables than those reads where the compiler
// needs no scan of a variable's concept table (a registered key says every
// pair's ends are there), so a write to that table alone need not evaluate
// the rule again; a write that breaks such a key drops it at the next recheck,
// which is the caller's sign that every rule must run.
std::optional<std::set<std::string>> PlanReads(const DatalogWrite &write, const CatalogSnapshot &catalog,
                                               const CompileOptions &options);
// The same of a body already compiled to `plan`.
std::optional<std::set<std::string>> TablesScanned(const plan::Statement &plan);

} // namespace drev
