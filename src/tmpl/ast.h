#pragma once
// The parse tree of one named template. Trees are built by the parser and never change after
// the parse that made them; the escaper's decisions live beside them (see escaper.h), indexed
// by the ids the parser gives to text, action and template-call nodes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tmpl/value.h"

namespace zb::tmpl::detail {

struct Pos {
  int line = 1;
  int col = 1;
};

enum class Builtin : uint8_t {
  None,
  And,
  Or,
  Not,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Len,
  Index,
  Printf,
  Print,
  Println
};

struct Pipe;

// One operand of a command.
struct Expr {
  enum class Kind : uint8_t {
    Dot,      // .
    Field,    // .A.B on dot (fields)
    Var,      // $x.A.B (name, fields)
    Literal,  // nil, true, false, numbers, strings (literal)
    Ident,    // a function name (name, resolved below)
    Sub,      // ( pipeline ) with optional .A.B after it (sub, fields)
  };
  Kind kind = Kind::Dot;
  Pos pos;
  std::string name;
  std::vector<std::string> fields;
  Value literal;
  std::unique_ptr<Pipe> sub;
  // Resolved when the template is parsed; both empty for an unknown name (compile reports it).
  const void* func = nullptr;  // a Func from the set's function map
  Builtin builtin = Builtin::None;
};

struct Command {
  Pos pos;
  std::string text;  // source text, for error messages
  std::vector<Expr> args;
};

struct Pipe {
  Pos pos;
  std::vector<std::string> decl;  // "$x" names declared or assigned
  bool assign = false;            // "=" rather than ":="
  std::vector<Command> cmds;
};

struct Node;
using NodeList = std::vector<std::unique_ptr<Node>>;

struct Node {
  enum class Kind : uint8_t { Text, Action, If, Range, With, Template, Break, Continue };
  Kind kind = Kind::Text;
  Pos pos;
  int id = -1;         // text, action and template nodes: index within the tree's nodes of that kind
  std::string text;    // Text: the text; Template: the called name
  Pipe pipe;           // Action, If, Range, With, Template (cmds empty for {{template "x"}})
  NodeList list;       // If, Range, With: the main branch
  NodeList else_list;  // If, Range, With: the else branch
  bool has_else = false;
};

struct Tree {
  std::string name;    // template name
  std::string source;  // name of the parsed text (the file), used in messages
  bool file_level = false;
  NodeList root;
  int text_count = 0;
  int action_count = 0;
  int call_count = 0;
  bool empty() const;  // only white space text
};

}  // namespace zb::tmpl::detail
