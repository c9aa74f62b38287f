// Lowering: the bound tree into the relational plan, resolving every name
// against the catalog.
//
// A query is lowered scope by scope. A scope is one conjunctive block: the
// units it ranges over (tables of variables, bridges of relationships, targets
// of foreign keys) and the conjuncts that hold between them. The query itself
// is a scope; so is every negation (its own variables are quantified inside
// it, never joined outside), and every operand of a disjunction (joins that
// only one operand needs stay existential inside it). When a scope is done its
// units are placed into one join tree, each condition at the first join where
// all its units are present; a negated scope becomes an ANTI JOIN or a
// NOT EXISTS, a disjunct with units of its own an EXISTS.
//
// One file per concern: lower_query.cpp (statements, projections, grouping,
// options), lower_expression.cpp (scalars and conditions),
// lower_relationships.cpp (columns, relationship calls, navigation),
// lower_negation.cpp (variable ownership, negated scopes),
// lower_set_operation.cpp, join_placement.cpp (a finished scope as a join tree).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "compiler/bound.hpp"
#include "compiler/catalog_lookup.hpp"
#include "compiler/compiler.hpp"
#include "compiler/plan.hpp"

namespace drev {

struct Scope;

// The refusal of an aggregate per keys that the query's answer does not group by.
inline constexpr const char *kUngroupedPerKeys =
    "an aggregate grouped by keys the query is not grouped by is not compiled yet: select those keys beside it (or drop .per)";

// A query grouped by an aggregate's value needs that value per key first: an
// aggregate over rows of its own (its conditions' variables read nowhere else)
// is, one over the query's own rows is not.
inline constexpr const char *kGroupedByOwnAggregate =
    "an aggregate's .per(...) is grouped by a value that is itself an aggregate over the query's own rows, "
    "which one query cannot group by: give that aggregate rows of its own, over variables only its "
    ".where(...) reads (count(Part).per(n) with n = count(Sale).per(Part).where(Sale.part(Part))), "
    "or select the value beside its key in a query of its own and group that query's rows";

// The column numbering a CTE-backed concept's rows when a count needs them told apart.
inline constexpr const char *kRowIdentity = "drev_row";

// One FROM item of a scope.
struct Unit {
	// Walk: the rows of a path search (lower_paths.cpp), read by column name, keyed by path_id.
	enum class Role : uint8_t { Variable, Wrapper, Generated, Walk };
	Role role = Role::Variable;
	std::string alias;
	plan::RelPtr scan;                      // a Scan relation
	const ConceptEntry *entry = nullptr;    // the concept behind it, when registered
	std::string concept_name;               // also for a view without a concept entry
	bool synthetic = false;                 // a CTE-backed concept: no key column
	bool optional = false;                  // joined with LEFT JOIN
	bool optional_by_flag = false;          // the query made it optional; never made required again
	// Columns whose values pick at most one row of the scan (a bridge's key); a
	// registered concept's table is keyed by its identity without this.
	std::vector<std::string> unique_columns;
	const bound::Expr *variable = nullptr;  // the declaring VARIABLE node
};

struct Conjunct {
	plan::ScalarPtr expr;
	// A condition that brings a unit in (a navigation step, a relationship, a
	// bridge's keys): it belongs in that unit's ON clause, optional or not.
	bool link = false;
};

// A primitive variable's binding: the equality (or valued relationship call,
// or indexed member read) that gives it its value, lowered on first use.
struct PrimitiveBinding {
	const bound::Expr *conjunct = nullptr; // the binding conjunct; the COLUMN node of an indexed read
	const bound::Expr *value = nullptr;    // the other side of the equality; null for a bridge column
	std::string bridge_column;             // a valued call or indexed read: the bridge column it binds
	bool lowering = false;
	plan::ScalarPtr lowered;
};

struct Scope {
	enum class Kind : uint8_t { Query, Negation, Branch };
	Kind kind = Kind::Query;
	Scope *parent = nullptr;
	std::vector<std::unique_ptr<Unit>> units;           // in FROM order of creation
	std::map<std::string, Unit *> variables;            // variable and wrapper units by alias
	std::map<std::string, Unit *> shared_joins;         // generated units by what they join
	std::map<std::string, PrimitiveBinding> primitives; // primitive variables bound here
	std::set<const bound::Expr *> binding_conjuncts;
	std::vector<Conjunct> conjuncts;
	// A relationship call was lowered here: whether the scope has a row is a
	// fact, true or false, never unknown.
	bool relates = false;
	// Negated conjuncts wait until the scope's positive part is lowered, so
	// the joins they can share are known; then each becomes a scope of its own.
	std::vector<const bound::Expr *> pending_negations;
	std::vector<std::unique_ptr<Scope>> negations;
};

// What the whole compile learns while lowering, reported in the result.
struct LoweringReport {
	bool rests_on_asserted_keys = false;
};

class StatementLowerer {
public:
	StatementLowerer(const CatalogSnapshot &catalog, const CompileOptions &options, std::set<std::string> &aliases);

