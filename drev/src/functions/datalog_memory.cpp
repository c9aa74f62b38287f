// The in-memory road for recursive strata (see drev/README.md, "Datalog"): the
// rules' shapes are read off their bodies, every relation the recursion does
// not write is read once by SQL the compiler makes, the fixpoint is found by
// datalog/memory.cpp, and what it derived goes back scanned straight from
// memory: a difference through each head table's key, or, for a large write,
// the table rebuilt in bulk and swapped in (functions/datalog_write_back.cpp).
#include <algorithm>
#include <map>
#include <set>

#include "common/sql_text.hpp"
#include "compiler/catalog_lookup.hpp"
#include "compiler/compile_error.hpp"
#include "compiler/compiler.hpp"
#include "datalog/memory.hpp"
#include "datalog/write_back.hpp"
#include "functions/datalog_shared.hpp"
#include "functions/datalog_write_back.hpp"
#include "functions/functions.hpp"

namespace drev {

namespace {

using memory::Code;

// A stratum, or data, of a shape the in-memory road does not take.
struct NotTaken {
	std::string reason;
};

Node MakeNode(NodeType type, std::string name = {}, std::string value = {}, std::vector<Node> children = {}) {
	Node node;
	node.type = type;
	node.name = std::move(name);
	node.value = std::move(value);
	node.children = std::move(children);
	return node;
}

Node Projected(const std::string &alias, Node value) {
	return MakeNode(NodeType::ALIAS, alias, {}, {std::move(value)});
}

const Node *ChildOfKind(const Node &node, NodeType type) {
	for (auto &child : node.children) {
		if (child.type == type) {
			return &child;
		}
	}
	return nullptr;
}

// The query with `projections` in place of its own.
Node Reprojected(const Node &query, std::vector<Node> projections) {
	Node out = query;
	for (auto &child : out.children) {
		if (child.type == NodeType::PROJECTIONS) {
			child.children = std::move(projections);
		}
	}
	return out;
}

// Reads a key value of any integer or text column; nothing for NULL.
class KeyReader {
public:
	KeyReader(duckdb_type type, const std::string &what) : type_(type) {
		switch (type) {
		case DUCKDB_TYPE_TINYINT:
		case DUCKDB_TYPE_SMALLINT:
		case DUCKDB_TYPE_INTEGER:
		case DUCKDB_TYPE_BIGINT:
		case DUCKDB_TYPE_UTINYINT:
		case DUCKDB_TYPE_USMALLINT:
		case DUCKDB_TYPE_UINTEGER:
		case DUCKDB_TYPE_UBIGINT:
		case DUCKDB_TYPE_VARCHAR:
			return;
		default:
			throw NotTaken {what + " has keys of a type other than integer or text"};
		}
	}

	duckdb_type Type() const {
		return type_;
	}

	std::optional<Code> Read(duckdb_vector vector, idx_t row, memory::KeyDictionary &keys, bool add) const {
		uint64_t *validity = duckdb_vector_get_validity(vector);
		if (validity && !duckdb_validity_row_is_valid(validity, row)) {
			return std::nullopt;
		}
		void *data = duckdb_vector_get_data(vector);
		auto code = [&](auto value) { return add ? std::optional<Code>(keys.Encode(value)) : keys.Find(value); };
		switch (type_) {
		case DUCKDB_TYPE_TINYINT:
			return code(int64_t(static_cast<int8_t *>(data)[row]));
		case DUCKDB_TYPE_SMALLINT:
			return code(int64_t(static_cast<int16_t *>(data)[row]));
		case DUCKDB_TYPE_INTEGER:
			return code(int64_t(static_cast<int32_t *>(data)[row]));
		case DUCKDB_TYPE_BIGINT:
			return code(static_cast<int64_t *>(data)[row]);
		case DUCKDB_TYPE_UTINYINT:
			return code(int64_t(static_cast<uint8_t *>(data)[row]));
		case DUCKDB_TYPE_USMALLINT:
			return code(int64_t(static_cast<uint16_t *>(data)[row]));
		case DUCKDB_TYPE_UINTEGER:
			return code(int64_t(static_cast<uint32_t *>(data)[row]));
		case DUCKDB_TYPE_UBIGINT: {
			uint64_t value = static_cast<uint64_t *>(data)[row];
			if (value > uint64_t(INT64_MAX)) {
				return code(std::to_string(value));
			}
			return code(int64_t(value));
		}
		default: {
			auto *text = static_cast<duckdb_string_t *>(data);
			return code(std::string(duckdb_string_t_data(&text[row]), duckdb_string_t_length(text[row])));
		}
		}
	}

private:
	duckdb_type type_;
};

std::optional<double> ReadDouble(duckdb_vector vector, idx_t row) {
	uint64_t *validity = duckdb_vector_get_validity(vector);
	if (validity && !duckdb_validity_row_is_valid(validity, row)) {
		return std::nullopt;
	}
	return static_cast<double *>(duckdb_vector_get_data(vector))[row];
}

class MemoryRun {
public:
	MemoryRun(CallContext &call, SqlSession &sql, const CatalogSnapshot &catalog, const DatalogStratum &stratum)
	    : sql_(sql), catalog_(catalog), stratum_(stratum) {
		options_ = call.options;
		write_ = call.datalog_write;
		options_.check_select = &call.state.CheckSelect();
		for (auto &write : stratum.writes) {
			for (auto &[alias, concept_name] : Variables(write.query)) {
				aliases_[&write][alias] = concept_name;
			}
		}
	}

