// The SQL road of rule evaluation: a stratum evaluated by statements on the
// database, every one built as a plan command (the bodies compiled to plans by
// the compiler, the rounds, the semiring folds and the bookkeeping of derived
// rows around them) and handed to a runner, which prints and runs it. Free of
// DuckDB: the runner is the boundary. See drev/README.md, "Datalog".
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog.hpp"
#include "common/error.hpp"
#include "compiler/command.hpp"
#include "compiler/compiler.hpp"
#include "datalog/program.hpp"

namespace drev {

// A recursion that adds rows this many rounds on is refused.
inline constexpr size_t kMaxRounds = 100000;
// A sum over a cycle never settles; the bound turns that into an error soon.
inline constexpr size_t kMaxSemiringRounds = 10000;

// Where the commands of an evaluation run. `rule` names the rule a command
// acts for (empty: none), for the runner's error messages.
class CommandRunner {
public:
	virtual ~CommandRunner() = default;
	virtual void Execute(const plan::Command &command, const std::string &rule) = 0;
	// Runs a write (INSERT, UPDATE, DELETE, CREATE TABLE AS) and answers the
	// rows it inserted, updated, deleted or made.
	virtual int64_t Changed(const plan::Command &command, const std::string &rule) = 0;
	// Changed, for a command that reads or writes the table `make` makes: a
	// runner that can tell that the command failed for that table's absence
	// runs `make` then and the command again, which spares a statement on
	// every evaluation but the first; this one runs `make` first every time.
	virtual int64_t ChangedMaking(const plan::Command &command, const plan::Command &make, const std::string &rule) {
		Execute(make, rule);
		return Changed(command, rule);
	}
};

// A stratum the rounds cannot evaluate: a body that does not compile, a
// recursion that reaches no fixpoint. The message names the rule.
class RoundsError : public StageError<Stage::Datalog> {
public:
	using StageError::StageError;
};

// A stratum of plain rows that reads none of its own (every write into a
// table with the same columns): evaluated once, it can be compared with what
// its heads derived last time and write only the difference, which after a
// small change is small.
bool WritesDifference(const DatalogStratum &stratum);

// Evaluates one stratum by SQL: answers the rows added, changed or taken away.
// A non-recursive stratum of plain rows writes only the difference from what
// its heads derived last time; any other has what its heads derived last
// time taken back, and is grown in rounds to its fixpoint.
int64_t RunSqlRounds(const DatalogStratum &stratum, const CatalogSnapshot &catalog, const CompileOptions &options,
                     CommandRunner &runner);

// Where the rows a head added last time are kept, so the next evaluation can
// take them back: a fact whose support was deleted does not survive.
std::string TrackTable(const DatalogWrite &write);
// Where a value head keeps, per key it set, the value the column held before
// the head first set it (a value stored by hand, or the column's default), so
// that the value comes back when the head stops deriving one there (a key it
// set without a held row held no value, and gets none back). For a
// relationship's value, `__drev_held__<table>__<value column>` keeps the
// (source, target, value) of each pair stored by hand that a fold improved:
// the take-back puts the value back and leaves the pair.
std::string HeldTable(const DatalogWrite &write);
// The columns of the track table: the key of a value head, the pair of a
// relationship's value, every column of a row head.
std::vector<std::string> TrackColumnNames(const DatalogWrite &write);

// Makes the track table when it is missing.
plan::Command CreateTrackTableCommand(const DatalogWrite &write);

// For an entity head stating fields (DatalogWrite::entity_key), the condition
// keeping the rows of `alias` whose key no row of the head's table holds: an
// entity that exists (stored by hand, or by a load) is left as it stands, not
// created again under its key. Nothing for any other head.
plan::ScalarPtr EntityNotHeld(const DatalogWrite &write, const std::string &alias);
// Makes the held table of a value head when it is missing: (key, column), or
// for a relationship's value the bridge's (source, target, value).
plan::Command CreateHeldTableCommand(const DatalogWrite &write);
// Records, for the keys `keys` (a statement answering one column named k)
// that the head is about to set and has not set before, the value the column
// holds now.
plan::Command HoldValuesCommand(const DatalogWrite &write, std::unique_ptr<plan::Statement> keys);
// The commands that take away what the stratum's heads added last time (rows
// stored by hand stay, held values come back), each with the rule it acts for.
std::vector<std::pair<std::string, plan::Command>> TakeBackCommands(const DatalogStratum &stratum);

} // namespace drev