	plan::Statement Lower(const bound::Statement &statement);

private:
	const CatalogSnapshot &catalog_;
	const CompileOptions &options_;
	// Every alias in use anywhere in the compile, so generated ones never clash.
	std::set<std::string> &aliases_;
	// CTE names of the query being lowered: a synthetic concept reads its CTE.
	std::set<std::string> cte_names_;
	// Owner of each variable of the query being lowered: the negation it is
	// quantified in, or nullptr for the query scope.
	std::map<std::string, const bound::Expr *> owners_;
	std::map<std::string, const bound::Expr *> declarations_;
	const bound::Query *query_ = nullptr;
	bool grouped_ = false;
	// Lower the query in one join even when its aggregates read different variables.
	bool keep_one_join_ = false;
	// Variables the query scope owns in the query a split part comes from: the
	// part keeps them there (quantified when it does not read them), never
	// inside a negation that alone mentions them in the part.
	std::set<std::string> kept_in_query_;
	// Valued relationship calls already lowered, and the bridge each joined.
	std::map<const bound::Expr *, Unit *> valued_calls_;
	// The owner of the variables of an aggregated query that only its row
	// filters mention: they are quantified in one EXISTS, so they never
	// multiply the rows the aggregates see.
	bound::Expr existential_;
	// The query's group keys, by fingerprint: an aggregate's per keys must be among them.
	std::set<std::string> group_fingerprints_;
	// Aggregates with the scalar flag: one value over the whole query, filled
	// in once the query's FROM and WHERE are placed.
	struct PendingScalar {
		plan::Scalar *placeholder;
		plan::ScalarPtr aggregate;
	};
	std::vector<PendingScalar> pending_scalars_;
	// Counts of a variable lowered in the query being lowered: each counts its
	// distinct keys until the query's FROM shows the variable's rows cannot repeat.
	struct EntityCount {
		plan::Scalar *aggregate;
		Unit *unit;
		bool scalar;
	};
	std::vector<EntityCount> entity_counts_;

	// lower_query.cpp
	plan::Statement LowerQuery(const bound::Query &query);
	std::vector<plan::Cte> LowerCtes(const bound::Query &query);
	std::set<std::string> FixedByGroups(const bound::Query &query) const;
	bool ProjectsJoinedPerAggregate(const bound::Query &query) const;
	bool GroupedOnlyForRowValues(const bound::Query &query, bool aggregated) const;
	// Groups by the columns a HAVING condition reads beside its aggregates, of
	// variables the groups fix; refuses a condition reading any other row value.
	void GroupHavingReads(const bound::Query &query, const Scope &scope,
	                      const std::vector<const bound::Expr *> &having_filters,
	                      const std::vector<plan::ScalarPtr> &having, std::vector<plan::ScalarPtr> &groups) const;
	std::vector<plan::ProjectItem> LowerProjections(const std::vector<bound::Expr> &projections, Scope &scope);
	std::string CheckedSql(const std::string &sql, const std::string &context);

	// lower_set_operation.cpp
	plan::Statement LowerSetOperation(const bound::SetOperation &set_operation);

