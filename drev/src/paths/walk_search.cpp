// The search over the product of the graph and the pattern's automaton.
//
// Edges are deduplicated and sorted by (source, label, target, field) into a
// CSR; the order of a path's hops is the order of those edge ids, and every
// search hands a source's paths over by length, then by that hop order.
//
// Two searches:
// - breadth-first over product states (node, automaton state), one visit each,
//   for ANY, ANY_SHORTEST and REACHABLE under WALK: polynomial, uncounted. FIFO
//   order with edges in id order reaches every product state first along its
//   least path in (length, hop order), so the first accepting state met for a
//   node is that node's answer.
// - breadth-first over partial paths (a pool of (parent, edge) records, one
//   layer per length) for everything else. Each record is counted against the
//   budget. It keeps only records that can still matter:
//   * the record's product state must reach an accepting state of a target
//     that still wants paths (a backward search, redone as targets fill);
//   * under WALK, a product state takes at most k arrivals (SHORTEST_K,
//     ANY_K), or arrivals at its k least lengths (SHORTEST_K_GROUPS; k = 1 for
//     ALL_SHORTEST): a path among a target's k best has a prefix among the k
//     best into every state it passes, because the k better prefixes would
//     continue along the same suffix;
//   * under TRAIL, SIMPLE and ACYCLIC the record's ancestors are checked
//     for the repeated hop or node.
//   Under a restrictor, ANY, ANY_SHORTEST and REACHABLE first take each
//   target's least walk from the product search: when that walk is admitted it
//   is also the least admitted path, and only the other targets are searched.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "engine/interrupt.hpp"
#include "graph/changed_lists.hpp"
#include "paths/walk_regex.hpp"

namespace drev::paths {
namespace {

constexpr uint32_t kNone = UINT32_MAX;
using Step = LabelledAdjacency::Step;
// Product graphs up to this many states use flat arrays; larger ones hash.
constexpr uint64_t kMaxFlatProduct = uint64_t(1) << 27;
// A closure is built over product graphs up to this many states: its three
// searches then hold at most a few hundred MB for a moment.
constexpr uint64_t kMaxClosureProduct = uint64_t(1) << 23;
// Workers are few enough that their scratch arrays together stay under this.
constexpr size_t kMaxThreads = 64;
constexpr uint64_t kWorkerMemory = uint64_t(2) << 30;
// Whatever the budget, a search holds at most this many records and kept hops
// (16 bytes each, about 1 GB): a budget raised past every machine's memory
// then ends in an error, never in the process killed for memory. The paths the
// uncounted product search keeps count here too.
constexpr uint64_t kMaxHeldUnits = uint64_t(64) << 20;

// The per-pattern half of a search over a kept adjacency: the automaton's
// inverse transitions and accepting states, and the adjacency's offsets
// extended over nodes past it (sources that are no node of the graph).
struct Prepared {
	Prepared(const LabelledAdjacency &adjacency, uint32_t node_count, const Automaton &dfa, bool reverse)
	    : dfa(dfa), n(node_count), states(dfa.state_count), labels(dfa.label_count),
	      offset(Extended(adjacency.offset, node_count, extended_offset)), src(adjacency.src), dst(adjacency.dst),
	      lab(adjacency.lab), fld(adjacency.fld), steps(adjacency.steps), roffset(Extended(adjacency.roffset, node_count, extended_roffset)),
	      redge(adjacency.redge) {
		if (node_count < adjacency.node_count) {
			throw PathError("drev: a path search over " + std::to_string(adjacency.node_count) +
			                " nodes was given a node count of " + std::to_string(node_count));
		}
		if (adjacency.label_bound > labels) {
			throw PathError("drev: path search edge " + std::to_string(adjacency.label_edge) + " has label id " +
			                std::to_string(adjacency.label_bound - 1) + ", but the pattern was compiled with " +
			                std::to_string(labels) + " labels");
		}
		flat = uint64_t(n) * states <= kMaxFlatProduct;
		if (reverse) {
			// inverse transitions: (state', label) -> states q with delta(q, label) = state'
			inv_offset.assign(size_t(states) * labels + 1, 0);
			for (uint32_t q = 0; q < states; ++q) {
				for (uint32_t a = 0; a < labels; ++a) {
					uint32_t t = dfa.Next(q, a);
					if (t != kDeadState) {
						++inv_offset[size_t(t) * labels + a + 1];
					}
				}
			}
			std::partial_sum(inv_offset.begin(), inv_offset.end(), inv_offset.begin());
			inv_state.resize(inv_offset.back());
			std::vector<uint32_t> at(inv_offset.begin(), inv_offset.end() - 1);
			for (uint32_t q = 0; q < states; ++q) {
				for (uint32_t a = 0; a < labels; ++a) {
					uint32_t t = dfa.Next(q, a);
					if (t != kDeadState) {
						inv_state[at[size_t(t) * labels + a]++] = q;
					}
				}
			}
		}
		for (uint32_t q = 0; q < states; ++q) {
			if (dfa.accepting[q]) {
				accepting_states.push_back(q);
			}
		}
	}

	uint64_t Key(uint32_t node, uint32_t state) const {
		return uint64_t(node) * states + state;
	}

	// The adjacency's running totals, or a copy carried on over the nodes past it.
	static const std::vector<uint32_t> &Extended(const std::vector<uint32_t> &totals, uint32_t node_count,
	                                             std::vector<uint32_t> &copy) {
		if (totals.size() >= size_t(node_count) + 1) {
			return totals;
		}
		copy = totals;
		copy.resize(size_t(node_count) + 1, totals.back());
		return copy;
	}

	std::vector<uint32_t> extended_offset, extended_roffset; // before the references that may view them
	const Automaton &dfa;
	uint32_t n, states, labels;
	bool flat = true;
	const std::vector<uint32_t> &offset, &src, &dst, &lab, &fld;
	const std::vector<Step> &steps;
	const std::vector<uint32_t> &roffset, &redge;
	std::vector<uint32_t> inv_offset, inv_state;
	std::vector<uint32_t> accepting_states;
};

} // namespace

// A bit per index. Only the product search sets bits, each beside a queue
// entry, so the queue it leaves clears them: a scratch is handed back with
// every bit clear, and a search costs no pass over the whole array.
struct Bits {
	std::vector<uint64_t> words;

	void Fit(size_t size) {
		size_t wanted = (size + 63) / 64;
		if (words.size() < wanted) {
			words.resize(wanted, 0);
		}
	}
	// Sets bit `at`; whether it was clear.
	bool Set(size_t at) {
		uint64_t &word = words[at >> 6], bit = uint64_t(1) << (at & 63);
		if (word & bit) {
			return false;
		}
		word |= bit;
		return true;
	}
	void Clear(size_t at) {
		words[at >> 6] &= ~(uint64_t(1) << (at & 63));
	}
};

struct SearchScratch {
	// One entry of the breadth-first queue over product states.
	struct QueueEntry {
		uint32_t node, state, parent, edge, length;
	};
	Bits visited;  // product states queued (flat product graphs only)
	Bits answered; // nodes the product search has answered
	std::vector<QueueEntry> queue;