	int64_t Run() {
		bool folds = std::any_of(stratum_.writes.begin(), stratum_.writes.end(),
		                         [](const DatalogWrite &write) { return !write.semiring_add.empty(); });
		return folds ? RunFold() : RunPairs();
	}

private:
	SqlSession &sql_;
	const CatalogSnapshot &catalog_;
	const DatalogStratum &stratum_;
	CompileOptions options_;
	std::map<const DatalogWrite *, std::map<std::string, std::string>> aliases_;
	memory::KeyDictionary keys_;
	std::string rule_; // the rule whose statement runs, for messages
	std::string write_; // setting drev_datalog_write

	static std::map<std::string, std::string> Variables(const Node &node) {
		std::map<std::string, std::string> out;
		std::function<void(const Node &)> visit = [&](const Node &at) {
			if (at.type == NodeType::VARIABLE) {
				out.emplace(at.name, at.value);
			}
			for (auto &child : at.children) {
				visit(child);
			}
		};
		visit(node);
		return out;
	}

	[[noreturn]] void Refuse(const DatalogWrite &write, const std::string &reason) const {
		throw NotTaken {"rule '" + write.rule + "': " + reason};
	}

	FunctionError Failure(const std::string &message) const {
		return FunctionError(kEvaluate + (rule_.empty() ? "" : ": rule '" + rule_ + "'") + ": " + message);
	}

	void Exec(const std::string &text) {
		try {
			sql_.Execute(text);
		} catch (const InternalSqlError &error) {
			throw Failure(error.what());
		}
	}

	void Scan(const std::string &text, const std::function<void(const std::vector<duckdb_type> &)> &types,
	          const std::function<void(duckdb_data_chunk)> &read) {
		try {
			sql_.Scan(text, types, read);
		} catch (const InternalSqlError &error) {
			throw Failure(error.what());
		}
	}

	std::string CompileQuery(const DatalogWrite &write, const Node &query, const CatalogSnapshot &catalog) {
		try {
			return Compile(query, catalog, options_).sql;
		} catch (const CompileError &error) {
			throw FunctionError(kEvaluate + ": rule '" + write.rule + "': " + error.what());
		}
	}

	// Reads two key columns of `text` as code pairs (rows with a missing key are skipped).
	std::vector<std::pair<Code, Code>> ReadPairs(const std::string &text, const std::string &what) {
		std::vector<std::pair<Code, Code>> pairs;
		std::optional<KeyReader> left, right;
		Scan(
		    text,
		    [&](const std::vector<duckdb_type> &types) {
			    left.emplace(types.at(0), what);
			    right.emplace(types.at(1), what);
		    },
		    [&](duckdb_data_chunk chunk) {
			    auto a = duckdb_data_chunk_get_vector(chunk, 0), b = duckdb_data_chunk_get_vector(chunk, 1);
			    idx_t n = duckdb_data_chunk_get_size(chunk);
			    if (left->Type() == DUCKDB_TYPE_BIGINT && right->Type() == DUCKDB_TYPE_BIGINT &&
			        !duckdb_vector_get_validity(a) && !duckdb_vector_get_validity(b) && !keys_.Textual()) {
				    // the usual keys: whole vectors of integers with none missing
				    auto *x = static_cast<int64_t *>(duckdb_vector_get_data(a));
				    auto *y = static_cast<int64_t *>(duckdb_vector_get_data(b));
				    for (idx_t row = 0; row < n; ++row) {
					    pairs.emplace_back(keys_.Encode(x[row]), keys_.Encode(y[row]));
				    }
				    return;
			    }
			    for (idx_t row = 0; row < n; ++row) {
				    auto x = left->Read(a, row, keys_, true);
				    auto y = right->Read(b, row, keys_, true);
				    if (x && y) {
					    pairs.emplace_back(*x, *y);
				    }
			    }
		    });
		return pairs;
	}

	void Rebuild() {
		RebuildStratum(stratum_, [this](const std::string &rule, const std::string &text) {
			rule_ = rule;
			Exec(text);
		});
		rule_.clear();
	}

	void WriteKey(duckdb_vector vector, idx_t row, Code code) const {
		if (keys_.Textual()) {
			auto &text = keys_.TextAt(code);
			duckdb_vector_assign_string_element_len(vector, row, text.data(), text.size());
		} else {
			static_cast<int64_t *>(duckdb_vector_get_data(vector))[row] = keys_.IntegerAt(code);
		}
	}

