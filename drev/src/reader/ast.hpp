// The query tree the library sends as bracketed AST text, and its reader.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace drev {

// Node type codes of the AST text. The values are the wire codes; the list
// lives in node_kinds.def.
enum class NodeType : uint8_t {
#define DREV_NODE_KIND(name, code) name = code,
#include "reader/node_kinds.def"
#undef DREV_NODE_KIND
};

inline constexpr int kNodeTypeCount = 0
#define DREV_NODE_KIND(name, code) +1
#include "reader/node_kinds.def"
#undef DREV_NODE_KIND
    ;
inline constexpr int kMaxNodeType = kNodeTypeCount - 1;

// The wire name of a node type ("QUERY", "LIST", ...).
const char *NodeTypeName(NodeType type);

struct Node {
	NodeType type = NodeType::CONSTANT;
	std::string name;  // percent-decoded NAME field
	std::string value; // percent-decoded VALUE field
	std::vector<Node> children;
	uint32_t offset = 0; // byte position of the node's "[" in the source text
};

// A malformed AST text; `position` is the byte offset at which reading failed.
class AstParseError : public Error {
public:
	AstParseError(size_t position, const std::string &reason);
	size_t position;
	std::string reason;
};

// Deepest nesting the reader accepts; deeper text is refused rather than risking
// the stack of the thread that runs the query.
inline constexpr size_t kMaxAstDepth = 2000;

// Reads one whole node: nothing may precede or follow it.
Node ParseAst(std::string_view text);

// Percent-decodes one field; `base` is the field's offset, for error positions.
std::string PercentDecode(std::string_view field, size_t base);

// Writes a node back as canonical AST text (every field escaped); used by tests
// for round trips and by error messages.
std::string WriteAst(const Node &node);
std::string EscapeField(std::string_view text);

} // namespace drev