	size_t Bytes() const {
		return sizeof(*this) + (visited.words.capacity() + answered.words.capacity()) * sizeof(uint64_t) +
		       queue.capacity() * sizeof(QueueEntry);
	}
};

void SearchScratchDelete::operator()(SearchScratch *scratch) const {
	delete scratch;
}

SearchScratchPtr ScratchShelf::Take(size_t bytes) const {
	std::lock_guard<std::mutex> lock(mutex_);
	// the smallest idle scratch at least `bytes` large, else the largest
	size_t best = idle_.size();
	for (size_t i = 0; i < idle_.size(); ++i) {
		bool fits = idle_[i].second >= bytes;
		if (best == idle_.size() || (fits && (idle_[best].second < bytes || idle_[i].second < idle_[best].second)) ||
		    (!fits && idle_[best].second < bytes && idle_[i].second > idle_[best].second)) {
			best = i;
		}
	}
	if (best == idle_.size()) {
		return SearchScratchPtr(new SearchScratch());
	}
	SearchScratchPtr taken = std::move(idle_[best].first);
	idle_bytes_ -= idle_[best].second;
	idle_.erase(idle_.begin() + std::ptrdiff_t(best));
	return taken;
}

void ScratchShelf::Give(SearchScratchPtr scratch, size_t bytes, size_t room) const {
	std::lock_guard<std::mutex> lock(mutex_);
	if (idle_bytes_ + bytes <= room) {
		idle_bytes_ += bytes;
		idle_.emplace_back(std::move(scratch), bytes);
	}
}

namespace {

// A map from product state to T, cleared in O(1) per use: epoch-stamped flat
// arrays for graphs of ordinary size, a hash map past kMaxFlatProduct.
template <class T>
class ProductMap {
public:
	void Init(const Prepared &prep) {
		flat_ = prep.flat;
		if (flat_) {
			stamp_.assign(size_t(prep.n) * prep.states, 0);
			if constexpr (!std::is_empty_v<T>) {
				value_.assign(size_t(prep.n) * prep.states, T {});
			}
		}
	}
	void Clear() {
		if (!flat_) {
			hashed_.clear();
			return;
		}
		if (++epoch_ == 0) {
			std::fill(stamp_.begin(), stamp_.end(), 0);
			epoch_ = 1;
		}
	}
	// The entry for `key`, default-initialised on first touch; `fresh` tells.
	T &Touch(uint64_t key, bool &fresh) {
		if (!flat_) {
			auto [it, inserted] = hashed_.try_emplace(key);
			fresh = inserted;
			return it->second;
		}
		fresh = stamp_[key] != epoch_;
		if constexpr (std::is_empty_v<T>) {
			stamp_[key] = epoch_;
			return empty_;
		} else {
			if (fresh) {
				stamp_[key] = epoch_;
				value_[key] = T {};
			}
			return value_[key];
		}
	}
	bool Contains(uint64_t key) const {
		return flat_ ? stamp_[key] == epoch_ : hashed_.count(key) != 0;
	}

private:
	bool flat_ = true;
	uint32_t epoch_ = 1;
	std::vector<uint32_t> stamp_;
	std::vector<T> value_;
	std::unordered_map<uint64_t, T> hashed_;
	T empty_ {};
};

struct Empty {};

struct BudgetState {
	uint64_t budget = 0;
	std::string setting;
	std::atomic<uint64_t> used {0};
	// kept paths of the product search: bounded by kMaxHeldUnits alone
	std::atomic<uint64_t> held {0};
	std::atomic<bool> stop {false};
	// made when the search starts: a Ctrl-C after that stops every worker
	InterruptWatch interrupt;
};

// Raised inside a worker told to stop because another one failed.
struct Stopped {};

// Where a worker puts a source's paths: straight to the sink, or into a
// buffer the emitting thread drains in source order.
class Output {
public:
	virtual ~Output() = default;
	virtual void Path(uint32_t target, uint32_t length, uint64_t group, uint64_t rank, const uint32_t *edges,
	                  uint32_t edge_count) = 0;
	// The source reaches the closure's targets (FoundPath::closure).
	virtual void Closure() = 0;
};

// A buffered entry standing for the closure's targets.
constexpr uint32_t kClosureEntry = UINT32_MAX;

struct BufferedPath {
	uint32_t target, length;
	uint64_t group, rank;
	size_t first_hop;
	uint32_t hop_count;
};

struct SourceBuffer {
	std::vector<BufferedPath> paths;
	std::vector<Hop> hops;
	std::exception_ptr error;
	bool stopped = false; // another source's failure stopped this one
	bool ready = false;
};

class BufferOutput final : public Output {
public:
	BufferOutput(const Prepared &prep, SourceBuffer &buffer) : prep_(prep), buffer_(buffer) {
	}
	void Path(uint32_t target, uint32_t length, uint64_t group, uint64_t rank, const uint32_t *edges,
	          uint32_t edge_count) override {
		buffer_.paths.push_back({target, length, group, rank, buffer_.hops.size(), edge_count});
		for (uint32_t i = 0; i < edge_count; ++i) {
			uint32_t e = edges[i];
			buffer_.hops.push_back({prep_.src[e], prep_.dst[e], prep_.lab[e], prep_.fld[e]});
		}
	}
	void Closure() override {
		buffer_.paths.push_back({kNone, 0, 0, 0, buffer_.hops.size(), kClosureEntry});
	}

private:
	const Prepared &prep_;
	SourceBuffer &buffer_;
};

class SinkOutput final : public Output {
public:
	SinkOutput(const Prepared &prep, const PathSink &sink) : prep_(prep), sink_(sink) {
	}
	void SetSource(uint32_t source) {
		source_ = source;
	}
	// A path whose hops are already listed.
	void Emit(uint32_t target, uint32_t length, uint64_t group, uint64_t rank, const Hop *hops, uint32_t hop_count) {
		Send(target, length, group, rank, std::span<const Hop>(hops, hop_count));
	}
	void Path(uint32_t target, uint32_t length, uint64_t group, uint64_t rank, const uint32_t *edges,
	          uint32_t edge_count) override {
		hops_.clear();
		for (uint32_t i = 0; i < edge_count; ++i) {
			uint32_t e = edges[i];
			hops_.push_back({prep_.src[e], prep_.dst[e], prep_.lab[e], prep_.fld[e]});
		}
		Send(target, length, group, rank, hops_);
	}
	void Closure() override {
		FoundPath found;
		found.source = source_;
		found.closure = true;
		sink_(found);
	}

private:
	void Send(uint32_t target, uint32_t length, uint64_t group, uint64_t rank, std::span<const Hop> hops) {
		FoundPath found;
		found.source = source_;
		found.target = target;
		found.length = length;
		found.group = group;
		found.rank = rank;
		found.hops = hops;
		sink_(found);
	}