	// lower_expression.cpp
	plan::ScalarPtr LowerValue(const bound::Expr &expr, Scope &scope, bool optional_context = false);
	plan::ScalarPtr LowerCondition(const bound::Expr &expr, Scope &scope);
	void LowerConjunct(const bound::Expr &expr, Scope &scope);
	// A conjunction as the conjunct list of a scope: bindings first, then each conjunct.
	void LowerConjunctTree(const bound::Expr &expr, Scope &scope);
	void LowerConjuncts(const std::vector<bound::Expr> &conjuncts, Scope &scope);
	void LowerConjunctList(const std::vector<const bound::Expr *> &conjuncts, Scope &scope);
	void FindPrimitiveBindings(const std::vector<const bound::Expr *> &conjuncts, Scope &scope);
	plan::ScalarPtr LowerPrimitive(const bound::Expr &variable, Scope &scope);
	plan::ScalarPtr LowerCompare(const bound::Expr &expr, Scope &scope, bool optional_context);
	plan::ScalarPtr LowerDisjunction(const bound::Expr &expr, Scope &scope, bool optional_context);
	plan::ScalarPtr LowerPresence(const bound::Expr &expr, Scope &scope);
	plan::ScalarPtr LowerFunction(const bound::Expr &expr, Scope &scope, bool optional_context);
	plan::ScalarPtr LowerEmbedded(const bound::Expr &expr);
	void AddConjunct(Scope &scope, plan::ScalarPtr condition, bool link = false);

	// lower_relationships.cpp
	Unit *AddVariable(Scope &scope, const bound::Expr &variable);
	Unit *FindVariable(Scope &scope, const std::string &alias, const bound::Expr &at);
	Unit *FindVariableOrNull(Scope &scope, const std::string &alias);
	plan::ScalarPtr VariableKey(Unit &unit, const bound::Expr &at);
	// What tells one entity of the variable from another: its key, or for a
	// CTE-backed concept the number of its row in the CTE.
	plan::ScalarPtr RowIdentity(Unit &unit, const bound::Expr &at);
	plan::ScalarPtr StoredKey(Unit &unit, bool qualified, const bound::Expr &at);
	plan::ScalarPtr LowerColumn(const bound::Expr &column, Scope &scope, bool optional_context);
	void LowerNavigation(const bound::Expr &variable, Scope &scope);
	void LowerRelationshipCall(const bound::Expr &call, Scope &scope);
	void Relate(Scope &scope, Unit &source, const RelationshipEntry &relationship, Unit &target, bool optional,
	            const bound::Expr &at);
	Unit *LowerValuedCall(const bound::Expr &call, Scope &scope);
	Unit *RelationshipJoin(Scope &scope, Unit &source, const RelationshipEntry &relationship, Unit *target,
	                       const std::vector<const bound::Expr *> &index_values, bool optional, const bound::Expr &at);
	plan::ScalarPtr LowerRelationshipProperty(const bound::Expr &column, Scope &scope, bool optional_context);
	PrimitiveBinding *FindBinding(Scope &scope, const std::string &name, Scope **owner = nullptr);
	// Binds each unbound primitive in an index slot of `column`, the read of an
	// indexed member, to the index column of the bridge row it reads.
	void BindIndexSlots(const bound::Expr &column, Scope &scope);
	// The bridge unit that `column`, the read of an indexed member, joins.
	Unit *IndexedMemberBridge(const bound::Expr &column, Scope &scope);
	Unit *AddGenerated(Scope &scope, const std::string &key, const std::string &alias_hint, plan::RelPtr scan,
	                   bool optional);
	Unit *FindShared(Scope &scope, const std::string &key, bool required);
	const RelationshipEntry &RequireRelationship(Unit &source, const std::string &name, const bound::Expr &at);

	// lower_graph.cpp
	// A graph-algorithm call's unit: the rows the algorithm answers, joined to
	// the call's node arguments; lowered once per call.
	Unit *LowerGraphCall(const bound::Expr &call, Scope &scope);
	std::map<const bound::Expr *, Unit *> graph_calls_;