	// ---- relations of pairs ----

	// A relationship atom of a body: (table, source alias, target alias) with its single-atom query.
	struct AtomRead {
		std::string table;
		std::string left, right;
		Node query;
	};

	AtomRead ReadAtom(const DatalogWrite &write, const Node &call) {
		if (call.children.size() != 1 || call.children[0].type != NodeType::CONSTANT ||
		    !call.children[0].name.empty()) {
			Refuse(write, "a relationship call of its body is not one source and one target");
		}
		auto &aliases = aliases_[&write];
		AtomRead atom;
		atom.left = call.value;
		atom.right = call.children[0].value;
		auto source = aliases.find(atom.left);
		auto target = aliases.find(atom.right);
		if (source == aliases.end() || target == aliases.end()) {
			Refuse(write, "a relationship call of its body names an undeclared variable");
		}
		auto *source_concept = FindConcept(catalog_, source->second);
		auto *target_concept = FindConcept(catalog_, target->second);
		auto *rel = source_concept ? FindMember(catalog_, *source_concept, call.name).relationship : nullptr;
		if (!rel || !target_concept || source_concept->key_columns.size() != 1 ||
		    target_concept->key_columns.size() != 1) {
			Refuse(write, "its body reads '" + call.name + "', not a relationship between single-key concepts");
		}
		atom.table = rel->mapping.IsBridge() ? rel->mapping.table : std::string();
		auto key = [](const ConceptEntry &entry, const std::string &alias) {
			return MakeNode(NodeType::COLUMN_REF, entry.key_columns.front(), alias);
		};
		std::vector<Node> declared {MakeNode(NodeType::VARIABLE, atom.left, source->second)};
		if (atom.right != atom.left) {
			declared.push_back(MakeNode(NodeType::VARIABLE, atom.right, target->second));
		}
		atom.query = MakeNode(NodeType::QUERY, {}, {},
		                      {MakeNode(NodeType::PROJECTIONS, {}, {},
		                                {Projected("s", key(*source_concept, atom.left)),
		                                 Projected("t", key(*target_concept, atom.right))}),
		                       MakeNode(NodeType::FILTERS, {}, {}, {call}), MakeNode(NodeType::GROUP_KEYS),
		                       MakeNode(NodeType::CONCEPTS, {}, {}, std::move(declared)), MakeNode(NodeType::CTES)});
		return atom;
	}

	int64_t RunPairs() {
		// Each written table is one relation; every write into it names the same two columns.
		std::map<std::string, std::vector<std::string>> written;
		for (auto &write : stratum_.writes) {
			if (write.update || !write.bridge) {
				Refuse(write, "its head is not a pair of a plain bridge table");
			}
			auto [at, inserted] = written.emplace(write.table, write.columns);
			if (!inserted && at->second != write.columns) {
				Refuse(write, "heads of its recursion write different columns of '" + write.table + "'");
			}
		}
		std::vector<memory::Relation> relations;
		std::vector<bool> recursive;
		std::map<std::string, size_t> relation_of; // stratum table, or a base atom's SQL
		for (auto &[table, columns] : written) {
			relation_of[table] = relations.size();
			relations.emplace_back();
			recursive.push_back(true);
		}
		std::vector<memory::Rule> rules;
		std::vector<std::pair<size_t, std::vector<std::pair<Code, Code>>>> seeded; // (relation, rows)
		for (auto &write : stratum_.writes) {
			bool reads_recursion = std::any_of(write.reads.begin(), write.reads.end(),
			                                   [&](const std::string &table) { return written.count(table); });
			if (!reads_recursion) {
				// Read whole by its own SQL, whatever its body holds.
				rule_ = write.rule;
				seeded.emplace_back(relation_of[write.table],
				                    ReadPairs(CompileQuery(write, write.query, catalog_), "rule '" + write.rule + "'"));
				rule_.clear();
				continue;
			}
			rules.push_back(ShapeRule(write, written, relations, recursive, relation_of));
		}
		// What the heads derived last time stays out of the facts the rules
		// start from; the rows stored by hand are in.
		std::map<std::string, Previous> previous;
		for (auto &[table, columns] : written) {
			previous[table] = ReadPrevious(table, columns);
		}
		// Every key is read by now: membership can take the bit matrix where it fits.
		for (auto &[table, columns] : written) {
			Classify(previous[table], relations[relation_of[table]]);
		}
		for (auto &[index, pairs] : seeded) {
			for (auto [left, right] : pairs) {
				relations[index].Add(left, right);
			}
		}
		memory::EvaluateRules(rules, relations, recursive, keys_.Size());
		int64_t added = 0;
		for (auto &[table, columns] : written) {
			added += WritePairs(table, columns, relations[relation_of[table]], previous[table]);
		}
		return added;
	}

	// The rows a relation's heads derived last time: those its track table
	// lists, and of them those still in the table (`present`; every row of the
	// table until Classify splits them off the rows stored by hand).
	struct Previous {
		std::string track;
		std::vector<std::pair<Code, Code>> tracked;
		memory::PairSet tracked_set;
		std::vector<std::pair<Code, Code>> present;
		memory::PairSet present_set;
	};