	const Prepared &prep_;
	const PathSink &sink_;
	uint32_t source_ = 0;
	std::vector<Hop> hops_;
};

class Worker {
public:
	// `shelf` lends the worker the scratch an earlier search left and takes it
	// back, up to `room` bytes, when the worker is done.
	Worker(const Prepared &prep, const SearchOptions &options, BudgetState &budget, unsigned threads,
	       const ScratchShelf &shelf, size_t room)
	    : prep_(prep), options_(options), budget_(budget), shelf_(shelf), room_(room),
	      scratch_(shelf.Take(ScratchBytes(prep))), queue_(scratch_->queue) {
		if (prep.flat) {
			scratch_->visited.Fit(size_t(prep.n) * prep.states);
		}
		scratch_->answered.Fit(prep.n);
		if (NeedsEnumeration()) {
			target_.assign(prep.n, TargetState {});
			relevant_.Init(prep);
			arrivals_.Init(prep);
		}
		uint64_t share = options.budget / (4 * uint64_t(std::max(1u, threads))) + 1;
		chunk_ = std::min<uint64_t>(1024, share);
		k_ = options.selector == Selector::AllShortest ? 1 : options.k;
	}

	~Worker() {
		ClearMarks();
		size_t bytes = scratch_->Bytes();
		shelf_.Give(std::move(scratch_), bytes, room_);
	}
	Worker(const Worker &) = delete;
	Worker &operator=(const Worker &) = delete;

	// What a search's scratch comes to over `prep`'s product graph.
	static size_t ScratchBytes(const Prepared &prep) {
		size_t product = prep.flat ? size_t(prep.n) * prep.states : 0;
		return (product + prep.n) / 8;
	}

	void Run(uint32_t source, Output &out) {
		out_ = &out;
		if (!NeedsEnumeration()) {
			RunProductSearch(source);
			Flush();
			return;
		}
		if (++epoch_ == 0) {
			for (auto &t : target_) {
				t.stamp = 0;
			}
			epoch_ = 1;
		}
		if (PicksOne() && options_.restrictor != Restrictor::Walk) {
			RunRestrictedFirst(source);
		} else {
			Enumerate(source, /*only_unresolved=*/false);
		}
		Flush();
	}

private:
	using QueueEntry = SearchScratch::QueueEntry;
	bool entered_closure_ = false;
	struct PoolEntry {
		uint32_t parent, edge, node, state;
	};
	struct TargetState {
		uint32_t stamp = 0;
		uint32_t first_length = 0, last_length = 0;
		uint64_t count = 0, groups = 0, rank = 0;
		bool reachable = false, satisfied = false, closing = false;
	};
	struct Arrival {
		uint64_t count = 0, groups = 0;
		uint32_t last_length = 0;
	};
	struct Kept {
		uint32_t target, length;
		std::vector<uint32_t> edges;
	};

	bool PicksOne() const {
		return options_.selector == Selector::Any || options_.selector == Selector::AnyShortest ||
		       options_.selector == Selector::Reachable;
	}
	bool NeedsEnumeration() const {
		return !(PicksOne() && options_.restrictor == Restrictor::Walk);
	}
	bool Hops() const {
		return options_.want_hops && options_.selector != Selector::Reachable;
	}

	TargetState &Target(uint32_t node) {
		TargetState &t = target_[node];
		if (t.stamp != epoch_) {
			t = TargetState {};
			t.stamp = epoch_;
		}
		return t;
	}

	void Count(uint64_t units = 1) {
		local_ += units;
		if (local_ >= chunk_) {
			Flush();
		}
	}
	// A kept path of the product search: 1 for the path, 1 a hop.
	void Hold(uint64_t units) {
		local_held_ += units;
		if (local_held_ >= chunk_) {
			Flush();
		}
	}
	void Flush() {
		if (local_ == 0 && local_held_ == 0) {
			return;
		}
		uint64_t used = budget_.used.fetch_add(local_) + local_;
		uint64_t held = budget_.held.fetch_add(local_held_) + local_held_;
		local_ = 0;
		local_held_ = 0;
		if (used + held > kMaxHeldUnits && used <= budget_.budget) {
			budget_.stop = true;
			throw PathError("drev: the path search would hold more than " + std::to_string(kMaxHeldUnits) +
			                " partial paths and hops of kept paths (about 1 GB), the most it holds whatever the "
			                "setting " +
			                budget_.setting + "; bound the pattern or the sources");
		}
		if (used > budget_.budget) {
			budget_.stop = true;
			throw PathError("drev: the path search expanded more than " + std::to_string(budget_.budget) +
			                " partial paths and hops of kept paths; raise the setting " + budget_.setting +
			                " or bound the pattern (a shorter repeat, a stricter selector)");
		}
		if (budget_.interrupt.Requested()) {
			budget_.stop = true;
			throw InterruptedError();
		}
		if (budget_.stop) {
			throw Stopped {};
		}
	}

	// Clears the marks the last product search left: the bits of the states it
	// queued and of their nodes.
	void ClearMarks() {
		if (prep_.flat) {
			for (const QueueEntry &at : queue_) {
				scratch_->visited.Clear(prep_.Key(at.node, at.state));
				scratch_->answered.Clear(at.node);
			}
		} else {
			visited_hashed_.clear();
			for (const QueueEntry &at : queue_) {
				scratch_->answered.Clear(at.node);
			}
		}
		queue_.clear();
	}

	// Breadth-first search of the product graph from (source, start); `queued`
	// sees each product state's entry as it joins the queue, in queue order.
	// With `closure`, the states inside its component are queued but not
	// expanded; whether one was queued is in `entered_closure_`.
	template <class Queued>
	void ProductBfs(uint32_t source, Queued &&queued, const ReachClosure *closure = nullptr) {
		ClearMarks();
		entered_closure_ = false;
		const bool flat = prep_.flat;
		Bits &visited = scratch_->visited;
		if (flat) {
			visited.Set(prep_.Key(source, 0));
		} else {
			visited_hashed_.insert(prep_.Key(source, 0));
		}
		queue_.push_back({source, 0, kNone, kNone, 0});
		queued(size_t(0));
		const uint32_t *offset = prep_.offset.data(), *delta = prep_.dfa.delta.data();
		const Step *steps = prep_.steps.data();
		const size_t labels = prep_.dfa.label_count, states = prep_.states;
		// The queue says which nodes come next: their offsets, then their
		// edges, are fetched ahead of their turn (the search is bound by these
		// reads, at nodes all over the graph).
		constexpr size_t kAhead = 8;
		for (size_t i = 0; i < queue_.size(); ++i) {
			if (i + 2 * kAhead < queue_.size()) {
				__builtin_prefetch(offset + queue_[i + 2 * kAhead].node);
			}
			if (i + kAhead < queue_.size()) {
				__builtin_prefetch(steps + offset[queue_[i + kAhead].node]);
			}
			const QueueEntry at = queue_[i];
			if (closure && closure->Inside(at.node, at.state)) {
				entered_closure_ = true;
				continue;
			}
			const uint32_t *row = delta + at.state * labels;
			for (uint32_t x = offset[at.node], end = offset[at.node + 1]; x < end; ++x) {
				const Step step = steps[x];
				uint32_t state = row[step.label];
				if (state == kDeadState) {
					continue;
				}
				uint64_t key = uint64_t(step.target) * states + state;
				if (flat ? visited.Set(key) : visited_hashed_.insert(key).second) {
					queue_.push_back({step.target, state, uint32_t(i), x, at.length + 1});
					queued(queue_.size() - 1);
				}
			}
		}
	}
	void ProductBfs(uint32_t source) {
		ProductBfs(source, [](size_t) {});
	}

