// Infomap: the two-level map equation minimised by seeded local moving, over
// the flow of a teleporting walk (directed) or degree-proportional flow.
#include "graph/kernels_community.hpp"

namespace drev::graph {

namespace community {

namespace {

double Plogp(double p) {
	return p > 0 ? p * std::log2(p) : 0;
}

// Flow over the graph: each node's visit rate and each link's flow, out- and
// in-arcs (the same arrays on an undirected graph), self-loops left out.
struct Flow {
	NodeId n = 0;
	bool symmetric = true;
	Arcs out, in;
	std::vector<double> node;
	std::vector<double> out_total, in_total; // link flow leaving / entering each node

	const Arcs &In() const {
		return symmetric ? out : in;
	}
};

void Totals(Flow &f) {
	f.out_total.assign(f.n, 0);
	f.in_total.assign(f.n, 0);
	for (NodeId v = 0; v < f.n; ++v) {
		for (uint64_t a = f.out.Begin(v); a < f.out.End(v); ++a) {
			f.out_total[v] += f.out.weight[a];
		}
		const Arcs &in = f.In();
		for (uint64_t a = in.Begin(v); a < in.End(v); ++a) {
			f.in_total[v] += in.weight[a];
		}
	}
}

Flow UndirectedFlow(const Csr &g) {
	Undirected u = UndirectedView(g);
	Flow f;
	f.n = u.n;
	f.symmetric = true;
	f.node.assign(u.n, 0);
	double scale = u.total > 0 ? 1 / u.total : 0;
	for (NodeId v = 0; v < u.n; ++v) {
		f.node[v] = u.degree[v] * scale;
	}
	for (double &w : u.arcs.weight) {
		w *= scale;
	}
	f.out = std::move(u.arcs);
	Totals(f);
	return f;
}

// Arcs of one direction of a directed graph, parallel edges summed,
// self-loops left out.
Arcs DirectedArcs(const Adjacency &adj, NodeId n) {
	Arcs arcs;
	arcs.start.reserve(size_t(n) + 1);
	arcs.start.push_back(0);
	arcs.target.reserve(adj.target.size());
	arcs.weight.reserve(adj.target.size());
	ArcWriter writer(arcs);
	for (NodeId v = 0; v < n; ++v) {
		for (uint64_t i = adj.Begin(v); i < adj.End(v); ++i) {
			if (adj.target[i] != v) {
				writer.Add(adj.target[i], adj.Weight(i));
			}
		}
		writer.EndNode();
	}
	return arcs;
}

// Flow of the walk that follows an out-edge by weight, or with probability
// `teleport` (always, from a node without outgoing weight) jumps to a node
// chosen uniformly.
Flow DirectedFlow(const Csr &g, double teleport, double tolerance) {
	const NodeId n = g.NumNodes();
	Flow f;
	f.n = n;
	f.symmetric = false;
	f.out = DirectedArcs(g.Out(), n);
	f.in = DirectedArcs(g.In(), n);
	std::vector<double> out_weight(n, 0); // self-loops included: a step that stays
	const Adjacency &out = g.Out();
	for (NodeId v = 0; v < n; ++v) {
		for (uint64_t i = out.Begin(v); i < out.End(v); ++i) {
			out_weight[v] += out.Weight(i);
		}
	}
	std::vector<double> self(n, 0);
	for (NodeId v = 0; v < n; ++v) {
		for (uint64_t i = out.Begin(v); i < out.End(v); ++i) {
			if (out.target[i] == v) {
				self[v] += out.Weight(i);
			}
		}
	}
	// The power iteration runs over fixed blocks of nodes spread on threads;
	// sums are taken per block and added in block order, so the rates do not
	// depend on the number of threads.
	constexpr size_t kBlock = size_t(1) << 14;
	const size_t blocks = (size_t(n) + kBlock - 1) / kBlock;
	const size_t parts = std::min(ThreadsFor(f.in.target.size() + n, size_t(1) << 16), std::max<size_t>(blocks, 1));
	std::vector<double> partial(blocks);
	auto over_blocks = [&](const auto &body) {
		std::fill(partial.begin(), partial.end(), 0.0);
		RunParts(parts, [&](size_t part) {
			for (size_t b = blocks * part / parts; b < blocks * (part + 1) / parts; ++b) {
				double sum = 0;
				for (NodeId v = NodeId(b * kBlock); v < NodeId(std::min<size_t>(n, (b + 1) * kBlock)); ++v) {
					sum += body(v);
				}
				partial[b] = sum;
			}
		});
		double total = 0;
		for (double x : partial) {
			total += x;
		}
		return total;
	};
	std::vector<double> rate(n, n > 0 ? 1.0 / n : 0), next(n), share(n);
	const int kMaxSteps = 1000;
	double best_change = INFINITY;
	int stalled = 0;
	for (int step = 0; step < kMaxSteps && n > 0; ++step) {
		double jump = over_blocks([&](NodeId v) {
			share[v] = out_weight[v] > 0 ? rate[v] / out_weight[v] : 0;
			return out_weight[v] > 0 ? teleport * rate[v] : rate[v];
		});
		jump /= n;
		double sum = over_blocks([&](NodeId v) {
			double in = self[v] * share[v];
			for (uint64_t a = f.in.Begin(v); a < f.in.End(v); ++a) {
				in += f.in.weight[a] * share[f.in.target[a]];
			}
			return next[v] = jump + (1 - teleport) * in;
		});
		double change = over_blocks([&](NodeId v) {
			next[v] /= sum;
			return std::fabs(next[v] - rate[v]);
		});
		rate.swap(next);
		if (change < tolerance) {
			break;
		}
		// Rounding keeps the change from falling forever: stop once it no
		// longer falls.
		if (change < best_change * 0.999) {
			best_change = change;
			stalled = 0;
		} else if (++stalled >= 20) {
			break;
		}
	}
	// Teleportation is not recorded: the flow is that of the steps along
	// edges, each node's outgoing weight sharing its visit rate, normalised to
	// sum to 1; a node's flow is what arrives at it by those steps (its
	// self-loops included), so each node's flow in and out balance.
	double steps = 0;
	for (NodeId v = 0; v < n; ++v) {
		steps += out_weight[v] > 0 ? rate[v] : 0;
	}
	f.node.assign(n, 0);
	if (steps <= 0) {
		f.out.weight.assign(f.out.weight.size(), 0);
		f.in.weight.assign(f.in.weight.size(), 0);
		Totals(f);
		return f;
	}
	auto per = [&](NodeId v) {
		return out_weight[v] > 0 ? rate[v] / out_weight[v] / steps : 0;
	};
	for (NodeId v = 0; v < n; ++v) {
		f.node[v] += self[v] * per(v);
		for (uint64_t a = f.out.Begin(v); a < f.out.End(v); ++a) {
			f.out.weight[a] *= per(v);
			f.node[f.out.target[a]] += f.out.weight[a];
		}
	}
	for (NodeId v = 0; v < n; ++v) {
		for (uint64_t a = f.in.Begin(v); a < f.in.End(v); ++a) {
			f.in.weight[a] *= per(f.in.target[a]);
		}
	}
	Totals(f);
	return f;
}

Flow AggregateFlow(const Flow &f, const std::vector<Community> &module, Community count) {
	Flow a;
	a.n = count;
	a.symmetric = f.symmetric;
	std::vector<double> inside;
	a.out = Contract(f.out, f.n, module, count, inside);
	if (!f.symmetric) {
		a.in = Contract(f.in, f.n, module, count, inside);
	}
	a.node.assign(count, 0);
	for (NodeId v = 0; v < f.n; ++v) {
		a.node[module[v]] += f.node[v];
	}
	Totals(a);
	return a;
}

// A partition of a flow graph into modules with each module's flow, exit
// and enter flow; the map equation less the (fixed) node entropy.
class MapState {
public:
	explicit MapState(const Flow &f) : f_(f), module_(f.n), mod_(f.n), size_(f.n, 1), to_(f.n), from_(f.n) {
		for (NodeId v = 0; v < f.n; ++v) {
			module_[v] = v;
			mod_[v] = {f.node[v], f.out_total[v], f.in_total[v], Part(f.out_total[v], f.in_total[v], f.node[v])};
			enter_total_ += mod_[v].enter;
		}
	}