	// lower_paths.cpp
	// A walk variable's unit: the rows its path search answers.
	void AddWalk(Unit &unit, const bound::Expr &variable);
	// The query's filters on the walk's start variable alone, lowered against the scan of its sources.
	plan::ScalarPtr StartFilters(const std::string &start_alias, const std::string &concept_name,
	                             const std::string &scan_alias, const ConceptEntry &entry);
	// A walk's ends joined to the variables that stand for them, once every variable of the scope is in.
	void LinkWalk(const bound::Expr &variable, Scope &scope);
	std::string UniqueAlias(const std::string &hint);

	// lower_aggregate.cpp
	plan::ScalarPtr LowerAggregate(const bound::Expr &expr, Scope &scope);
	// Counts of a variable whose rows the query's FROM holds at most once per
	// group count rows, not distinct keys.
	void CountUniqueEntities(const Scope &scope, const std::vector<plan::ScalarPtr> &groups, bool rollup);
	plan::ScalarPtr LowerWindow(const bound::Expr &expr, Scope &scope);
	plan::ScalarPtr LowerCaseArm(const bound::Expr &expr, Scope &scope);
	plan::ScalarPtr LowerTop(const bound::Expr &expr, Scope &scope);
	// count(...) compared with 0 as EXISTS or NOT EXISTS over the count's own rows.
	plan::ScalarPtr LowerExistence(const bound::Expr &compare, const bound::Expr &count, Scope &scope);
	// Variables of an aggregated query that only row filters mention become existential_'s.
	void FindExistentialVariables(const bound::Query &query, const std::vector<const bound::Expr *> &row_filters);
	// Variables of the query scope that only aggregates read: what they range
	// over is what the aggregates see, never a condition on the query's rows.
	std::set<std::string> AggregateOnlyVariables(const bound::Query &query,
	                                             const std::vector<const bound::Expr *> &row_filters,
	                                             const std::vector<const bound::Expr *> &having_filters);
	void FillScalarAggregates(const plan::Rel &from, const plan::Scalar &where,
	                          const std::vector<plan::ScalarPtr> &groups);
	// The aggregates of the query's projections, sort keys and HAVING filters
	// into `aggregates`, and into `outside` every variable read beside them
	// (group keys, those parts, `row_filters`) with the variables each one's
	// navigation starts from.
	void SplitReadsOutsideAggregates(const bound::Query &query, const std::vector<const bound::Expr *> &row_filters,
	                                 const std::vector<const bound::Expr *> &having_filters,
	                                 std::set<std::string> &outside, std::vector<const bound::Expr *> &aggregates);
	// Aggregates of one query that read different variables would see each
	// other's rows repeated in one join: the aggregates by the variables they
	// read when that happens (each class is then computed over its own rows),
	// empty when one join serves them all. Refuses shapes that cannot split.
	std::vector<std::vector<const bound::Expr *>> RepeatedRowClasses(
	    const bound::Query &query, const std::vector<const bound::Expr *> &having_filters);
	// lower_split_aggregates.cpp: each class of aggregates in a grouped
	// subquery of its own, joined on the group keys.
	plan::Statement LowerSplitAggregates(const bound::Query &query,
	                                     const std::vector<std::vector<const bound::Expr *>> &classes,
	                                     const std::vector<const bound::Expr *> &having_filters);

	// lower_negation.cpp
	void FindOwners(const bound::Query &query);
	std::unique_ptr<Scope> LowerNegatedScope(const bound::Expr &negation, Scope &outer);
	void AddOwnedVariables(const bound::Expr *owner, Scope &scope);
	// Whether some variable is quantified in `owner`.
	bool OwnsVariables(const bound::Expr &owner) const;
	void LowerNegations(Scope &scope);
	plan::ScalarPtr Collapse(Scope &scope);

	// join_placement.cpp: the scope's units as one join tree and what stays in WHERE
	struct Placed {
		plan::RelPtr from;
		plan::ScalarPtr where;
	};
	Placed PlaceJoins(Scope &scope);