	Previous ReadPrevious(const std::string &table, const std::vector<std::string> &columns) {
		Previous out;
		for (auto &write : stratum_.writes) {
			if (write.table == table) {
				out.track = TrackTable(write);
				rule_ = write.rule;
				break;
			}
		}
		auto names = Join(columns, ", ", true);
		Exec("CREATE TABLE IF NOT EXISTS " + QuoteIdentifier(out.track) + " AS SELECT " + names + " FROM " +
		     QuoteIdentifier(table) + " LIMIT 0");
		rule_.clear();
		out.tracked = ReadPairs("SELECT " + names + " FROM " + QuoteIdentifier(out.track), "'" + out.track + "'");
		out.present = ReadPairs("SELECT " + names + " FROM " + QuoteIdentifier(table), "'" + table + "'");
		return out;
	}

	// Splits the table's rows into those stored by hand (facts the rules start
	// from) and those derived last time (`present`).
	void Classify(Previous &previous, memory::Relation &relation) {
		size_t nodes = keys_.Size();
		previous.tracked_set = memory::PairSet(nodes);
		previous.present_set = memory::PairSet(nodes);
		std::vector<std::pair<Code, Code>> tracked;
		for (auto [left, right] : previous.tracked) {
			if (previous.tracked_set.Insert(left, right)) {
				tracked.emplace_back(left, right);
			}
		}
		previous.tracked.swap(tracked);
		std::vector<std::pair<Code, Code>> present;
		relation.Reset(nodes);
		for (auto [left, right] : previous.present) {
			if (!previous.tracked_set.Contains(left, right)) {
				relation.Add(left, right); // stored by hand
			} else if (previous.present_set.Insert(left, right)) {
				present.emplace_back(left, right);
			}
		}
		previous.present.swap(present);
		relation.existing = relation.pairs.size();
	}

	// The rule of a body made of relationship calls (and variables that must
	// differ); the relations it reads are added to `relations`, base ones read now.
	memory::Rule ShapeRule(const DatalogWrite &write, const std::map<std::string, std::vector<std::string>> &written,
	                       std::vector<memory::Relation> &relations, std::vector<bool> &recursive,
	                       std::map<std::string, size_t> &relation_of) {
		std::map<std::string, size_t> variables;
		auto variable = [&](const std::string &alias) {
			return variables.emplace(alias, variables.size()).first->second;
		};
		memory::Rule rule;
		for (auto &child : write.query.children) {
			switch (child.type) {
			case NodeType::PROJECTIONS:
			case NodeType::CONCEPTS:
				continue;
			case NodeType::GROUP_KEYS:
			case NodeType::CTES:
				if (!child.children.empty()) {
					Refuse(write, "its body groups or holds subqueries");
				}
				continue;
			case NodeType::FILTERS:
				break;
			default:
				Refuse(write, std::string("its body holds ") + NodeTypeName(child.type));
			}
			for (auto &filter : child.children) {
				if (filter.type == NodeType::BINARY_OP && filter.name == "!=" && filter.children.size() == 2 &&
				    filter.children[0].type == NodeType::VARIABLE && filter.children[1].type == NodeType::VARIABLE) {
					rule.distinct.emplace_back(variable(filter.children[0].name), variable(filter.children[1].name));
					continue;
				}
				if (filter.type != NodeType::RELATIONSHIP_CALL) {
					Refuse(write, std::string("its body holds a condition of kind ") + NodeTypeName(filter.type));
				}
				auto atom = ReadAtom(write, filter);
				memory::Atom shaped {0, variable(atom.left), variable(atom.right)};
				auto columns = written.find(atom.table);
				if (columns != written.end()) {
					// The recursion's own table: the atom must read its pairs and nothing else.
					auto probe = CompileQuery(write, atom.query, catalog_);
					auto plain = [&](const std::string &s, const std::string &t) {
						return probe.find("." + QuoteIdentifier(s) + " AS \"s\"") != std::string::npos &&
						       probe.find("." + QuoteIdentifier(t) + " AS \"t\"") != std::string::npos;
					};
					if (probe.find(" JOIN ") != std::string::npos || probe.find(" WHERE ") != std::string::npos ||
					    probe.find(" FROM " + QuoteIdentifier(atom.table) + " AS ") == std::string::npos) {
						Refuse(write, "its read of '" + atom.table + "' is more than the table's pairs");
					}
					if (plain(columns->second[1], columns->second[0])) {
						std::swap(shaped.left, shaped.right);
					} else if (!plain(columns->second[0], columns->second[1])) {
						Refuse(write, "its read of '" + atom.table + "' takes other columns than its heads write");
					}
					shaped.relation = relation_of.at(atom.table);
				} else {
					auto text = CompileQuery(write, atom.query, catalog_);
					auto [at, inserted] = relation_of.emplace("\x01" + text, relations.size());
					if (inserted) {
						relations.emplace_back();
						recursive.push_back(false);
						rule_ = write.rule;
						for (auto [left, right] : ReadPairs(text, "rule '" + write.rule + "'")) {
							relations.back().Add(left, right);
						}
						rule_.clear();
						relations.back().existing = relations.back().pairs.size();
					}
					shaped.relation = at->second;
				}
				rule.body.push_back(shaped);
			}
		}
		if (rule.body.empty()) {
			Refuse(write, "its body reads no relationship");
		}
		auto *projections = ChildOfKind(write.query, NodeType::PROJECTIONS);
		std::vector<size_t> head;
		for (auto &projection : projections->children) {
			auto &value = projection.children.at(0);
			auto at = variables.find(value.value);
			if (value.type != NodeType::COLUMN_REF || at == variables.end()) {
				Refuse(write, "its head names a variable no relationship call of its body binds");
			}
			head.push_back(at->second);
		}
		rule.head = relation_of.at(write.table);
		rule.head_left = head.at(0);
		rule.head_right = head.at(1);
		rule.variables = variables.size();
		return rule;
	}

