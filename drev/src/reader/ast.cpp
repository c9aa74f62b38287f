// Reader of the bracketed AST text: [TYPE,NAME,VALUE(,)?CHILDREN...].
#include "reader/ast.hpp"

#include "common/utf8.hpp"

namespace drev {

namespace {

const char *const kNodeTypeNames[kNodeTypeCount] = {
#define DREV_NODE_KIND(name, code) #name,
#include "reader/node_kinds.def"
#undef DREV_NODE_KIND
};

// The name table is indexed by code, so the codes must run from 0 without gaps.
constexpr bool CodesAreDense() {
	int expected = 0;
	bool dense = true;
#define DREV_NODE_KIND(name, code) dense = dense && (code == expected++);
#include "reader/node_kinds.def"
#undef DREV_NODE_KIND
	return dense;
}
static_assert(CodesAreDense(), "node kind codes must run from 0 without gaps");

int HexValue(char c) {
	if (c >= '0' && c <= '9') {
		return c - '0';
	}
	if (c >= 'A' && c <= 'F') {
		return c - 'A' + 10;
	}
	if (c >= 'a' && c <= 'f') {
		return c - 'a' + 10;
	}
	return -1;
}

class Reader {
public:
	explicit Reader(std::string_view text) : text_(text) {
	}

	Node ReadDocument() {
		if (text_.empty()) {
			throw AstParseError(0, "empty text");
		}
		Node root = ReadNode(0);
		if (pos_ != text_.size()) {
			throw AstParseError(pos_, "trailing text after the closing ']'");
		}
		return root;
	}

private:
	std::string_view text_;
	size_t pos_ = 0;

	bool AtEnd() const {
		return pos_ >= text_.size();
	}

	void Expect(char c, const std::string &what) {
		if (AtEnd()) {
			throw AstParseError(pos_, std::string("unexpected end of text, expected ") + what);
		}
		if (text_[pos_] != c) {
			throw AstParseError(pos_, std::string("expected ") + what);
		}
		++pos_;
	}

	// Only these kinds are written with children directly after the VALUE: a
	// variable's flags, a column's index nodes and a property reference's alias.
	// Every other kind puts a ',' before its first child, so a text without it
	// lost a byte somewhere.
	static bool ChildrenMayFollowValue(NodeType type) {
		return type == NodeType::VARIABLE || type == NodeType::COLUMN_REF || type == NodeType::ALIAS;
	}

	NodeType ReadType() {
		size_t start = pos_;
		int code = 0;
		while (!AtEnd() && text_[pos_] >= '0' && text_[pos_] <= '9') {
			if (pos_ - start >= 2) {
				throw AstParseError(start, "node type code out of range 0 to " + std::to_string(kMaxNodeType));
			}
			code = code * 10 + (text_[pos_] - '0');
			++pos_;
		}
		if (pos_ == start) {
			throw AstParseError(start, "expected a node type code");
		}
		if (pos_ - start > 1 && text_[start] == '0') {
			throw AstParseError(start, "node type code with a leading zero");
		}
		if (code > kMaxNodeType) {
			throw AstParseError(start, "unknown node type code " + std::to_string(code));
		}
		return static_cast<NodeType>(code);
	}

	// A field runs to the first ',', '[' or ']'. Raw double quotes are refused: the
	// text travels inside a double-quoted table name.
	std::string ReadField(bool stop_at_bracket) {
		size_t start = pos_;
		while (!AtEnd()) {
			char c = text_[pos_];
			if (c == ',' || c == ']' || (stop_at_bracket && c == '[')) {
				break;
			}
			if (c == '[') {
				throw AstParseError(pos_, "'[' inside a NAME field");
			}
			if (c == '"') {
				throw AstParseError(pos_, "raw double quote (write it as %22)");
			}
			// Escaping writes every control byte as %XX, so a raw one (a NUL above all,
			// which would cut the text short wherever it travels as a C string) means
			// the text was not written by the escaping.
			auto byte = static_cast<unsigned char>(c);
			if (byte < 0x20 || byte == 0x7F) {
				std::string hex = EscapeField(std::string_view(&c, 1)).substr(1);
				throw AstParseError(pos_, "raw control byte 0x" + hex + " (write it as %" + hex + ")");
			}
			++pos_;
		}
		return PercentDecode(text_.substr(start, pos_ - start), start);
	}