	// lower_chosen_rows.cpp: the query's rows, picked by `row_picks` (QUALIFY
	// conditions) and `limit` in the order of `order`, as a derived table;
	// every column `readers` and the pending scalar aggregates read is re-read from it.
	plan::RelPtr ChooseRowsFirst(Placed placed, std::vector<plan::ScalarPtr> row_picks,
	                             std::vector<plan::SortItem> order, const std::optional<std::string> &limit,
	                             const std::vector<plan::ScalarPtr *> &readers);

	// lower_per_key.cpp: per-key aggregates whose own conditions range over
	// variables nothing else in the query reads, each a grouped derived table
	// LEFT JOINed to the query on its keys.
	std::set<const bound::Expr *> per_key_tables_;
	// The same aggregates in the order the query names them.
	std::vector<const bound::Expr *> per_key_order_;
	// The derived tables' units in the query scope, joined once the rest is placed.
	std::vector<Unit *> per_key_units_;
	// Those only row conditions read, each lowered as a correlated scalar subquery.
	std::set<const bound::Expr *> per_key_subqueries_;
	// The variables of the query's rows, other than its keys, that each one's
	// conditions read (every one fixed by the groups): its table is per them too.
	std::map<const bound::Expr *, std::vector<std::string>> per_key_correlated_;
	// Whether the query being lowered read one as a subquery.
	bool per_key_subquery_lowered_ = false;
	struct HeldPerKeyTables {
		std::vector<std::pair<std::string, plan::RelPtr>> scans;
		std::vector<Conjunct> conjuncts;
	};
	// Finds them in the query (after FindOwners) and quantifies their own variables there.
	void FindPerKeyTables(const bound::Query &query);
	// Whether `expr` reads an aggregate of the query's groups (not a derived table's value).
	bool ReadsGroups(const bound::Expr &expr) const;
	plan::ScalarPtr LowerPerKeyTable(const bound::Expr &expr, Scope &scope);
	// Takes the derived tables and every condition reading them out of the scope before its joins are placed.
	HeldPerKeyTables HoldPerKeyTables(Scope &scope);
	void JoinPerKeyTables(Placed &placed, HeldPerKeyTables held);
	// Whether the scope's rows are one per group of `groups` (every unit's key
	// fixed by the groups or by rows already single) and `values` read no aggregate.
	bool RowsAreGroups(const Scope &scope, const std::vector<plan::ScalarPtr> &groups,
	                   const std::vector<const plan::Scalar *> &values) const;
};

// Literals and input members of the aggregates the compiler writes (path
// search, graph algorithms), in lower_paths.cpp.
plan::ScalarPtr NumberLiteral(int64_t value);
plan::ScalarPtr TextLiteral(const std::string &value);
plan::ScalarPtr NullLiteral();
// A list of texts; typed VARCHAR[] even when empty.
plan::ScalarPtr TextListLiteral(const std::vector<std::string> &values);
// SELECT values AS names FROM scan, as one member of a UNION ALL.
std::unique_ptr<plan::Statement> ProjectedMember(std::vector<plan::ScalarPtr> values,
                                                 const std::vector<std::string> &names, plan::RelPtr scan);

// The gate on the reads of a graph the engine may keep (lower_kept_graph.cpp):
// `cte` computes the graph's key and whether its rows must be read, and every
// table scan of the members given now reads only then. `kept` is false (and
// nothing changed) when a member reads something other than tables.
// `budget`, when given, is the cache's byte budget the CTE hands the engine
// (as text) in place of the setting read on the connection that runs it: a
// statement run on the engine's own connection carries its caller's.
struct KeptGraphGate {
	bool kept = false;
	std::string name; // the CTE's name; its columns are "graph" and "read"
	plan::Cte cte;
	std::shared_ptr<const plan::Statement> key; // the key alone (its column "graph"), asking nothing
	// With epoch keys: the key's static half and the tables whose held epochs
	// follow it, in order ("<static>:<epoch>:<epoch>...").
	std::string held_prefix;
	std::vector<std::string> held_tables;
};
// How a gate keys its graph where the library holds a table's epoch and where it holds none.
enum class GraphKeys : uint8_t {
	// Each table's held epoch, else its row count and hash sum (a scalar
	// subquery a table, planned even when every epoch is held).
	EpochsElseRowPrints,
	// The held epochs alone, the key NULL where one is missing
	// (CompileOptions::epoch_keys: the caller holds them, or runs another text).
	HeldEpochs,
	// The held epochs, else "<sql hash>:" graph::kKeyByReadRows: the rows are
	// read and the reader keys the graph by a fingerprint of the rows it read
	// (a reader that can: the path searches). The shortest text that stays
	// right wherever it runs.
	EpochsElseReadRows,
};
KeptGraphGate GateGraphReads(const std::vector<plan::Statement *> &members, const std::string &consumer,
                             const std::function<std::string(const std::string &)> &unique_alias,
                             const std::optional<std::string> &budget = std::nullopt,
                             GraphKeys keys = GraphKeys::EpochsElseRowPrints);

// What a statement reads, for a fingerprint of its input computed the way the
// kept graph's is: each table by its name's parts, with the columns read of it
// (none: the whole row). Null when the statement reads what no table's rows
// stand for: SQL text, a table function, a parameter, a CTE or a function
// whose value changes from one run to the next.
using TableColumns = std::map<std::vector<std::string>, std::set<std::string>>;
std::optional<TableColumns> TablesRead(const plan::Statement &statement);

// One statement over the (table, columns) parts, in order; the parts of one
// table are read in one scan when they stand next to each other. It answers a
// row a table, VARCHAR columns: the table's place, its row count, then for
// each of its parts the sum of its rows' hashes over those columns (the whole
// row for none; NULL with no rows, and past the table's last part).
std::string TableFingerprintSql(const std::vector<std::pair<std::vector<std::string>, std::set<std::string>>> &parts);
// One row per table of `tables`: its place in the list as text, then its row
// count as text.
std::string TableRowCountSql(const std::vector<std::vector<std::string>> &tables);
// The rows of TableFingerprintSql(parts) as each part's print, "<count>.<sum>"
// ("<count>" with no rows), joined by ':' in the parts' order.
std::string TableFingerprintText(const std::vector<std::pair<std::vector<std::string>, std::set<std::string>>> &parts,
                                 const std::vector<std::vector<std::optional<std::string>>> &rows);

// Entry point used by Compile.
plan::Statement LowerStatement(const bound::Statement &statement, const CatalogSnapshot &catalog,
                               const CompileOptions &options);

[[noreturn]] void RefuseAt(const bound::Expr &expr, const std::string &message);

// The count of an existence test (count(...) == 0 or != 0, without per keys or
// the scalar flag), or nullptr when `expr` is no such comparison.
const bound::Expr *ExistenceCount(const bound::Expr &expr);
// A count that can stand in an existence test.
bool IsExistenceCount(const bound::Expr &expr);
// The library writes the negation of an equality a == b as (a != b) OR NOT (a
// IS NOT NULL), so that a row without a value of a satisfies it too. For that
// shape (b not the null literal): its != comparison; otherwise nullptr. When
// variables occur only inside it (a navigation's step), it is the negation of
// a == b over them: NOT EXISTS, as any negation.
const bound::Expr *NegatedEquality(const bound::Expr &expr);
// Whether `scalar` is the column `alias`.`column`.
bool IsColumn(const plan::Scalar &scalar, const std::string &alias, const std::string &column);
// The aliases of `scope`'s units whose rows its FROM holds at most once per
// group: those in `single`, and each unit whose unique columns are all group
// keys or equal to values read from such units alone.
std::set<std::string> UnitsHeldOnce(const Scope &scope, const std::vector<plan::ScalarPtr> &groups,
                                    std::set<std::string> single);

// Whether an aggregate (outside existence tests, windows and embedded queries) is in `expr`.
bool HoldsAggregate(const bound::Expr &expr);
// HoldsAggregate, with the `skip` aggregates read as plain values (a case arm's
// condition is judged whole).
bool HoldsAggregateBesides(const bound::Expr &expr, const std::set<const bound::Expr *> &skip);
// Whether a window function or a per-group top is in `expr` (outside embedded queries).
bool HoldsWindow(const bound::Expr &expr);

} // namespace drev
