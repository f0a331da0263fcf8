#pragma once
// Parsing a Tarv program text into its parse tree.
//
// The grammar (tarv_grammar.y) defines the language and reports every syntax error. Its parser takes
// several state transitions a token, most of them through the chain of one-symbol productions that gives
// the operators their precedence; a parse of the programs it accepts does not need them. So a program is
// first parsed by descent (one function per construct, the operators by precedence) that builds the very
// tree the grammar builds: the same node-building operations in the same order, each called after as many
// tokens as the grammar's parser has read at that point, so that every node takes the same line. On
// anything else (a syntax error, a message of the scanner, a tree or nesting as deep as the grammar's
// limits, a cancellation) it gives up, and the grammar's parser parses the text again from its start,
// raising the messages a parse raises.

#include <string_view>

#include "vxAWG/vxAWGCompilerLib/syntax/expression.h"
#include "vxAWG/vxAWGCompilerLib/syntax/parser_context.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"

namespace oxmira {

// The parse tree of `text`: a node with its maker's reference (see newExpression), null for a text
// without statements or after a syntax error. Messages go to the context, which the call resets; a syntax
// error sets its flag. Throws CompilerException when the scanner cannot be set up.
Expression* parseTarvProgram(TarvParserContext& context, std::string_view text);

// The two ways parseTarvProgram takes, each alone (tests compare them): the grammar's parser, and the
// descent, which answers false where it gives up.
Expression* parseTarvByGrammar(TarvParserContext& context, std::string_view text);
bool parseTarvByDescent(TarvParserContext& context, std::string_view text, Expression*& root);

// The syntax tree of `text`, as toTarvAst makes it from parseTarvProgram's tree; null for a text without
// statements, after a syntax error and once the compilation is cancelled. The descent builds the syntax tree
// itself, without a parse tree to convert and free; where it gives up, the grammar's parser parses the text
// and its tree is converted (each node a step of `cancel`, as toTarvAst counts them). Messages and the
// syntax-error flag as parseTarvProgram leaves them.
TarvAstNode::Ptr parseTarvSyntaxTree(TarvParserContext& context, std::string_view text,
                                     CancelPoll* cancel = nullptr);
// Its descent alone (tests compare it with the descent that builds the parse tree): false where it gives up.
bool parseTarvSyntaxByDescent(TarvParserContext& context, std::string_view text, TarvAstNode::Ptr& root);

}  // namespace oxmira