	bool Move(NodeId v) {
		Community own = module_[v];
		for (uint64_t a = f_.out.Begin(v); a < f_.out.End(v); ++a) {
			to_.Add(module_[f_.out.target[a]], f_.out.weight[a]);
		}
		const Accumulator &from = f_.symmetric ? to_ : from_;
		if (!f_.symmetric) {
			const Arcs &in = f_.in;
			for (uint64_t a = in.Begin(v); a < in.End(v); ++a) {
				from_.Add(module_[in.target[a]], in.weight[a]);
			}
		}
		const double out_v = f_.out_total[v], in_v = f_.in_total[v], p = f_.node[v];
		// Module `own` without v.
		const double own_to = to_.Get(own), own_from = from.Get(own);
		const double own_exit = mod_[own].exit - (out_v - own_to) + own_from;
		const double own_enter = mod_[own].enter - (in_v - own_from) + own_to;
		const double own_flow = mod_[own].flow - p;
		const double enter_without = enter_total_ - mod_[own].enter + own_enter;
		const double leave = Part(own_exit, own_enter, own_flow) - mod_[own].part - Plogp(enter_total_);
		// The codelength change of v joining a module (to, from: flow between
		// v and the module; e, x, fl: the module's enter, exit and flow).
		auto delta = [&](double to, double from_m, double x, double e, double fl, double old_part) {
			double x_new = x + (out_v - to) - from_m, e_new = e + (in_v - from_m) - to;
			double total = enter_without + e_new - e;
			return leave + Plogp(total) + Part(x_new, e_new, fl + p) - old_part;
		};
		Community best = own;
		double best_delta = 0; // staying changes nothing
		auto consider = [&](Community m) {
			double d = delta(to_.Get(m), from.Get(m), mod_[m].exit, mod_[m].enter, mod_[m].flow, mod_[m].part);
			if (d < best_delta) {
				best = m;
				best_delta = d;
			}
		};
		for (Community m : to_.touched) {
			if (m != own) {
				consider(m);
			}
		}
		if (!f_.symmetric) {
			for (Community m : from_.touched) {
				if (m != own && !to_.Seen(m)) {
					consider(m);
				}
			}
		}
		if (size_[own] > 1) {
			double d = delta(0, 0, 0, 0, 0, 0);
			if (d < best_delta) {
				best = kNone;
				best_delta = d;
			}
		}
		bool moved = best != own && best_delta < -1e-14;
		if (moved) {
			double to_best = best == kNone ? 0 : to_.Get(best), from_best = best == kNone ? 0 : from.Get(best);
			enter_total_ = enter_without;
			mod_[own].exit = own_exit;
			mod_[own].enter = own_enter;
			mod_[own].flow = own_flow;
			if (--size_[own] == 0) {
				// Empty: exactly nothing, not rounding leftovers.
				enter_total_ -= own_enter;
				mod_[own].exit = mod_[own].enter = mod_[own].flow = 0;
				free_.push_back(own);
			}
			if (best == kNone) {
				best = free_.back();
				free_.pop_back();
			}
			double enter_before = mod_[best].enter;
			mod_[best].exit += (out_v - to_best) - from_best;
			mod_[best].enter += (in_v - from_best) - to_best;
			mod_[best].flow += p;
			mod_[own].part = Part(mod_[own].exit, mod_[own].enter, mod_[own].flow);
			mod_[best].part = Part(mod_[best].exit, mod_[best].enter, mod_[best].flow);
			++size_[best];
			enter_total_ += mod_[best].enter - enter_before;
			module_[v] = best;
		}
		to_.Clear();
		from_.Clear();
		return moved;
	}