	// Brings the table and its track table to what this evaluation derived:
	// rows derived last time and not now go, new ones come. Few changes go
	// through the table's key as a difference, rows derived both times not
	// touched; many rebuild the table in bulk, which costs a fraction of an
	// indexed write per row. Either way the table and its track table change
	// in one transaction, or not at all.
	int64_t WritePairs(const std::string &table, const std::vector<std::string> &columns,
	                   const memory::Relation &relation, const Previous &previous) {
		std::vector<std::pair<Code, Code>> insert, track_insert, remove, track_remove;
		for (size_t i = relation.existing; i < relation.pairs.size(); ++i) {
			auto [left, right] = relation.pairs[i];
			if (!previous.present_set.Contains(left, right)) {
				insert.emplace_back(left, right);
			}
			if (!previous.tracked_set.Contains(left, right)) {
				track_insert.emplace_back(left, right);
			}
		}
		// A previously derived row is never a row stored by hand, so membership says whether it was derived again.
		for (auto [left, right] : previous.present) {
			if (!relation.members.Contains(left, right)) {
				remove.emplace_back(left, right);
			}
		}
		for (auto [left, right] : previous.tracked) {
			if (!relation.members.Contains(left, right)) {
				track_remove.emplace_back(left, right);
			}
		}
		for (auto &write : stratum_.writes) {
			if (write.table == table) {
				rule_ = write.rule;
				break;
			}
		}
		auto held = sql_.Hold(); // nobody else's statement between these
		auto names = Join(columns, ", ", true);
		std::string match = "t." + QuoteIdentifier(columns[0]) + " = s.s AND t." + QuoteIdentifier(columns[1]) +
		                    " = s.t";
		auto quoted = QuoteIdentifier(table), track = QuoteIdentifier(previous.track);
		auto write_track = [&] {
			WithPairs(track_remove, [&](const std::string &pairs) {
				return "DELETE FROM " + track + " AS t WHERE EXISTS (SELECT 1 FROM " + pairs + " WHERE " + match + ")";
			});
			WithPairs(track_insert, [&](const std::string &pairs) {
				return "INSERT INTO " + track + " (" + names + ") SELECT s.s, s.t FROM " + pairs;
			});
		};
		// A rebuilt table's track table is made again from it: every row but those stored by hand.
		auto rebuild_track = [&] {
			std::vector<std::pair<Code, Code>> hand(relation.pairs.begin(),
			                                        relation.pairs.begin() + std::ptrdiff_t(relation.existing));
			std::string make = "CREATE OR REPLACE TABLE " + track + " AS SELECT " + names + " FROM " + quoted;
			if (hand.empty()) {
				Exec(make);
				return;
			}
			WithPairs(hand, [&](const std::string &pairs) {
				return make + " AS t WHERE NOT EXISTS (SELECT 1 FROM " + pairs + " WHERE " + match + ")";
			});
		};
		bool rebuilt = false;
		if (RebuildChosen(relation.pairs.size(), insert.size() + remove.size())) {
			rebuilt = Rebuild(table, columns, insert, remove, rebuild_track);
		}
		if (!rebuilt) {
			Transaction([&] {
				WithPairs(remove, [&](const std::string &pairs) {
					return "DELETE FROM " + quoted + " AS t WHERE EXISTS (SELECT 1 FROM " + pairs + " WHERE " + match +
					       ")";
				});
				WithPairs(insert, [&](const std::string &pairs) {
					return "INSERT INTO " + quoted + " (" + names + ") SELECT s.s, s.t FROM " + pairs;
				});
				write_track();
			});
		}
		rule_.clear();
		return int64_t(insert.size() + remove.size());
	}

	bool RebuildChosen(size_t rows_after, size_t changes) const {
		if (changes == 0) {
			return false;
		}
		if (write_ == "rebuild") {
			return true;
		}
		return write_ == "auto" && datalog::RebuildPays(rows_after, changes);
	}

