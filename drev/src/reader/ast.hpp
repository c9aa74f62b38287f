// The query tree the library sends as bracketed AST text, and its reader.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace drev {

// Node type codes of the AST text. The values are the wire codes.
enum class NodeType : uint8_t {
	VARIABLE = 0,
	COLUMN_REF = 1,
	BINARY_OP = 2,
	CONJUNCTION = 3,
	DISJUNCTION = 4,
	CONSTANT = 5,
	FUNCTION_CALL = 6,
	ALIAS = 7,
	POSTFIX_OP = 8,
	QUERY = 9,
	PROJECTIONS = 10,
	FILTERS = 11,
	GROUP_KEYS = 12,
	CONCEPTS = 13,
	RELATIONSHIP_CALL = 14,
	CTES = 15,
	OPTIONS = 16,
	SET_OPERATION = 17,
	PROBLEM = 18,
	VARIABLES = 19,
	CONSTRAINTS = 20,
	OBJECTIVES = 21,
	DATALOG_RULE = 22,
	RESERVED_23 = 23,
	SEMIRING = 24,
	ENTITY_CREATION = 25,
	LIST = 26,
	VALUED_RELATIONSHIP_CALL = 27,
};

inline constexpr int kMaxNodeType = 27;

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
class AstParseError : public std::runtime_error {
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