	void QueuePath(size_t i) {
		path_.clear();
		for (size_t at = i; queue_[at].parent != kNone; at = queue_[at].parent) {
			path_.push_back(queue_[at].edge);
		}
		std::reverse(path_.begin(), path_.end());
	}

	// The first accepting product state queued for a node is its answer:
	// handed over as it is queued, so in queue order.
	void RunProductSearch(uint32_t source) {
		const bool hops = Hops();
		const uint8_t *accepting = prep_.dfa.accepting.data();
		Bits &answered = scratch_->answered;
		ProductBfs(source, [&](size_t i) {
			const QueueEntry &at = queue_[i];
			if (!accepting[at.state] || !answered.Set(at.node)) {
				return;
			}
			if (hops) {
				QueuePath(i);
			}
			Hold(1 + (hops ? path_.size() : 0));
			out_->Path(at.node, at.length, 0, 0, path_.data(), hops ? uint32_t(path_.size()) : 0);
		}, ClosureFor());
		if (entered_closure_) {
			// Everything the component reaches, after what the search met on its way.
			Hold(1);
			out_->Closure();
		}
	}

	// The closure a product search may use: REACHABLE under WALK, without hops.
	const ReachClosure *ClosureFor() const {
		if (!options_.closure || options_.selector != Selector::Reachable || options_.restrictor != Restrictor::Walk ||
		    !prep_.flat || options_.closure->states != prep_.states) {
			return nullptr;
		}
		return options_.closure;
	}

	bool Admitted(uint32_t source, const std::vector<uint32_t> &edges) const {
		switch (options_.restrictor) {
		case Restrictor::Walk:
			return true;
		case Restrictor::Trail: {
			std::vector<uint32_t> sorted(edges);
			std::sort(sorted.begin(), sorted.end());
			return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
		}
		case Restrictor::Simple:
		case Restrictor::Acyclic: {
			std::vector<uint32_t> nodes {source};
			for (uint32_t e : edges) {
				nodes.push_back(prep_.dst[e]);
			}
			if (options_.restrictor == Restrictor::Simple && nodes.size() > 1 && nodes.back() == source) {
				nodes.pop_back();
			}
			std::sort(nodes.begin(), nodes.end());
			return std::adjacent_find(nodes.begin(), nodes.end()) == nodes.end();
		}
		}
		return false;
	}

	// ANY, ANY_SHORTEST, REACHABLE under a restrictor.
	void RunRestrictedFirst(uint32_t source) {
		ProductBfs(source);
		kept_.clear();
		unresolved_.clear();
		for (size_t i = 0; i < queue_.size(); ++i) {
			const QueueEntry &at = queue_[i];
			if (!prep_.dfa.accepting[at.state]) {
				continue;
			}
			TargetState &t = Target(at.node);
			if (t.reachable) {
				continue;
			}
			t.reachable = true;
			QueuePath(i);
			if (Admitted(source, path_)) {
				t.satisfied = true;
				kept_.push_back({at.node, at.length, path_});
			} else {
				unresolved_.push_back(at.node);
			}
		}
		if (!unresolved_.empty()) {
			Enumerate(source, /*only_unresolved=*/true);
		}
		std::sort(kept_.begin(), kept_.end(), [](const Kept &a, const Kept &b) {
			return a.length != b.length ? a.length < b.length : a.edges < b.edges;
		});
		const bool hops = Hops();
		for (auto &k : kept_) {
			Hold(1 + (hops ? k.edges.size() : 0));
			out_->Path(k.target, k.length, 0, 0, k.edges.data(), hops ? uint32_t(k.edges.size()) : 0);
		}
	}

	// Marks the product states from which an accepting state of a wanted
	// target is reachable; the enumeration enters no other.
	void ComputeRelevance() {
		relevant_.Clear();
		stack_.clear();
		bool fresh;
		for (uint32_t node : unresolved_) {
			TargetState &t = Target(node);
			if (t.satisfied) {
				continue;
			}
			for (uint32_t q : prep_.accepting_states) {
				relevant_.Touch(prep_.Key(node, q), fresh);
				if (fresh) {
					stack_.push_back(prep_.Key(node, q));
				}
			}
		}
		while (!stack_.empty()) {
			uint64_t key = stack_.back();
			stack_.pop_back();
			uint32_t v = uint32_t(key / prep_.states), q2 = uint32_t(key % prep_.states);
			for (uint32_t r = prep_.roffset[v], end = prep_.roffset[v + 1]; r < end; ++r) {
				uint32_t e = prep_.redge[r];
				size_t slot = size_t(q2) * prep_.labels + prep_.lab[e];
				for (uint32_t j = prep_.inv_offset[slot]; j < prep_.inv_offset[slot + 1]; ++j) {
					uint64_t from = prep_.Key(prep_.src[e], prep_.inv_state[j]);
					relevant_.Touch(from, fresh);
					if (fresh) {
						stack_.push_back(from);
					}
				}
			}
		}
	}

	// Whether `v` (or the hop `edge`) is already on the pool path ending at `at`.
	bool Repeats(uint32_t at, uint32_t source, uint32_t v, uint32_t edge) const {
		switch (options_.restrictor) {
		case Restrictor::Walk:
			return false;
		case Restrictor::Trail:
			for (uint32_t i = at; pool_[i].parent != kNone; i = pool_[i].parent) {
				if (pool_[i].edge == edge) {
					return true;
				}
			}
			return false;
		case Restrictor::Simple:
		case Restrictor::Acyclic:
			if (v == source) {
				return options_.restrictor == Restrictor::Acyclic;
			}
			for (uint32_t i = at; pool_[i].parent != kNone; i = pool_[i].parent) {
				if (pool_[i].node == v) {
					return true;
				}
			}
			return false;
		}
		return true;
	}

	// Under WALK, whether another arrival at a product state at `length` can
	// still lead to a kept path.
	bool Arrive(uint64_t key, uint32_t length) {
		bool fresh;
		Arrival &a = arrivals_.Touch(key, fresh);
		switch (options_.selector) {
		case Selector::ShortestK:
		case Selector::AnyK:
			if (a.count >= k_) {
				return false;
			}
			++a.count;
			return true;
		case Selector::AllShortest:
		case Selector::ShortestKGroups:
			if (a.groups == 0 || a.last_length != length) {
				if (a.groups >= k_) {
					return false;
				}
				++a.groups;
				a.last_length = length;
			}
			return true;
		case Selector::Any:
		case Selector::AnyShortest:
		case Selector::Reachable:
		case Selector::AllWalks:
			return true;
		}
		return true;
	}