	void Transaction(const std::function<void()> &body) {
		try {
			InTransaction(sql_, body);
		} catch (const InternalSqlError &error) {
			throw Failure(error.what());
		}
	}

	// Builds the table again from its rows kept and the new ones (in key
	// order), keyed at the end; false when the table is of a kind a rebuild
	// does not make again.
	bool Rebuild(const std::string &table, const std::vector<std::string> &columns,
	             std::vector<std::pair<Code, Code>> &insert, const std::vector<std::pair<Code, Code>> &remove,
	             const std::function<void()> &write_track) {
		auto quoted = QuoteIdentifier(table);
		std::string why;
		try {
			auto shape = ReadTableShape(sql_, table);
			if (!shape) {
				return false;
			}
			return RebuildTable(
			    sql_, table, *shape,
			    [&](const std::string &build) {
				    auto target = QuoteIdentifier(build);
				    std::string kept = "INSERT INTO " + target + " SELECT t.* FROM " + quoted + " AS t";
				    if (remove.empty()) {
					    Exec(kept);
				    }
				    WithPairs(remove, [&](const std::string &pairs) {
					    return kept + " WHERE NOT EXISTS (SELECT 1 FROM " + pairs + " WHERE t." +
					           QuoteIdentifier(columns[0]) + " = s.s AND t." + QuoteIdentifier(columns[1]) + " = s.t)";
				    });
				    datalog::SortByKeyOrder(insert, datalog::KeyRanks(keys_));
				    WithPairs(insert, [&](const std::string &pairs) {
					    return "INSERT INTO " + target + " (" + Join(columns, ", ", true) + ") SELECT s.s, s.t FROM " +
					           pairs;
				    });
			    },
			    write_track, why);
		} catch (const InternalSqlError &error) {
			throw Failure(error.what());
		}
	}

	// Pairs in the engine's memory as rows (s, t) of the keys' type.
	class PairRows : public RowSource {
	public:
		PairRows(const MemoryRun &run, const std::vector<std::pair<Code, Code>> &pairs) : run_(run), pairs_(pairs) {
		}
		std::vector<duckdb_type> Types() const override {
			auto type = run_.keys_.Textual() ? DUCKDB_TYPE_VARCHAR : DUCKDB_TYPE_BIGINT;
			return {type, type};
		}
		size_t Rows() const override {
			return pairs_.size();
		}
		void Write(duckdb_data_chunk chunk, size_t from, size_t count) const override {
			auto s = duckdb_data_chunk_get_vector(chunk, 0), t = duckdb_data_chunk_get_vector(chunk, 1);
			for (size_t row = 0; row < count; ++row) {
				run_.WriteKey(s, row, pairs_[from + row].first);
				run_.WriteKey(t, row, pairs_[from + row].second);
			}
		}

	private:
		const MemoryRun &run_;
		const std::vector<std::pair<Code, Code>> &pairs_;
	};

	// Runs the statement `statement` makes of the pairs as a relation
	// `s(s, t)` (scanned straight from memory); nothing when there are none.
	void WithPairs(const std::vector<std::pair<Code, Code>> &pairs,
	               const std::function<std::string(const std::string &)> &statement) {
		if (pairs.empty()) {
			return;
		}
		PairRows rows(*this, pairs);
		OpenRowSource open(rows);
		Exec(statement(open.Scan() + " AS s(s, t)"));
	}

	// ---- folded values ----

	// True when `node` reads the folded column of the head table.
	bool ReadsColumn(const DatalogWrite &write, const Node &node) {
		if (node.type == NodeType::COLUMN_REF && node.children.empty()) {
			auto &aliases = aliases_[&write];
			auto alias = aliases.find(node.value);
			if (alias != aliases.end()) {
				auto *concept_entry = FindConcept(catalog_, alias->second);
				auto *property =
				    concept_entry ? FindMember(catalog_, *concept_entry, node.name).property : nullptr;
				if (concept_entry && property && concept_entry->table == write.table &&
				    property->column == write.columns[1]) {
					return true;
				}
			}
		}
		return std::any_of(node.children.begin(), node.children.end(),
		                   [&](const Node &child) { return ReadsColumn(write, child); });
	}

	size_t CountColumnReads(const DatalogWrite &write, const Node &node) {
		size_t own = node.type == NodeType::COLUMN_REF && ReadsColumn(write, node) ? 1 : 0;
		if (own) {
			return 1;
		}
		size_t count = 0;
		for (auto &child : node.children) {
			count += CountColumnReads(write, child);
		}
		return count;
	}