	// The codelength less the node entropy.
	double Codelength() const {
		double total = 0, l = 0;
		for (Community m = 0; m < f_.n; ++m) {
			if (size_[m] > 0) {
				total += mod_[m].enter;
				l += Part(mod_[m].exit, mod_[m].enter, mod_[m].flow);
			}
		}
		return Plogp(total) + l;
	}

	const std::vector<Community> &Modules() const {
		return module_;
	}

private:
	static double Part(double exit, double enter, double flow) {
		// Undirected flow keeps exit and enter bit for bit equal: one logarithm saved.
		return (exit == enter ? -2 * Plogp(exit) : -Plogp(enter) - Plogp(exit)) + Plogp(exit + flow);
	}
	const Flow &f_;
	std::vector<Community> module_;
	// What a candidate move reads of a module, in one cache line.
	struct Module {
		double flow = 0, exit = 0, enter = 0;
		double part = 0; // Part(exit, enter, flow), kept with them
	};
	std::vector<Module> mod_;
	std::vector<NodeId> size_;
	std::vector<Community> free_;
	double enter_total_ = 0;
	Accumulator to_, from_;
};

} // namespace

} // namespace community

std::vector<int64_t> Infomap(const Csr &g, const InfomapOptions &options) {
	using namespace community;
	AtLeastOne("infomap", "max_levels", options.max_levels);
	AtLeastOne("infomap", "max_sweeps", options.max_sweeps);
	Tolerance("infomap", "level_tolerance", options.level_tolerance);
	Tolerance("infomap", "sweep_tolerance", options.sweep_tolerance);
	if (!(options.teleportation_rate >= 0 && options.teleportation_rate <= 1)) {
		BadOption("infomap", "teleportation_rate", "between 0 and 1", Number(options.teleportation_rate));
	}
	Tolerance("infomap", "visit_rate_tolerance", options.visit_rate_tolerance);
	RequireNonNegativeWeights(g, "infomap");
	Flow flow = g.Directed() ? DirectedFlow(g, options.teleportation_rate, options.visit_rate_tolerance)
	                         : UndirectedFlow(g);
	std::vector<Community> labels(flow.n);
	for (NodeId v = 0; v < flow.n; ++v) {
		labels[v] = v;
	}
	std::mt19937_64 rng(options.seed);
	// The two-level map equation has one level of modules, whatever depth
	// max_levels allows. It is found by passes: local moving, then the
	// modules become nodes and move again, while a pass shortens the
	// codelength by more than level_tolerance (moving single nodes alone
	// stalls with groups split in parts, most of all under directed flow).
	InterruptWatch interrupt;
	while (true) {
		interrupt.ThrowIfRequested();
		MapState state(flow);
		double level_start = state.Codelength(), length = level_start;
		std::vector<NodeId> order(flow.n);
		for (NodeId v = 0; v < flow.n; ++v) {
			order[v] = v;
		}
		bool any_moved = false;
		Settled settled(flow.n);
		for (int64_t sweep = 0; sweep < options.max_sweeps; ++sweep) {
			Shuffle(order, rng);
			bool moved = false;
			VisitInOrder(order, flow.out, interrupt, [&](NodeId v) {
				if (settled.flag[v]) {
					return;
				}
				settled.flag[v] = 1;
				if (state.Move(v)) {
					moved = true;
					settled.Unsettle(flow.out, v);
					if (!flow.symmetric) {
						settled.Unsettle(flow.in, v);
					}
				}
			});
			any_moved |= moved;
			double after = state.Codelength();
			double gain = length - after;
			length = after;
			if (!moved || gain < options.sweep_tolerance) {
				break;
			}
		}
		if (!any_moved) {
			break;
		}
		std::vector<Community> module = state.Modules();
		Community count = Renumber(module);
		Compose(labels, module);
		if (level_start - length <= options.level_tolerance) {
			break;
		}
		flow = AggregateFlow(flow, module, count);
	}
	Renumber(labels);
	return Labels(labels);
}

} // namespace drev::graph