	void PoolPath(uint32_t i) {
		path_.clear();
		for (uint32_t at = i; pool_[at].parent != kNone; at = pool_[at].parent) {
			path_.push_back(pool_[at].edge);
		}
		std::reverse(path_.begin(), path_.end());
	}

	// A path to `node` of `length` met in order; keeps it if the selector wants it.
	void Offer(uint32_t node, uint32_t length, uint32_t pool_index) {
		TargetState &t = Target(node);
		if (t.satisfied) {
			return;
		}
		uint64_t group = 0, rank = 0;
		switch (options_.selector) {
		case Selector::Any:
		case Selector::AnyShortest:
		case Selector::Reachable:
			Count(length);
			PoolPath(pool_index);
			kept_.push_back({node, length, path_});
			Satisfy(t);
			return;
		case Selector::ShortestK:
		case Selector::AnyK:
			if (++t.count >= k_) {
				Satisfy(t);
			}
			break;
		case Selector::AllShortest:
			if (t.count++ == 0) {
				t.first_length = length;
				Close(node, t);
			}
			break;
		case Selector::ShortestKGroups:
			if (t.groups == 0 || t.last_length != length) {
				++t.groups;
				t.last_length = length;
				t.rank = 0;
				if (t.groups == k_) {
					Close(node, t);
				}
			}
			group = t.groups;
			rank = ++t.rank;
			break;
		case Selector::AllWalks:
			break;
		}
		if (Hops()) {
			// The hops handed over are kept until the search ends (in a buffer,
			// then in the caller's answer): each counts against the budget as a
			// record does, so the budget bounds memory, not only the records.
			Count(length);
			PoolPath(pool_index);
			out_->Path(node, length, group, rank, path_.data(), uint32_t(path_.size()));
		} else {
			out_->Path(node, length, group, rank, nullptr, 0);
		}
	}

	void Satisfy(TargetState &t) {
		if (!t.satisfied) {
			t.satisfied = true;
			--wanted_;
		}
	}
	// The target takes every remaining path of this length, then no more.
	void Close(uint32_t node, TargetState &t) {
		if (!t.closing) {
			t.closing = true;
			closing_.push_back(node);
		}
	}

	void Enumerate(uint32_t source, bool only_unresolved) {
		const bool all_walks = options_.selector == Selector::AllWalks;
		if (!only_unresolved && !all_walks) {
			// the targets any walk reaches: the ones the enumeration may fill
			ProductBfs(source);
			unresolved_.clear();
			for (const QueueEntry &at : queue_) {
				if (prep_.dfa.accepting[at.state]) {
					TargetState &t = Target(at.node);
					if (!t.reachable) {
						t.reachable = true;
						unresolved_.push_back(at.node);
					}
				}
			}
			if (unresolved_.empty()) {
				return;
			}
		}
		wanted_ = unresolved_.size();
		size_t relevance_at = wanted_;
		if (!all_walks) {
			ComputeRelevance();
		} else if (!relevance_for_all_) {
			// every node is a target and none fills, whatever the source: the
			// states that reach acceptance at all, computed once
			unresolved_.resize(prep_.n);
			std::iota(unresolved_.begin(), unresolved_.end(), 0);
			ComputeRelevance();
			unresolved_.clear();
			relevance_for_all_ = true;
		}
		arrivals_.Clear();
		closing_.clear();
		pool_.clear();
		pool_.push_back({kNone, kNone, source, 0});
		const Automaton &dfa = prep_.dfa;
		const bool walk = options_.restrictor == Restrictor::Walk;
		const bool simple = options_.restrictor == Restrictor::Simple;
		size_t layer_start = 0;
		for (uint32_t length = 0; layer_start < pool_.size(); ++length) {
			const size_t layer_end = pool_.size();
			for (size_t i = layer_start; i < layer_end; ++i) {
				const PoolEntry at = pool_[i];
				if (dfa.accepting[at.state]) {
					Offer(at.node, length, uint32_t(i));
				}
			}
			for (uint32_t node : closing_) {
				Satisfy(Target(node));
			}
			closing_.clear();
			if (!all_walks && wanted_ == 0) {
				return;
			}
			if (!all_walks && wanted_ * 2 <= relevance_at) {
				ComputeRelevance();
				relevance_at = wanted_;
			}
			for (size_t i = layer_start; i < layer_end; ++i) {
				const PoolEntry at = pool_[i];
				if (simple && length > 0 && at.node == source) {
					continue; // a simple path that returned to its start ends there
				}
				for (uint32_t x = prep_.offset[at.node], end = prep_.offset[at.node + 1]; x < end; ++x) {
					uint32_t state = dfa.Next(at.state, prep_.lab[x]);
					if (state == kDeadState) {
						continue;
					}
					uint32_t v = prep_.dst[x];
					uint64_t key = prep_.Key(v, state);
					if (!relevant_.Contains(key) || Repeats(uint32_t(i), source, v, x)) {
						continue;
					}
					if (walk && !Arrive(key, length + 1)) {
						continue;
					}
					Count();
					if (pool_.size() >= UINT32_MAX - 1) {
						throw PathError("drev: the path search holds more partial paths than it can index; bound the "
						                "pattern or lower the setting " +
						                budget_.setting);
					}
					pool_.push_back({uint32_t(i), x, v, state});
				}
			}
			layer_start = layer_end;
		}
	}