	int64_t RunFold() {
		auto &first = stratum_.writes.front();
		memory::FoldProblem problem;
		problem.add = first.semiring_add == "min" ? memory::FoldAdd::MIN
		              : first.semiring_add == "max" ? memory::FoldAdd::MAX
		                                            : memory::FoldAdd::SUM;
		std::optional<memory::FoldTimes> times;
		std::vector<std::string> seed_sql, edge_sql;
		for (auto &write : stratum_.writes) {
			if (!write.update || write.semiring_add != first.semiring_add || write.table != first.table ||
			    write.columns != first.columns) {
				Refuse(write, "its recursion sets more than one column by one semiring");
			}
			if (!ReadsColumn(write, write.query)) {
				seed_sql.push_back(CompileQuery(write, write.query, catalog_));
				continue;
			}
			auto [product, sql] = ShapeFold(write);
			if (times && *times != product) {
				Refuse(write, "rules of its recursion multiply differently");
			}
			times = product;
			edge_sql.push_back(sql);
		}
		if (!times) {
			throw NotTaken {"no rule of the recursion reads the value it sets"};
		}
		problem.times = *times;
		// Keys of the head table, read before the rebuild: its rows are not what the rules change.
		auto key = QuoteIdentifier(first.key_column), column = QuoteIdentifier(first.columns[1]);
		auto table = QuoteIdentifier(first.table);
		std::optional<KeyReader> key_reader;
		Scan(
		    "SELECT " + key + " FROM " + table,
		    [&](const std::vector<duckdb_type> &types) { key_reader.emplace(types.at(0), "'" + first.table + "'"); },
		    [&](duckdb_data_chunk chunk) {
			    auto keys = duckdb_data_chunk_get_vector(chunk, 0);
			    for (idx_t row = 0, n = duckdb_data_chunk_get_size(chunk); row < n; ++row) {
				    key_reader->Read(keys, row, keys_, true);
			    }
		    });
		auto read_keyed = [&](const std::string &text, size_t key_columns,
		                      const std::function<void(const std::vector<std::optional<Code>> &, std::optional<double>)>
		                          &row_read) {
			std::vector<KeyReader> readers;
			Scan(
			    text,
			    [&](const std::vector<duckdb_type> &types) {
				    for (size_t c = 0; c < key_columns; ++c) {
					    readers.emplace_back(types.at(c), "'" + first.table + "'");
				    }
				    if (types.at(key_columns) != DUCKDB_TYPE_DOUBLE) {
					    throw NotTaken {"the value of '" + first.table + "." + first.columns[1] + "' is not a DOUBLE"};
				    }
			    },
			    [&](duckdb_data_chunk chunk) {
				    std::vector<std::optional<Code>> codes(key_columns);
				    auto value = duckdb_data_chunk_get_vector(chunk, key_columns);
				    for (idx_t row = 0, n = duckdb_data_chunk_get_size(chunk); row < n; ++row) {
					    for (size_t c = 0; c < key_columns; ++c) {
						    codes[c] = readers[c].Read(duckdb_data_chunk_get_vector(chunk, c), row, keys_, false);
					    }
					    row_read(codes, ReadDouble(value, row));
				    }
			    });
		};
		for (auto &text : edge_sql) {
			read_keyed(text, 2, [&](const std::vector<std::optional<Code>> &codes, std::optional<double> weight) {
				if (codes[0] && codes[1]) {
					problem.edges.push_back({*codes[0], *codes[1], weight});
				}
			});
		}
		for (auto &text : seed_sql) {
			read_keyed("SELECT " + QuoteIdentifier(kUpdateKey) + ", CAST(" + column + " AS DOUBLE) FROM (" + text + ")", 1,
			           [&](const std::vector<std::optional<Code>> &codes, std::optional<double> value) {
				           if (codes[0] && value) {
					           problem.seeds.emplace_back(*codes[0], *value);
				           }
			           });
		}
		// What the last evaluation set is taken away and the new values set in
		// one transaction: a failure on the way leaves every value as it was.
		auto held = sql_.Hold();
		int64_t written = 0;
		Transaction([&] {
			Rebuild();
			problem.current.assign(keys_.Size(), std::nullopt);
			read_keyed("SELECT " + key + ", " + column + " FROM " + table, 1,
			           [&](const std::vector<std::optional<Code>> &codes, std::optional<double> value) {
				           if (codes[0]) {
					           problem.current[*codes[0]] = value;
				           }
			           });
			auto result = memory::EvaluateFold(problem, kMaxSemiringRounds);
			if (!result.settled) {
				throw FunctionError(kEvaluate + ": rule '" + first.rule + "' reached no fixpoint after " +
				                    std::to_string(kMaxSemiringRounds) + " rounds");
			}
			written = WriteValues(first, result);
		});
		return written;
	}

	// Key and value of each key the fold changed, as rows (k, v).
	class ValueRows : public RowSource {
	public:
		ValueRows(const MemoryRun &run, const std::vector<Code> &keys, const std::vector<std::optional<double>> &values)
		    : run_(run), keys_(keys), values_(values) {
		}
		std::vector<duckdb_type> Types() const override {
			return {run_.keys_.Textual() ? DUCKDB_TYPE_VARCHAR : DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_DOUBLE};
		}
		size_t Rows() const override {
			return keys_.size();
		}
		void Write(duckdb_data_chunk chunk, size_t from, size_t count) const override {
			auto k = duckdb_data_chunk_get_vector(chunk, 0), v = duckdb_data_chunk_get_vector(chunk, 1);
			auto *values = static_cast<double *>(duckdb_vector_get_data(v));
			for (size_t row = 0; row < count; ++row) {
				Code code = keys_[from + row];
				run_.WriteKey(k, row, code);
				if (auto &value = values_[code]) {
					values[row] = *value;
				} else {
					duckdb_vector_ensure_validity_writable(v);
					duckdb_validity_set_row_invalid(duckdb_vector_get_validity(v), row);
				}
			}
		}

