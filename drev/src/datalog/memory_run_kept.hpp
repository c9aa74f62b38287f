// What the in-memory road keeps of a relation of pairs it evaluated whole, so
// that the next evaluation after an edit extends the fixpoint from the base
// pairs it added (and, for a closure, takes away what the pairs it removed
// derived) and writes just that change, instead of reading the table back
// and deriving every pair again. See drev/README.md,
// "Kept fixpoints".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datalog/memory.hpp"

namespace drev::memory_run {

// A stratum of one head table as its last whole evaluation left it: the keys'
// codes, and per relation of its rules (in the order the rules were shaped)
// every distinct pair: a base relation's as read, the head's every row of the
// table (stored by hand or derived). True of the table only while nothing but
// the in-memory road wrote it since, which its writers see to: the engine's
// other roads forget it before they write, and the host forgets tables
// written around the rules (drev_datalog_forget_kept).
struct KeptPairs {
	uint64_t version = 0;           // the catalog version the rules were read under
	std::vector<std::string> reads; // per relation, the read of a base relation (empty for the head)
	memory::KeyDictionary keys;
	std::vector<memory::Relation> relations;
	std::vector<bool> recursive;
	size_t head = 0;
	std::vector<std::pair<memory::Code, memory::Code>> hand; // the table's rows stored by hand
};

// The most pairs a kept state holds, all its relations together: past it the
// memory held between evaluations (8 bytes a pair, and its indexes) is not
// worth what it saves, and the table is derived whole every time.
constexpr size_t kKeptPairs = size_t(1) << 23;

// Takes the state kept for `table` away (nothing when none is kept): whoever
// writes the table next keeps it again, or leaves it forgotten.
std::optional<KeptPairs> TakeKeptPairs(const std::string &table);
// Keeps `kept` for `table`, unless it holds more than kKeptPairs.
void KeepPairs(const std::string &table, KeptPairs kept);
// Forgets what is kept for each of `tables` (every table when nothing is
// named); one of the engine's own tables named forgets them all.
void ForgetKeptPairs(const std::optional<std::vector<std::string>> &tables);
// While one lives on a thread, evaluations there may use what is kept: the
// caller vouches that writes made around the rules to the tables they write
// were reported (drev_datalog_forget_kept). The host's forms of
// drev_evaluate_datalog_rules (those given a request count) make one; any
// other evaluation reads its tables back, as if nothing were kept.
class KeptPairsTrusted {
public:
	KeptPairsTrusted();
	~KeptPairsTrusted();
	KeptPairsTrusted(const KeptPairsTrusted &) = delete;
	KeptPairsTrusted &operator=(const KeptPairsTrusted &) = delete;

private:
	bool had_;
};
bool KeptPairsTrustedHere();

// How many evaluations extended a kept fixpoint instead of deriving it again
// (in the process): what tests read to know which road an evaluation took.
uint64_t KeptPairsExtended();
void CountKeptPairsExtended();
// How many of those took away what base pairs lost (memory::RetractClosure)
// instead of deriving the stratum whole.
uint64_t KeptPairsRetracted();
void CountKeptPairsRetracted();

} // namespace drev::memory_run