	Node ReadNode(size_t depth) {
		if (depth >= kMaxAstDepth) {
			throw AstParseError(pos_, "nesting deeper than " + std::to_string(kMaxAstDepth) + " levels");
		}
		Node node;
		node.offset = static_cast<uint32_t>(pos_);
		Expect('[', "'[' opening a node");
		node.type = ReadType();
		Expect(',', "',' after the node type");
		node.name = ReadField(false);
		Expect(',', "',' after the NAME field");
		node.value = ReadField(true);
		if (!AtEnd() && text_[pos_] == ',') {
			++pos_;
		} else if (!AtEnd() && text_[pos_] == '[' && !ChildrenMayFollowValue(node.type)) {
			throw AstParseError(pos_, std::string("expected ',' before the children of a ") +
			                              NodeTypeName(node.type) + " node");
		}
		while (!AtEnd() && text_[pos_] == '[') {
			node.children.push_back(ReadNode(depth + 1));
		}
		Expect(']', "']' closing the node opened at byte " + std::to_string(node.offset));
		return node;
	}
};

} // namespace

const char *NodeTypeName(NodeType type) {
	auto code = static_cast<int>(type);
	return code <= kMaxNodeType ? kNodeTypeNames[code] : "UNKNOWN";
}

AstParseError::AstParseError(size_t position_p, const std::string &reason_p)
    : Error(Stage::Reader, "malformed AST text at byte " + std::to_string(position_p) + ": " + reason_p),
      position(position_p), reason(reason_p) {
}

std::string PercentDecode(std::string_view field, size_t base) {
	std::string out;
	out.reserve(field.size());
	for (size_t i = 0; i < field.size(); ++i) {
		char c = field[i];
		if (c != '%') {
			out.push_back(c);
			continue;
		}
		if (i + 2 >= field.size()) {
			throw AstParseError(base + i, "incomplete %XX escape");
		}
		int hi = HexValue(field[i + 1]);
		int lo = HexValue(field[i + 2]);
		if (hi < 0 || lo < 0) {
			throw AstParseError(base + i, "bad %XX escape");
		}
		out.push_back(static_cast<char>(hi * 16 + lo));
		i += 2;
	}
	size_t bad = Utf8InvalidAt(out);
	if (bad != std::string::npos) {
		throw AstParseError(base, "field does not decode to UTF-8 text");
	}
	return out;
}

std::string EscapeField(std::string_view text) {
	static const char *kHex = "0123456789ABCDEF";
	std::string out;
	out.reserve(text.size());
	for (unsigned char c : text) {
		bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
		             c == '.' || c == '-' || c == '~' || c == '/';
		if (plain) {
			out.push_back(static_cast<char>(c));
		} else {
			out.push_back('%');
			out.push_back(kHex[c >> 4]);
			out.push_back(kHex[c & 15]);
		}
	}
	return out;
}

namespace {
void WriteInto(const Node &node, std::string &out) {
	out += '[';
	out += std::to_string(static_cast<int>(node.type));
	out += ',';
	out += EscapeField(node.name);
	out += ',';
	out += EscapeField(node.value);
	if (!node.children.empty()) {
		out += ',';
		for (auto &child : node.children) {
			WriteInto(child, out);
		}
	}
	out += ']';
}
} // namespace

std::string WriteAst(const Node &node) {
	std::string out;
	WriteInto(node, out);
	return out;
}

Node ParseAst(std::string_view text) {
	return Reader(text).ReadDocument();
}

} // namespace drev