	private:
		const MemoryRun &run_;
		const std::vector<Code> &keys_;
		const std::vector<std::optional<double>> &values_;
	};

	// Sets the values the fold changed and lists their keys in the track table.
	int64_t WriteValues(const DatalogWrite &write, const memory::FoldResult &result) {
		std::vector<Code> changed;
		for (Code code = 0; code < result.changed.size(); ++code) {
			if (result.changed[code]) {
				changed.push_back(code);
			}
		}
		if (changed.empty()) {
			return 0;
		}
		auto table = QuoteIdentifier(write.table), key = QuoteIdentifier(write.key_column);
		ValueRows rows(*this, changed, result.values);
		OpenRowSource open(rows);
		auto values = open.Scan() + " AS s(k, v)";
		rule_ = write.rule;
		Exec("UPDATE " + table + " SET " + QuoteIdentifier(write.columns[1]) + " = s.v FROM " + values + " WHERE " +
		     table + "." + key + " = s.k");
		Exec("INSERT INTO " + QuoteIdentifier(TrackTable(write)) + " SELECT s.k FROM " + values);
		rule_.clear();
		return int64_t(changed.size());
	}

	// `column = add(recursive value times weight)`: the product and the SQL of
	// the body's rows as (from key, to key, weight).
	std::pair<memory::FoldTimes, std::string> ShapeFold(const DatalogWrite &write) {
		auto *projections = ChildOfKind(write.query, NodeType::PROJECTIONS);
		auto &key_value = projections->children.at(0).children.at(0);
		auto &value = projections->children.at(1).children.at(0);
		if (CountColumnReads(write, write.query) != 1) {
			Refuse(write, "its body reads the value it sets more than once");
		}
		if (value.type != NodeType::FUNCTION_CALL || value.children.size() != 1 ||
		    Lower(value.name) != write.semiring_add) {
			Refuse(write, "its value is not one " + write.semiring_add + "(...) over its body");
		}
		auto &product = value.children[0];
		memory::FoldTimes times;
		if (product.type == NodeType::BINARY_OP && (product.name == "+" || product.name == "*")) {
			times = product.name == "+" ? memory::FoldTimes::PLUS : memory::FoldTimes::TIMES;
		} else if (product.type == NodeType::FUNCTION_CALL && Lower(product.name) == "least") {
			times = memory::FoldTimes::LEAST;
		} else if (product.type == NodeType::FUNCTION_CALL && Lower(product.name) == "greatest") {
			times = memory::FoldTimes::GREATEST;
		} else {
			Refuse(write, "its value is not a sum, product, least or greatest of the value it reads");
		}
		if (product.children.size() != 2) {
			Refuse(write, "its value does not combine exactly two terms");
		}
		size_t own = ReadsColumn(write, product.children[0]) ? 1 : 0; // the weight's side
		auto &recursive = product.children[1 - own];
		if (recursive.type != NodeType::COLUMN_REF || !recursive.children.empty() ||
		    ReadsColumn(write, product.children[own])) {
			Refuse(write, "its value does not read the value it sets directly");
		}
		auto &aliases = aliases_[&write];
		auto *from_concept = FindConcept(catalog_, aliases[recursive.value]);
		if (!from_concept || from_concept->key_columns.size() != 1) {
			Refuse(write, "it reads the value of a concept with no single key column");
		}
		auto query = Reprojected(
		    write.query, {Projected("f", MakeNode(NodeType::COLUMN_REF, from_concept->key_columns.front(),
		                                          recursive.value)),
		                  Projected("t", key_value), Projected("w", product.children[own])});
		auto text = CompileQuery(write, query, catalog_);
		if (write.semiring_add == "sum" && text.find("SELECT DISTINCT") != std::string::npos) {
			Refuse(write, "its body's rows would be counted once each");
		}
		return {times, "SELECT f, t, CAST(w AS DOUBLE) FROM (" + text + ")"};
	}

	static std::string Lower(std::string text) {
		std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
		return text;
	}
};

} // namespace

std::optional<int64_t> RunStratumInMemory(CallContext &call, SqlSession &sql, const CatalogSnapshot &catalog,
                                          const DatalogStratum &stratum, std::string &why) {
	try {
		return MemoryRun(call, sql, catalog, stratum).Run();
	} catch (const NotTaken &not_taken) {
		why = not_taken.reason;
		return std::nullopt;
	}
}

} // namespace drev