	const Prepared &prep_;
	const SearchOptions &options_;
	BudgetState &budget_;
	const ScratchShelf &shelf_;
	const size_t room_;
	SearchScratchPtr scratch_;
	std::vector<QueueEntry> &queue_;
	Output *out_ = nullptr;
	uint64_t local_ = 0, local_held_ = 0, chunk_ = 1, k_ = 0;
	uint32_t epoch_ = 0;
	size_t wanted_ = 0;
	bool relevance_for_all_ = false;
	std::unordered_set<uint64_t> visited_hashed_; // past kMaxFlatProduct
	ProductMap<Empty> relevant_;
	ProductMap<Arrival> arrivals_;
	std::vector<TargetState> target_;
	std::vector<PoolEntry> pool_;
	std::vector<uint32_t> path_, unresolved_, closing_;
	std::vector<uint64_t> stack_;
	std::vector<Kept> kept_;
};

} // namespace

namespace {

// Checks every edge's ends against the node count, and notes the largest label
// and its first edge (for the search's refusal of a pattern with fewer labels).
void CheckEdges(const Graph &graph, LabelledAdjacency &adjacency) {
	const uint32_t n = graph.node_count;
	for (size_t i = 0; i < graph.edges.size(); ++i) {
		const Edge &e = graph.edges[i];
		if (e.source >= n || e.target >= n) {
			throw PathError("drev: path search edge " + std::to_string(i) + " names node " +
			                std::to_string(std::max(e.source, e.target)) + ", but the graph has " + std::to_string(n) +
			                " nodes");
		}
		if (e.label >= adjacency.label_bound) {
			adjacency.label_bound = e.label + 1;
			adjacency.label_edge = i;
		}
	}
}

auto EdgeOrder(const Edge &e) {
	return std::tie(e.label, e.target, e.field);
}

// Sorts one node's edges by (label, target, field) and drops repeats; the
// end of what is kept.
template <class It>
It SortedDistinct(It first, It last) {
	std::sort(first, last, [](const Edge &a, const Edge &b) { return EdgeOrder(a) < EdgeOrder(b); });
	return std::unique(first, last, [](const Edge &a, const Edge &b) { return EdgeOrder(a) == EdgeOrder(b); });
}

// The edges, by source in `offset`, written into the adjacency's arrays.
void WriteEdges(LabelledAdjacency &adjacency, const std::vector<Edge> &edges) {
	const size_t m = edges.size();
	adjacency.src.resize(m);
	adjacency.dst.resize(m);
	adjacency.lab.resize(m);
	adjacency.fld.resize(m);
	adjacency.steps.resize(m);
	for (size_t i = 0; i < m; ++i) {
		adjacency.steps[i] = {edges[i].target, edges[i].label};
		adjacency.src[i] = edges[i].source;
		adjacency.dst[i] = edges[i].target;
		adjacency.lab[i] = edges[i].label;
		adjacency.fld[i] = edges[i].field;
	}
}

// The edges by target, for the backward searches of enumerations.
void IndexByTarget(LabelledAdjacency &adjacency) {
	const size_t m = adjacency.dst.size();
	std::vector<uint32_t> &roffset = adjacency.roffset;
	roffset.assign(size_t(adjacency.node_count) + 1, 0);
	for (size_t i = 0; i < m; ++i) {
		++roffset[adjacency.dst[i] + 1];
	}
	std::partial_sum(roffset.begin(), roffset.end(), roffset.begin());
	adjacency.redge.resize(m);
	std::vector<uint32_t> fill(roffset.begin(), roffset.end() - 1);
	for (size_t i = 0; i < m; ++i) {
		adjacency.redge[fill[adjacency.dst[i]]++] = uint32_t(i);
	}
}

uint64_t EntryHash(uint32_t label, uint32_t target, uint32_t field) {
	return graph::MixEntry(uint64_t(label) << 32 | target, field);
}

} // namespace

std::shared_ptr<const LabelledAdjacency> BuildAdjacency(const Graph &graph) {
	auto adjacency = std::make_shared<LabelledAdjacency>();
	const uint32_t n = graph.node_count;
	adjacency->node_count = n;
	CheckEdges(graph, *adjacency);
	// bucket by source (counting sort), then sort and deduplicate each
	// node's few edges by (label, target, field)
	std::vector<uint32_t> bucket(size_t(n) + 1, 0);
	for (const Edge &e : graph.edges) {
		++bucket[e.source + 1];
	}
	std::partial_sum(bucket.begin(), bucket.end(), bucket.begin());
	std::vector<Edge> edges(graph.edges.size());
	{
		std::vector<uint32_t> at(bucket.begin(), bucket.end() - 1);
		for (const Edge &e : graph.edges) {
			edges[at[e.source]++] = e;
		}
	}
	std::vector<uint32_t> &offset = adjacency->offset;
	offset.assign(size_t(n) + 1, 0);
	size_t m = 0;
	for (uint32_t v = 0; v < n; ++v) {
		auto first = edges.begin() + bucket[v];
		auto kept = SortedDistinct(first, edges.begin() + bucket[v + 1]);
		for (auto it = first; it != kept; ++it) {
			edges[m++] = *it; // m never passes the bucket's start
		}
		offset[v + 1] = uint32_t(m);
	}
	edges.resize(m);
	WriteEdges(*adjacency, edges);
	IndexByTarget(*adjacency);
	return adjacency;
}

std::shared_ptr<const LabelledAdjacency> UpdatedAdjacency(const LabelledAdjacency &kept, const Graph &graph) {
	const uint32_t n = kept.node_count;
	if (graph.node_count != n || kept.offset.size() != size_t(n) + 1) {
		return nullptr;
	}
	auto adjacency = std::make_shared<LabelledAdjacency>();
	adjacency->node_count = n;
	CheckEdges(graph, *adjacency);
	auto each_new = [&](size_t first, size_t end, auto &&add) {
		for (size_t i = first; i < end; ++i) {
			const Edge &e = graph.edges[i];
			add(e.source, EntryHash(e.label, e.target, e.field));
		}
	};
	auto kept_print = [&](uint32_t u) {
		graph::ListPrint before;
		for (uint32_t x = kept.offset[u]; x < kept.offset[u + 1]; ++x) {
			++before.count;
			before.sum += EntryHash(kept.lab[x], kept.dst[x], kept.fld[x]);
		}
		return before;
	};
	const uint64_t most = std::max<uint64_t>(graph::kFewestUpdated, uint64_t(double(kept.src.size()) * graph::kMostUpdated));
	// A node whose rows repeat an edge counts the repeat: its list is written
	// again (and deduplicated), which is what a build gives.
	auto found = graph::FindChangedLists(n, graph.edges.size(), each_new, kept_print, most);
	if (!found) {
		return nullptr;
	}
	std::vector<std::vector<Edge>> lists(found->changed.size());
	for (const Edge &e : graph.edges) {
		if (found->slot[e.source] >= 0) {
			lists[size_t(found->slot[e.source])].push_back(e);
		}
	}
	for (auto &list : lists) {
		list.erase(SortedDistinct(list.begin(), list.end()), list.end());
	}
	std::vector<uint32_t> &offset = adjacency->offset;
	offset.assign(size_t(n) + 1, 0);
	for (uint32_t u = 0; u < n; ++u) {
		int64_t slot = found->slot[u];
		offset[u + 1] = offset[u] + (slot >= 0 ? uint32_t(lists[size_t(slot)].size()) : kept.offset[u + 1] - kept.offset[u]);
	}
	const size_t m = offset[n];
	adjacency->src.resize(m);
	adjacency->dst.resize(m);
	adjacency->lab.resize(m);
	adjacency->fld.resize(m);
	adjacency->steps.resize(m);
	// Runs of unchanged nodes are copied whole; a changed node's list is written.
	uint32_t u = 0;
	while (u < n) {
		if (int64_t slot = found->slot[u]; slot >= 0) {
			uint32_t at = offset[u];
			for (const Edge &e : lists[size_t(slot)]) {
				adjacency->steps[at] = {e.target, e.label};
				adjacency->src[at] = e.source;
				adjacency->dst[at] = e.target;
				adjacency->lab[at] = e.label;
				adjacency->fld[at] = e.field;
				++at;
			}
			++u;
			continue;
		}
		uint32_t end = u;
		while (end < n && found->slot[end] < 0) {
			++end;
		}
		auto from = std::ptrdiff_t(kept.offset[u]), to = std::ptrdiff_t(kept.offset[end]), into = std::ptrdiff_t(offset[u]);
		std::copy(kept.src.begin() + from, kept.src.begin() + to, adjacency->src.begin() + into);
		std::copy(kept.dst.begin() + from, kept.dst.begin() + to, adjacency->dst.begin() + into);
		std::copy(kept.lab.begin() + from, kept.lab.begin() + to, adjacency->lab.begin() + into);
		std::copy(kept.fld.begin() + from, kept.fld.begin() + to, adjacency->fld.begin() + into);
		std::copy(kept.steps.begin() + from, kept.steps.begin() + to, adjacency->steps.begin() + into);
		u = end;
	}
	IndexByTarget(*adjacency);
	return adjacency;
}

namespace {

// Breadth-first over product states from `start`, forwards along the edges or
// backwards against them; `seen` (a byte per state) marks what it queued, and
// the states come back in queue order.
std::vector<uint64_t> ProductReach(const Prepared &prep, uint64_t start, bool backwards, std::vector<uint8_t> &seen,
                                   const InterruptWatch &interrupt) {
	std::vector<uint64_t> order {start};
	seen[start] = 1;
	const uint32_t states = prep.states;
	for (size_t i = 0; i < order.size(); ++i) {
		if ((i & 0xffff) == 0) {
			interrupt.ThrowIfRequested();
		}
		uint32_t v = uint32_t(order[i] / states), q = uint32_t(order[i] % states);
		auto queue = [&](uint32_t node, uint32_t state) {
			uint64_t key = prep.Key(node, state);
			if (!seen[key]) {
				seen[key] = 1;
				order.push_back(key);
			}
		};
		if (!backwards) {
			for (uint32_t x = prep.offset[v]; x < prep.offset[v + 1]; ++x) {
				uint32_t next = prep.dfa.Next(q, prep.steps[x].label);
				if (next != kDeadState) {
					queue(prep.steps[x].target, next);
				}
			}
			continue;
		}
		for (uint32_t r = prep.roffset[v]; r < prep.roffset[v + 1]; ++r) {
			uint32_t e = prep.redge[r];
			size_t slot = size_t(q) * prep.labels + prep.lab[e];
			for (uint32_t j = prep.inv_offset[slot]; j < prep.inv_offset[slot + 1]; ++j) {
				queue(prep.src[e], prep.inv_state[j]);
			}
		}
	}
	return order;
}

// Whether a forward search from `start` reaches at least `wanted` product
// states. It stops there, and marks states in a set of its own rather than a
// byte per product state, so a source that reaches few costs what its own
// search costs: a later question may ask again for every fresh source.
bool ReachesAtLeast(const Prepared &prep, uint64_t start, size_t wanted) {
	std::vector<uint64_t> order {start};
	std::unordered_set<uint64_t> seen {start};
	const uint32_t states = prep.states;
	for (size_t i = 0; i < order.size() && order.size() < wanted; ++i) {
		uint32_t v = uint32_t(order[i] / states), q = uint32_t(order[i] % states);
		for (uint32_t x = prep.offset[v]; x < prep.offset[v + 1] && order.size() < wanted; ++x) {
			uint32_t next = prep.dfa.Next(q, prep.steps[x].label);
			if (next != kDeadState && seen.insert(prep.Key(prep.steps[x].target, next)).second) {
				order.push_back(prep.Key(prep.steps[x].target, next));
			}
		}
	}
	return order.size() >= wanted;
}

} // namespace

std::shared_ptr<const ReachClosure> BuildReachClosure(const LabelledAdjacency &adjacency, const Pattern &pattern,
                                                      uint32_t seed) {
	const Automaton &dfa = pattern.automaton();
	if (seed >= adjacency.node_count || uint64_t(adjacency.node_count) * dfa.state_count > kMaxClosureProduct) {
		return nullptr;
	}
	InterruptWatch interrupt;
	Prepared prep(adjacency, adjacency.node_count, dfa, /*reverse=*/true);
	if (!ReachesAtLeast(prep, prep.Key(seed, 0), kMinClosureStates)) {
		return nullptr;
	}
	const size_t product = size_t(prep.n) * prep.states;
	std::vector<uint8_t> seen(product, 0);
	std::vector<uint64_t> from_seed = ProductReach(prep, prep.Key(seed, 0), false, seen, interrupt);
	auto closure = std::make_shared<ReachClosure>();
	closure->node_count = prep.n;
	closure->states = prep.states;
	auto clear = [](std::vector<uint8_t> &marks, const std::vector<uint64_t> &keys) {
		for (uint64_t key : keys) {
			marks[key] = 0;
		}
	};
	clear(seen, from_seed);
	std::vector<uint8_t> reaches(product, 0);
	std::vector<uint64_t> forward, backward, inside;
	// A state the search passes midway lies, in a graph with a large
	// component, most likely inside it; but as often, in a random graph, past
	// it, among the states it reaches that reach little (then the forward
	// search from the state is small, and cheap). States the seed's search met
	// earlier are tried next, a few in all.
	for (size_t share : {2, 4, 8, 16}) {
		const uint64_t candidate = from_seed[from_seed.size() / share];
		clear(seen, forward);
		forward = ProductReach(prep, candidate, false, seen, interrupt);
		if (forward.size() < kMinClosureStates) {
			continue;
		}
		clear(reaches, backward);
		backward = ProductReach(prep, candidate, true, reaches, interrupt);
		inside.assign((product + 63) / 64, 0);
		uint64_t members = 0;
		for (uint64_t key : backward) {
			if (seen[key]) {
				inside[key >> 6] |= uint64_t(1) << (key & 63);
				++members;
			}
		}
		if (members >= kMinClosureStates) {
			break;
		}
		inside.clear();
	}
	if (inside.empty()) {
		return closure;
	}
	closure->inside = std::move(inside);
	closure->targeted.assign((size_t(prep.n) + 63) / 64, 0);
	for (uint64_t key : forward) {
		uint32_t node = uint32_t(key / prep.states);
		if (dfa.accepting[key % prep.states] && !closure->Targets(node)) {
			closure->targeted[node >> 6] |= uint64_t(1) << (node & 63);
			closure->targets.push_back(node);
		}
	}
	return closure;
}

size_t LabelledAdjacency::OwnBytes() const {
	size_t words = offset.capacity() + src.capacity() + dst.capacity() + lab.capacity() + fld.capacity() +
	               roffset.capacity() + redge.capacity();
	return sizeof(*this) + words * sizeof(uint32_t) + steps.capacity() * sizeof(Step);
}

size_t LabelledAdjacency::Bytes() const {
	return 2 * OwnBytes(); // with room for the searches' idle scratch
}

void Search(const Graph &graph, const Pattern &pattern, const std::vector<uint32_t> &sources,
            const SearchOptions &options, const PathSink &sink) {
	Search(*BuildAdjacency(graph), graph.node_count, pattern, sources, options, sink);
}

void Search(const LabelledAdjacency &adjacency, uint32_t node_count, const Pattern &pattern,
            const std::vector<uint32_t> &sources, const SearchOptions &options, const PathSink &sink) {
	const Automaton &dfa = pattern.automaton();
	for (uint32_t s : sources) {
		if (s >= node_count) {
			throw PathError("drev: path search source " + std::to_string(s) + " is not a node of the graph (" +
			                std::to_string(node_count) + " nodes)");
		}
	}
	bool counted = options.selector == Selector::ShortestK || options.selector == Selector::ShortestKGroups ||
	               options.selector == Selector::AnyK;
	// k = 0 asks for no paths at all
	if (counted && options.k == 0) {
		return;
	}
	bool enumerating = options.restrictor != Restrictor::Walk ||
	                   !(options.selector == Selector::Any || options.selector == Selector::AnyShortest ||
	                     options.selector == Selector::Reachable);
	Prepared prep(adjacency, node_count, dfa, enumerating);
	std::vector<uint32_t> unique;
	{
		std::vector<uint8_t> seen(node_count, 0);
		for (uint32_t s : sources) {
			if (!seen[s]) {
				seen[s] = 1;
				unique.push_back(s);
			}
		}
	}
	BudgetState budget;
	budget.budget = options.budget;
	budget.setting = options.budget_setting;
	unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
	threads = unsigned(std::min<size_t>({size_t(threads), unique.size(), kMaxThreads}));
	// each worker holds its own per-node and per-product-state arrays
	if (threads > 1 && prep.flat) {
		uint64_t product = uint64_t(prep.n) * prep.states;
		uint64_t per_worker = product * sizeof(uint32_t) + uint64_t(prep.n) * 64;
		if (enumerating) {
			per_worker += product * (2 * sizeof(uint32_t) + 24);
		}
		threads = unsigned(std::clamp<uint64_t>(kWorkerMemory / std::max<uint64_t>(per_worker, 1), 1, threads));
	}
	if (threads <= 1) {
		Worker worker(prep, options, budget, 1, adjacency.shelf, adjacency.OwnBytes());
		SinkOutput out(prep, sink);
		for (uint32_t s : unique) {
			budget.interrupt.ThrowIfRequested();
			out.SetSource(s);
			try {
				worker.Run(s, out);
			} catch (const Stopped &) {
				throw PathError("drev: the path search was stopped");
			}
		}
		return;
	}

	// Workers take sources in order and fill one buffer each; this thread hands
	// the buffers to the sink in source order, at most `window` ahead.
	const size_t window = size_t(threads) * 2;
	std::vector<SourceBuffer> slots(window);
	std::mutex mutex;
	std::condition_variable changed;
	size_t next = 0, emitted = 0;
	bool quit = false;
	std::exception_ptr first_error; // the failure that stopped the others
	auto work = [&]() {
		Worker worker(prep, options, budget, threads, adjacency.shelf, adjacency.OwnBytes());
		while (true) {
			size_t index;
			{
				std::unique_lock<std::mutex> lock(mutex);
				changed.wait(lock, [&] { return quit || next >= unique.size() || next < emitted + window; });
				if (quit || next >= unique.size()) {
					return;
				}
				index = next++;
			}
			SourceBuffer local;
			try {
				BufferOutput out(prep, local);
				if (budget.interrupt.Requested()) {
					throw InterruptedError(); // a search that charges no budget is stopped here
				}
				worker.Run(unique[index], out);
			} catch (const Stopped &) {
				local.stopped = true;
			} catch (...) {
				budget.stop = true;
				local.error = std::current_exception();
				std::lock_guard<std::mutex> lock(mutex);
				if (!first_error) {
					first_error = local.error;
				}
			}
			{
				std::lock_guard<std::mutex> lock(mutex);
				local.ready = true;
				slots[index % window] = std::move(local);
			}
			changed.notify_all();
		}
	};
	std::vector<std::thread> pool;
	pool.reserve(threads);
	try {
		for (unsigned t = 0; t < threads; ++t) {
			pool.emplace_back(work);
		}
	} catch (const std::system_error &) {
		// The system has no more threads to give: the workers started share the
		// sources. With none started, nothing runs and the error stands.
		if (pool.empty()) {
			throw;
		}
	}
	auto finish = [&]() {
		{
			std::lock_guard<std::mutex> lock(mutex);
			quit = true;
		}
		budget.stop = true;
		changed.notify_all();
		for (auto &t : pool) {
			t.join();
		}
	};
	try {
		SinkOutput out(prep, sink);
		for (size_t i = 0; i < unique.size(); ++i) {
			SourceBuffer buffer;
			std::exception_ptr error;
			{
				std::unique_lock<std::mutex> lock(mutex);
				SourceBuffer &slot = slots[i % window];
				// a source stopped by another's failure waits for that failure
				changed.wait(lock, [&] { return slot.ready && (!slot.stopped || first_error); });
				buffer = std::move(slot);
				slot = SourceBuffer {};
				emitted = i + 1;
				error = (buffer.error || buffer.stopped) && first_error ? first_error : buffer.error;
			}
			changed.notify_all();
			if (error) {
				std::rethrow_exception(error);
			}
			out.SetSource(unique[i]);
			for (const BufferedPath &p : buffer.paths) {
				if (p.hop_count == kClosureEntry) {
					out.Closure();
					continue;
				}
				out.Emit(p.target, p.length, p.group, p.rank, buffer.hops.data() + p.first_hop, p.hop_count);
			}
		}
	} catch (...) {
		finish();
		throw;
	}
	finish();
}

Selector ParseSelector(std::string_view name) {
	static const std::pair<std::string_view, Selector> kNames[] = {
	    {"ANY", Selector::Any},
	    {"ANY_SHORTEST", Selector::AnyShortest},
	    {"ALL_SHORTEST", Selector::AllShortest},
	    {"REACHABLE", Selector::Reachable},
	    {"SHORTEST_K", Selector::ShortestK},
	    {"SHORTEST_K_GROUPS", Selector::ShortestKGroups},
	    {"ANY_K", Selector::AnyK},
	};
	for (auto &[text, selector] : kNames) {
		if (text == name) {
			return selector;
		}
	}
	throw PathError("drev: unknown rpq selector '" + std::string(name) +
	                "'; expected one of ANY, ANY_SHORTEST, ALL_SHORTEST, REACHABLE, SHORTEST_K, "
	                "SHORTEST_K_GROUPS, ANY_K");
}

Restrictor ParseRestrictor(std::string_view name) {
	static const std::pair<std::string_view, Restrictor> kNames[] = {
	    {"WALK", Restrictor::Walk},
	    {"TRAIL", Restrictor::Trail},
	    {"SIMPLE", Restrictor::Simple},
	    {"ACYCLIC", Restrictor::Acyclic},
	};
	for (auto &[text, restrictor] : kNames) {
		if (text == name) {
			return restrictor;
		}
	}
	throw PathError("drev: unknown rpq restrictor '" + std::string(name) +
	                "'; expected one of WALK, TRAIL, SIMPLE, ACYCLIC");
}

} // namespace drev::paths
