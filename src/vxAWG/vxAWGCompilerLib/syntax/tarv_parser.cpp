#include "vxAWG/vxAWGCompilerLib/syntax/tarv_parser.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_grammar.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_literals.h"
#define YYSTYPE TARV_STYPE
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_scanner.h"

namespace oxmira {
namespace {

// A scanner, released with its buffer.
class Scanner {
 public:
  explicit Scanner(TarvParserContext& context) {
    if (tarv_lex_init_extra(&context, &scanner_) != 0) {
      if (scanner_ != nullptr) tarv_lex_destroy(scanner_);
      throw CompilerException("Lexer error while parsing sequence");
    }
  }
  ~Scanner() {
    tarv__delete_buffer(buffer_, scanner_);
    tarv_lex_destroy(scanner_);
  }
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Scans a copy of `text` (at most INT_MAX - 2 bytes). Throws CompilerException when the buffer cannot be
  // set up.
  void load(std::string_view text) {
    buffer_ = tarv__scan_bytes(text.data(), static_cast<int>(text.size()), scanner_);
  }
  yyscan_t get() const noexcept { return scanner_; }

 private:
  yyscan_t scanner_ = nullptr;
  YY_BUFFER_STATE buffer_ = nullptr;
};

// A node the parse holds: released unless taken, so that giving up frees what was built. For the parse
// tree not an ExpressionRef: its release stays out of line (releaseExpression), where the counted link's
// inline release, copied into every step of the descent, cost a compile about 2 % more instructions.
template <class Build>
class HeldNode {
 public:
  using Node = typename Build::Node;

  HeldNode() = default;
  explicit HeldNode(Node node) noexcept : node_(node) {}
  HeldNode(HeldNode&& other) noexcept : node_(other.take()) {}
  HeldNode& operator=(HeldNode&& other) noexcept {
    if (this != &other) {
      if (node_) Build::release(node_);
      node_ = other.take();
    }
    return *this;
  }
  ~HeldNode() {
    if (node_) Build::release(node_);
  }

  const Node& get() const noexcept { return node_; }
  Node take() noexcept {
    Node node = node_;
    node_ = Node();
    return node;
  }

 private:
  Node node_ = Node();
};

// The descent gives up: the grammar's parser parses the text again.
struct GiveUp {};

// Throws GiveUp, out of the way of the paths that go on: the scanner and the descent test for it at
// nearly every step and give up almost never.
[[noreturn, gnu::cold, gnu::noinline]] void giveUp() {
  throw GiveUp{};
}

// A token's value: the number of a CONSTANT, the text of an IDENTIFIER or STRING_LITERAL.
struct TokenValue {
  double number = 0;
  std::string_view text;
};

constexpr bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The bytes that continue a name: letters, digits and '_'.
constexpr std::array<bool, 256> kNameBytes = [] {
  std::array<bool, 256> bytes{};
  for (int c = 0; c < 256; ++c)
    bytes[static_cast<std::size_t>(c)] = isLetter(static_cast<char>(c)) || isDigit(static_cast<char>(c));
  return bytes;
}();

// The keyword `word` is, or IDENTIFIER. Each keyword is compared at the length the switch chose, so that
// the comparison is a load or two of the word's bytes rather than a call of memcmp for every name.
int keywordOrIdentifier(std::string_view word) {
  const auto is = [word](const auto& keyword, int token) {
    return std::memcmp(word.data(), keyword, sizeof(keyword) - 1) == 0 ? token : IDENTIFIER;
  };
  switch (word.size()) {
    case 2:
      return word[0] == 'd' ? is("do", KW_DO) : is("if", KW_IF);
    case 3:
      return word[0] == 'v' ? is("var", KW_VAR) : is("for", KW_FOR);
    case 4:
      switch (word[0]) {
        case 'c':
          return word[1] == 'v' ? is("cvar", KW_CVAR) : is("case", KW_CASE);
        case 'v':
          return is("void", KW_VOID);
        case 'w':
          return is("wave", KW_WAVE);
        case 'e':
          return is("else", KW_ELSE);
        default:
          return IDENTIFIER;
      }
    case 5:
      switch (word[0]) {
        case 'c':
          return is("const", KW_CONST);
        case 'b':
          return is("break", KW_BREAK);
        case 'w':
          return is("while", KW_WHILE);
        default:
          return IDENTIFIER;
      }
    case 6:
      switch (word[0]) {
        case 's':
          return word[1] == 't' ? is("string", KW_STRING) : is("switch", KW_SWITCH);
        case 'r':
          return word[2] == 'p' ? is("repeat", KW_REPEAT) : is("return", KW_RETURN);
        default:
          return IDENTIFIER;
      }
    case 7:
      return is("default", KW_DEFAULT);
    case 8:
      return is("continue", KW_CONTINUE);
    default:
      return IDENTIFIER;
  }
}

// The descent's token source: the tokens of the Tarv scanner (tarv_scanner.l) for the texts it reads
// alike, read from the text in place. It gives up wherever the scanner would raise a message and on what it
// leaves to that scanner: bytes outside ASCII (the scanner's multibyte names), NUL bytes and carriage
// returns. Like the scanner it matches the tokens inside comments too and drops them, so that a comment
// marker inside a literal opens or closes nothing, and it counts a step of the cancel poll each token.
class TextScanner {
 public:
  TextScanner(TarvParserContext& context, std::string_view text)
      : context_(context),
        poll_(context.cancelPoll() != nullptr ? context.cancelPoll() : &noPoll_),
        next_(text.data()),
        end_(text.data() + text.size()) {}
  TextScanner(const TextScanner&) = delete;
  TextScanner& operator=(const TextScanner&) = delete;

  // The next token, 0 at the end of the text. Out of line: the descent's every peek inlines its test.
  [[gnu::noinline]] int scan(TokenValue& value) {
    if (poll_->stepStopped()) giveUp();
    for (;;) {
      if (next_ == end_) return 0;
      const char c = *next_;
      switch (kByteKinds[static_cast<unsigned char>(c)]) {
        case ByteKind::kBlank:
          ++next_;
          continue;
        case ByteKind::kNewline:
          ++next_;
          context_.incrementLineNumber();
          continue;
        case ByteKind::kPunctuator:
          ++next_;
          return c;
        case ByteKind::kLetter:
          return name(value);
        case ByteKind::kDigit: {
          // Most numbers are an integer of a few digits followed by an operator or a punctuator: read here,
          // as `number` reads it, without the call. A longer one, or one that a letter (of a hexadecimal or
          // binary prefix, an exponent), a '.' or a '_' follows goes to `number`.
          const char* after = next_;
          uint64_t integer = 0;
          while (after != end_ && isDigit(*after)) {
            integer = integer * 10 + static_cast<uint64_t>(*after - '0');
            ++after;
          }
          if (after - next_ > 15 || (after != end_ && (kNameBytes[static_cast<unsigned char>(*after)] || *after == '.'))) {
            return number(value);
          }
          next_ = after;
          value.number = static_cast<double>(integer);
          return CONSTANT;
        }
        case ByteKind::kOther:
          break;
        default:
          // The table holds the kinds above only: no test of the kind's range ahead of the jump a byte.
          __builtin_unreachable();
      }
      const int token = other(value);
      if (token >= 0) return token;
    }
  }

 private:
  // What the bytes of the text start: the kinds a program is mostly made of, each read at once, and the
  // rest (operators, comments, literals and the bytes the scanner has messages for) in `other`.
  enum class ByteKind : uint8_t { kOther, kBlank, kNewline, kPunctuator, kLetter, kDigit };
  static constexpr std::array<ByteKind, 256> kByteKinds = [] {
    std::array<ByteKind, 256> kinds{};
    for (int c = 0; c < 256; ++c) {
      const char byte = static_cast<char>(c);
      ByteKind kind = ByteKind::kOther;
      if (byte == ' ' || byte == '\t' || byte == '\v' || byte == '\f') kind = ByteKind::kBlank;
      if (byte == '\n') kind = ByteKind::kNewline;
      for (const char punctuator : std::string_view(";{},:()[]~?")) {
        if (byte == punctuator) kind = ByteKind::kPunctuator;
      }
      if (isLetter(byte)) kind = ByteKind::kLetter;
      if (isDigit(byte)) kind = ByteKind::kDigit;
      kinds[static_cast<std::size_t>(c)] = kind;
    }
    return kinds;
  }();

  // The token an operator, a literal or a '.' starts; -1 after a comment.
  int other(TokenValue& value) {
    const char* start = next_;
    const char c = *next_;
    switch (c) {
      case '/':
        if (at(1) == '*') {
          next_ += 2;
          inBlockComment_ = true;
          while (inBlockComment_ && next_ != end_) skipInBlockComment();
          return -1;
        }
        if (at(1) == '/') {
          skipLineComment();
          return -1;
        }
        return operatorToken('/', '=', DIV_ASSIGN);
      case '*':
        // "*/" outside a comment is a message of the scanner.
        if (at(1) == '/') giveUp();
        return operatorToken('*', '=', MUL_ASSIGN);
      case '%':
        return operatorToken('%', '=', MOD_ASSIGN);
      case '^':
        return operatorToken('^', '=', XOR_ASSIGN);
      case '!':
        return operatorToken('!', '=', NE_OP);
      case '=':
        return operatorToken('=', '=', EQ_OP);
      case '+':
        if (at(1) == '+') return twoCharacters(INC_OP);
        return operatorToken('+', '=', ADD_ASSIGN);
      case '-':
        if (at(1) == '-') return twoCharacters(DEC_OP);
        return operatorToken('-', '=', SUB_ASSIGN);
      case '&':
        if (at(1) == '&') return twoCharacters(AND_OP);
        return operatorToken('&', '=', AND_ASSIGN);
      case '|':
        if (at(1) == '|') return twoCharacters(OR_OP);
        return operatorToken('|', '=', OR_ASSIGN);
      case '<':
        if (at(1) == '<') {
          if (at(2) == '=') {
            next_ += 3;
            return LSH_ASSIGN;
          }
          return twoCharacters(LSH_OP);
        }
        return operatorToken('<', '=', LE_OP);
      case '>':
        if (at(1) == '>') {
          if (at(2) == '=') {
            next_ += 3;
            return RSH_ASSIGN;
          }
          return twoCharacters(RSH_OP);
        }
        return operatorToken('>', '=', GE_OP);
      case '.':
        if (isDigit(at(1))) return number(value);
        ++next_;
        return '.';
      case '\'':
      case '"': {
        const char* after = literalEnd(next_);
        // An unclosed quote is an unexpected character.
        if (after == nullptr) giveUp();
        next_ = after;
        value.text = std::string_view(start, static_cast<std::size_t>(after - start));
        return STRING_LITERAL;
      }
      default:
        giveUp();
    }
  }

  // A name or keyword, or a wide literal (L'x', L"x").
  int name(TokenValue& value) {
    const char* start = next_;
    if (*start == 'L' && (at(1) == '\'' || at(1) == '"')) {
      if (const char* after = literalEnd(next_ + 1)) {
        next_ = after;
        value.text = std::string_view(start, static_cast<std::size_t>(after - start));
        return STRING_LITERAL;
      }
    }
    const char* after = next_ + 1;
    while (after != end_ && kNameBytes[static_cast<unsigned char>(*after)]) ++after;
    // A name running into a byte outside ASCII continues in the scanner's multibyte pattern.
    if (after != end_ && static_cast<unsigned char>(*after) >= 0x80) giveUp();
    next_ = after;
    value.text = std::string_view(start, static_cast<std::size_t>(after - start));
    return keywordOrIdentifier(value.text);
  }

  // The byte `offset` places on, NUL past the end.
  char at(std::size_t offset) const noexcept {
    return static_cast<std::size_t>(end_ - next_) > offset ? next_[offset] : '\0';
  }
  int twoCharacters(int token) noexcept {
    next_ += 2;
    return token;
  }
  // `single`, or `pair` when `second` follows it.
  int operatorToken(char single, char second, int pair) noexcept {
    if (at(1) == second) return twoCharacters(pair);
    ++next_;
    return single;
  }

  // Past the character or string literal whose quote is at `quote`; null when it does not close on its
  // line (a character literal holds at least one item).
  const char* literalEnd(const char* quote) const noexcept {
    const char closing = *quote;
    const char* p = quote + 1;
    while (p != end_) {
      const char c = *p;
      if (c == closing) return closing == '\'' && p == quote + 1 ? nullptr : p + 1;
      if (c == '\n' || c == '\0') return nullptr;
      if (c == '\\') {
        if (p + 1 == end_ || p[1] == '\n' || p[1] == '\0') return nullptr;
        ++p;
      }
      ++p;
    }
    return nullptr;
  }

  // The constant at next_: hexadecimal, binary, decimal or floating, by the longest of the scanner's
  // number patterns.
  int number(TokenValue& value) {
    const char* start = next_;
    if (*start == '0' && (at(1) == 'x' || at(1) == 'X') && isHexDigit(at(2))) {
      next_ += 2;
      while (next_ != end_ && isHexDigit(*next_)) ++next_;
      value.number =
          hexadecimalLiteral(std::string_view(start + 2, static_cast<std::size_t>(next_ - start - 2)));
      return CONSTANT;
    }
    if (*start == '0' && (at(1) == 'b' || at(1) == 'B') && (at(2) == '0' || at(2) == '1')) {
      next_ += 2;
      while (next_ != end_ && (*next_ == '0' || *next_ == '1')) ++next_;
      const std::optional<double> binary =
          binaryLiteral(std::string_view(start + 2, static_cast<std::size_t>(next_ - start - 2)));
      // Too many digits: a message of the scanner.
      if (!binary) giveUp();
      value.number = *binary;
      return CONSTANT;
    }
    // The digits' value as they are read: a literal of up to 15 digits without a point or exponent is that
    // integer, which a double holds exactly (decimalLiteral's reading).
    uint64_t integer = 0;
    while (next_ != end_ && isDigit(*next_)) {
      integer = integer * 10 + static_cast<uint64_t>(*next_ - '0');
      ++next_;
    }
    const bool plainDigits = next_ - start <= 15;
    if (plainDigits && (next_ == end_ || (*next_ != '.' && *next_ != 'e' && *next_ != 'E'))) {
      value.number = static_cast<double>(integer);
      return CONSTANT;
    }
    bool floating = false;
    if (next_ != end_ && *next_ == '.') {
      ++next_;
      while (next_ != end_ && isDigit(*next_)) ++next_;
      floating = true;
    }
    if (next_ != end_ && (*next_ == 'e' || *next_ == 'E')) {
      const char* exponent = next_ + 1;
      if (exponent != end_ && (*exponent == '+' || *exponent == '-')) ++exponent;
      if (exponent != end_ && isDigit(*exponent)) {
        while (exponent != end_ && isDigit(*exponent)) ++exponent;
        next_ = exponent;
        floating = true;
      }
    }
    const std::string_view text(start, static_cast<std::size_t>(next_ - start));
    value.number = floating ? floatingLiteral(text) : decimalLiteral(text);
    return CONSTANT;
  }

  // From "//" to the end of its line; a carriage return in it (which ends a line comment unless it lies
  // in a literal) is left to the scanner.
  void skipLineComment() {
    while (next_ != end_ && *next_ != '\n') {
      if (*next_ == '\r' || *next_ == '\0') giveUp();
      ++next_;
    }
  }

  // One token inside a block comment: its end, a literal (which may hold "*/"), a two-character token
  // holding '*' or '/', or any other byte.
  void skipInBlockComment() {
    const char c = *next_;
    switch (c) {
      case '\n':
        context_.incrementLineNumber();
        ++next_;
        return;
      case '*':
        if (at(1) == '/') {
          inBlockComment_ = false;
          next_ += 2;
          return;
        }
        next_ += at(1) == '=' ? 2 : 1;
        return;
      case '/':
        next_ += at(1) == '*' || at(1) == '/' || at(1) == '=' ? 2 : 1;
        return;
      case '\'':
      case '"': {
        const char* after = literalEnd(next_);
        next_ = after != nullptr ? after : next_ + 1;
        return;
      }
      case '\r':
      case '\0':
        giveUp();
      default:
        if (static_cast<unsigned char>(c) >= 0x80) giveUp();
        ++next_;
        return;
    }
  }

  TarvParserContext& context_;
  // The context's poll, or one without a callback (never cancelled) when it has none: a token's step is
  // then the same few instructions either way, without a test for the poll.
  CancelPoll noPoll_;
  CancelPoll* poll_;
  const char* next_;
  const char* end_;
  bool inBlockComment_ = false;
};

// Calls nested deeper than this give up. The grammar's parser holds at most nine symbols on its stack for
// each of them (`case 1: for (var i = 0; i < n; i++)` before the loop's body), so that the descent never goes
// where that stack would run out (at 10,000 symbols, with "memory exhausted").
constexpr int kMostNestedCalls = 1000;

bool isTypeKeyword(int token) {
  switch (token) {
    case KW_CONST:
    case KW_CVAR:
    case KW_STRING:
    case KW_VAR:
    case KW_VOID:
    case KW_WAVE:
      return true;
    default:
      return false;
  }
}

VarType typeOfKeyword(int token) {
  switch (token) {
    case KW_CONST:
      return eCONST;
    case KW_CVAR:
      return eCVAR;
    case KW_STRING:
      return eSTRING;
    case KW_VAR:
      return eVAR;
    case KW_VOID:
      return eVOID;
    default:
      return eWAVE;
  }
}

bool startsExpression(int token) {
  switch (token) {
    case IDENTIFIER:
    case CONSTANT:
    case STRING_LITERAL:
    case INC_OP:
    case DEC_OP:
    case '(':
    case '-':
    case '+':
    case '~':
    case '!':
      return true;
    default:
      return false;
  }
}

bool startsUnlabeledStatement(int token) {
  switch (token) {
    case '{':
    case ';':
    case KW_IF:
    case KW_SWITCH:
    case KW_WHILE:
    case KW_DO:
    case KW_FOR:
    case KW_REPEAT:
    case KW_CONTINUE:
    case KW_BREAK:
    case KW_RETURN:
      return true;
    default:
      return startsExpression(token);
  }
}

bool startsStatement(int token) {
  return token == KW_CASE || token == KW_DEFAULT || startsUnlabeledStatement(token);
}

// Binding strength of a binary operator, from || (1) to the multiplicative ones (10); 0 for any other token.
constexpr int binaryLevelOf(int token) {
  switch (token) {
    case OR_OP:
      return 1;
    case AND_OP:
      return 2;
    case '|':
      return 3;
    case '^':
      return 4;
    case '&':
      return 5;
    case EQ_OP:
    case NE_OP:
      return 6;
    case '<':
    case '>':
    case LE_OP:
    case GE_OP:
      return 7;
    case LSH_OP:
    case RSH_OP:
      return 8;
    case '+':
    case '-':
      return 9;
    case '*':
    case '/':
    case '%':
      return 10;
    default:
      return 0;
  }
}

// binaryLevelOf by table, as the descent asks it after every operand.
constexpr std::array<uint8_t, KW_REPEAT + 1> kBinaryLevels = [] {
  std::array<uint8_t, KW_REPEAT + 1> levels{};
  for (int token = 0; token <= KW_REPEAT; ++token) {
    levels[static_cast<std::size_t>(token)] = static_cast<uint8_t>(binaryLevelOf(token));
  }
  return levels;
}();

int binaryLevel(int token) {
  return static_cast<unsigned>(token) <= KW_REPEAT ? kBinaryLevels[static_cast<std::size_t>(token)] : 0;
}

EOperator binaryOperator(int token) {
  switch (token) {
    case OR_OP:
      return eOP_LOGOR;
    case AND_OP:
      return eOP_LOGAND;
    case '|':
      return eOP_BITOR;
    case '^':
      return eOP_BITXOR;
    case '&':
      return eOP_BITAND;
    case EQ_OP:
      return eOP_EQ;
    case NE_OP:
      return eOP_NE;
    case '<':
      return eOP_LT;
    case '>':
      return eOP_GT;
    case LE_OP:
      return eOP_LE;
    case GE_OP:
      return eOP_GE;
    case LSH_OP:
      return eOP_SHL;
    case RSH_OP:
      return eOP_SHR;
    case '+':
      return eOP_ADD;
    case '-':
      return eOP_SUB;
    case '*':
      return eOP_MUL;
    case '/':
      return eOP_DIV;
    default:
      return eOP_MOD;
  }
}

// The operator of a compound assignment token, eOP_ASSIGN for '=', eOP_NONE for any other token.
EOperator assignmentOperator(int token) {
  switch (token) {
    case '=':
      return eOP_ASSIGN;
    case ADD_ASSIGN:
      return eOP_ADD;
    case SUB_ASSIGN:
      return eOP_SUB;
    case MUL_ASSIGN:
      return eOP_MUL;
    case DIV_ASSIGN:
      return eOP_DIV;
    case MOD_ASSIGN:
      return eOP_MOD;
    case AND_ASSIGN:
      return eOP_BITAND;
    case XOR_ASSIGN:
      return eOP_BITXOR;
    case OR_ASSIGN:
      return eOP_BITOR;
    case LSH_ASSIGN:
      return eOP_SHL;
    case RSH_ASSIGN:
      return eOP_SHR;
    default:
      return eOP_NONE;
  }
}

// The descent builds the parse tree through the node-building operations of the grammar.
class ExpressionBuilder {
 public:
  using Node = Expression*;

  explicit ExpressionBuilder(const TarvParserContext& context) : context_(context) {}
  static void release(Expression* node) noexcept { releaseExpression(node); }
  static int32_t depthOf(Expression* node) noexcept { return node->depth; }

  Expression* createValue(double number) { return oxmira::createValue(context_, number); }
  Expression* createString(std::string_view text) { return oxmira::createString(context_, text); }
  Expression* createVariable(std::string_view name) { return oxmira::createVariable(context_, name); }
  Expression* createVariableType(VarType type) { return oxmira::createVariableType(context_, type); }
  Expression* createVariableTypeAt(VarType type, int line) {
    Expression* node = oxmira::createVariableType(context_, type);
    node->line = line;
    return node;
  }
  Expression* addVariableType(Expression* declarators, VarType type) {
    return oxmira::addVariableType(context_, declarators, type);
  }
  Expression* addVariableTypeOf(Expression* declarators, Expression* typeNode) {
    return oxmira::addVariableType(context_, declarators, typeNode, false);
  }
  Expression* createOperator(Expression* left, Expression* right, EOperator op) {
    return oxmira::createOperator(context_, left, right, op);
  }
  Expression* createAssignment(Expression* target, Expression* source) {
    return oxmira::createAssignment(context_, target, source);
  }
  Expression* createCompoundAssignment(Expression* target, Expression* source, EOperator op) {
    return oxmira::createCompoundAssignment(context_, target, source, op);
  }
  Expression* createArray(Expression* array, Expression* index) {
    return oxmira::createArray(context_, array, index);
  }
  Expression* createOrAppendArgList(Expression* first, Expression* next) {
    return oxmira::createOrAppendArgList(context_, first, next);
  }
  Expression* createOrAppendDeclList(Expression* first, Expression* next) {
    return oxmira::createOrAppendDeclList(context_, first, next);
  }
  Expression* createOrAppendParamList(Expression* first, Expression* next) {
    return oxmira::createOrAppendParamList(context_, first, next);
  }
  Expression* createOrAppendStmtList(Expression* first, Expression* next) {
    return oxmira::createOrAppendStmtList(context_, first, next);
  }
  Expression* createFunctionCall(Expression* callee, Expression* arguments) {
    return oxmira::createFunctionCall(context_, callee, arguments);
  }
  // The declarator of a function definition: a call of the name with the parameters.
  Expression* createFunctionHeader(Expression* name, Expression* parameters) {
    return oxmira::createFunctionCall(context_, name, parameters);
  }
  Expression* createFunction(Expression* header, Expression* body, Expression* returnType) {
    return oxmira::createFunction(context_, header, body, returnType);
  }
  Expression* createCommand(ECommandType command, int count, Expression* operand = nullptr) {
    return oxmira::createCommand(context_, command, count, operand);
  }
  Expression* createIf(Expression* condition, Expression* statement) {
    return oxmira::createIf(context_, condition, statement);
  }
  Expression* createIfElse(Expression* condition, Expression* thenStatement, Expression* elseStatement) {
    return oxmira::createIfElse(context_, condition, thenStatement, elseStatement);
  }
  Expression* createSwitch(Expression* selector, Expression* body) {
    return oxmira::createSwitch(context_, selector, body);
  }
  Expression* createCase(Expression* label, Expression* statements) {
    return oxmira::createCase(context_, label, statements);
  }
  Expression* createCondExpression(Expression* condition, Expression* ifTrue, Expression* ifFalse) {
    return oxmira::createCondExpression(context_, condition, ifTrue, ifFalse);
  }
  Expression* createFor(Expression* init, Expression* condition, Expression* step, Expression* body) {
    return oxmira::createFor(context_, init, condition, step, body);
  }
  Expression* createWhile(Expression* condition, Expression* body) {
    return oxmira::createWhile(context_, condition, body);
  }
  Expression* createRepeat(Expression* count, Expression* body) {
    return oxmira::createRepeat(context_, count, body);
  }
  Expression* createDoWhile(Expression* condition, Expression* body) {
    return oxmira::createDoWhile(context_, condition, body);
  }

 private:
  const TarvParserContext& context_;
};

// A syntax-tree node the descent built, with what its parse-tree node would tell of it: the depth of that
// node (the parse tree's limit applies to it) and its operation type, by which the parse tree's conversion
// chooses what to keep.
struct Built {
  TarvAstNode* node = nullptr;
  int32_t depth = 0;
  EOperationType kind = eVALUE;

  explicit operator bool() const noexcept { return node != nullptr; }
};

// The descent builds the syntax tree itself: each operation makes the node that converting the parse
// tree's node would make (toTarvAst), with the same fields and line, and changes the nodes the grammar's
// operation changes (a declarator's type, an assignment's target) as it changes them. A parse that builds
// no parse tree is a parse tree's conversion and freeing saved.
class SyntaxBuilder {
 public:
  using Node = Built;
  using Ptr = TarvAstNode::Ptr;

  explicit SyntaxBuilder(const TarvParserContext& context) : context_(context) {}
  static void release(const Built& node) noexcept { delete node.node; }
  static int32_t depthOf(const Built& node) noexcept { return node.depth; }

  Built createValue(double number) { return {make<TarvValue>(eRVALUE, eNOTYPE, number), 1, eVALUE}; }
  Built createString(std::string_view text) {
    return {make<TarvValue>(eRVALUE, eSTRING, text), 1, eVALUE};
  }
  Built createVariable(std::string_view name) {
    return {make<TarvVariable>(eNOVALUECATEGORY, eNOTYPE, name), 1, eVARIABLE};
  }
  Built createVariableType(VarType type) {
    return {make<TarvVariableType>(eNOVALUECATEGORY, type), 1, eVARIABLETYPE};
  }
  Built createVariableTypeAt(VarType type, int line) {
    Built node = createVariableType(type);
    node.node->line = line;
    return node;
  }
  Built addVariableType(Built declarators, VarType type) {
    if (!declarators) return createVariableType(type);
    giveType(declarators.node, type);
    return declarators;
  }
  Built addVariableTypeOf(Built declarators, Built typeNode) {
    const VarType type = typeNode ? static_cast<TarvOperation*>(typeNode.node)->varType : eNOTYPE;
    release(typeNode);
    return addVariableType(declarators, type);
  }

  Built createOperator(Built left, Built right, EOperator op) {
    std::array<Ptr, 2> operands{Ptr(left.node), Ptr(right.node)};
    return {makeOperator(op, operands), depthAbove(left, right), eOPERATOR};
  }
  Built createAssignment(Built target, Built source) {
    Built node = createOperator(target, source, eOP_ASSIGN);
    markTarget(target.node);
    return node;
  }
  // The assignment's target is a copy of the target taken before the marking; the operation's left operand
  // is the target itself, marked as written.
  Built createCompoundAssignment(Built target, Built source, EOperator op) {
    Ptr copy;
    try {
      if (target) copy = target.node->clone();
    } catch (...) {
      release(target);
      release(source);
      throw;
    }
    const Built copied{copy.release(), target.depth, target.kind};
    Built node = createOperator(copied, createOperator(target, source, op), eOP_ASSIGN);
    markTarget(target.node);
    return node;
  }
  Built createArray(Built array, Built index) {
    const int32_t depth = depthAbove(array, index);
    std::array<Ptr, 2> parts{Ptr(array.node), Ptr(index.node)};
    return {make<TarvArray>(eNOVALUECATEGORY, eNOTYPE, narrowed<TarvVariable>(parts[0], array, eVARIABLE),
                            std::move(parts[1])),
            depth, eARRAY};
  }
  Built createOrAppendArgList(Built first, Built next) { return createOrAppend<TarvArgList>(eARGLIST, first, next); }
  Built createOrAppendDeclList(Built first, Built next) {
    return createOrAppend<TarvDeclList>(eDECLLIST, first, next);
  }
  Built createOrAppendParamList(Built first, Built next) {
    return createOrAppend<TarvParamList>(ePARAMLIST, first, next);
  }
  Built createOrAppendStmtList(Built first, Built next) {
    return createOrAppend<TarvStmtList>(eSTMTLIST, first, next);
  }
  // Flattened as makeOperator is: a call of a built-in function is one a statement or two.
  [[gnu::flatten]] Built createFunctionCall(Built callee, Built arguments) {
    const int32_t depth = depthAbove(callee, arguments);
    std::array<Ptr, 2> parts{Ptr(callee.node), Ptr(arguments.node)};
    return {make<TarvFunctionCall>(eRVALUE, eNOTYPE, narrowed<TarvVariable>(parts[0], callee, eVARIABLE),
                                   std::move(parts[1])),
            depth, eFUNCTIONCALL};
  }
  // The declarator of a function definition, of the depth of a call of the name with the parameters; the
  // call keeps only the name and the parameters wait for the function (createFunction).
  Built createFunctionHeader(Built name, Built parameters) {
    Ptr kept(parameters.node);
    Built header = createFunctionCall(name, Built());
    header.depth = depthAbove(name, parameters);
    headerParameters_ = std::move(kept);
    return header;
  }
  Built createFunction(Built header, Built body, Built returnType) {
    const int32_t depth = depthAbove(header, body, returnType);
    std::array<Ptr, 4> parts{Ptr(header.node), std::move(headerParameters_), Ptr(body.node),
                             Ptr(returnType.node)};
    return {make<TarvFunction>(eNOVALUECATEGORY, eNOTYPE, narrowed<TarvFunctionCall>(parts[0], header, eFUNCTIONCALL),
                               std::move(parts[1]), std::move(parts[2]),
                               narrowed<TarvVariableType>(parts[3], returnType, eVARIABLETYPE)),
            depth, eFUNCTION};
  }
  Built createCommand(ECommandType command, int count, Built operand = Built()) {
    if (count <= 0) {
      release(operand);
      operand = Built();
    }
    switch (command) {
      case eCONTINUE:
        return fixed<TarvContinueStatement>(eCOMMAND);
      case eBREAK:
        return fixed<TarvBreakStatement>(eCOMMAND);
      case eRETURN:
        return fixed<TarvReturnStatement>(eCOMMAND, operand);
      case eNEG:
        return fixed<TarvNeg>(eCOMMAND, operand);
      case ePOS:
        return fixed<TarvPos>(eCOMMAND, operand);
      case eINV:
        return fixed<TarvInv>(eCOMMAND, operand);
      default:
        return fixed<TarvNotExpr>(eCOMMAND, operand);
    }
  }
  Built createIf(Built condition, Built statement) { return fixed<TarvIfCondition>(eCOMMAND, condition, statement); }
  Built createIfElse(Built condition, Built thenStatement, Built elseStatement) {
    return fixed<TarvIfElse>(eCOMMAND, condition, thenStatement, elseStatement);
  }
  Built createSwitch(Built selector, Built body) { return fixed<TarvSwitchCase>(eCOMMAND, selector, body); }
  Built createCase(Built label, Built statements) {
    const bool hasStatements = static_cast<bool>(statements);
    Built node = fixed<TarvCaseEntry>(eCOMMAND, label, statements);
    if (hasStatements) node.node->line = context_.currentLineNumber() - 1;
    return node;
  }
  Built createCondExpression(Built condition, Built ifTrue, Built ifFalse) {
    return fixed<TarvCondExpr>(eCOMMAND, condition, ifTrue, ifFalse);
  }
  Built createFor(Built init, Built condition, Built step, Built body) {
    return fixed<TarvForLoop>(eCOMMAND, init, condition, step, body);
  }
  Built createWhile(Built condition, Built body) { return fixed<TarvWhileLoop>(eCOMMAND, condition, body); }
  Built createRepeat(Built count, Built body) { return fixed<TarvRepeat>(eCOMMAND, count, body); }
  // The condition first, as the syntax tree holds it.
  Built createDoWhile(Built condition, Built body) { return fixed<TarvDoWhile>(eCOMMAND, condition, body); }

 private:
  // The depth of a parse-tree node over `children`: one more than the deepest present one.
  template <class... Children>
  static int32_t depthAbove(const Children&... children) {
    int32_t depth = 1;
    ((depth = children ? std::max(depth, children.depth + 1) : depth), ...);
    return depth;
  }

  template <class T, class... Args>
  TarvAstNode* make(EValueCategory category, VarType type, Args&&... arguments) {
    return new T(category, context_.currentLineNumber(), eINOUT, type, std::forward<Args>(arguments)...);
  }

  // A node of a class with a fixed number of children, in order. The children are held before the node is
  // made, so that they go if it cannot be.
  template <class T, class... Children>
  [[gnu::flatten]] Built fixed(EOperationType kind, const Children&... children) {
    std::array<Ptr, sizeof...(Children)> held{Ptr(children.node)...};
    return {makeFixed<T>(held, std::make_index_sequence<sizeof...(Children)>()), depthAbove(children...), kind};
  }
  template <class T, std::size_t N, std::size_t... I>
  TarvAstNode* makeFixed(std::array<Ptr, N>& children, std::index_sequence<I...> /*positions*/) {
    return make<T>(eNOVALUECATEGORY, eNOTYPE, std::move(children[I])...);
  }

  // The child as a `T` when its parse-tree node is of `kind`, the only kind converted into a `T`; any other
  // child is dropped.
  template <class T>
  static std::unique_ptr<T> narrowed(Ptr& child, const Built& built, EOperationType kind) {
    if (built.kind != kind) {
      child.reset();
      return nullptr;
    }
    return std::unique_ptr<T>(static_cast<T*>(child.release()));
  }

  // Each case's allocation and constructors inlined: the constructors, inherited through the classes and
  // each out of line, cost an operator about as much again as the rest of making it.
  [[gnu::flatten]] TarvAstNode* makeOperator(EOperator op, std::array<Ptr, 2>& operands) {
    switch (op) {
      case eOP_ADD:
        return makeFixed<TarvPlus>(operands, std::make_index_sequence<2>());
      case eOP_SUB:
        return makeFixed<TarvMinus>(operands, std::make_index_sequence<2>());
      case eOP_MUL:
        return makeFixed<TarvMult>(operands, std::make_index_sequence<2>());
      case eOP_DIV:
        return makeFixed<TarvDiv>(operands, std::make_index_sequence<2>());
      case eOP_MOD:
        return makeFixed<TarvMod>(operands, std::make_index_sequence<2>());
      case eOP_SHR:
        return makeFixed<TarvShiftR>(operands, std::make_index_sequence<2>());
      case eOP_SHL:
        return makeFixed<TarvShiftL>(operands, std::make_index_sequence<2>());
      case eOP_GT:
        return makeFixed<TarvGreater>(operands, std::make_index_sequence<2>());
      case eOP_LT:
        return makeFixed<TarvLower>(operands, std::make_index_sequence<2>());
      case eOP_LE:
        return makeFixed<TarvLEqual>(operands, std::make_index_sequence<2>());
      case eOP_GE:
        return makeFixed<TarvGEqual>(operands, std::make_index_sequence<2>());
      case eOP_EQ:
        return makeFixed<TarvEqual>(operands, std::make_index_sequence<2>());
      case eOP_NE:
        return makeFixed<TarvNEqual>(operands, std::make_index_sequence<2>());
      case eOP_INC:
        return makeFixed<TarvInc>(operands, std::make_index_sequence<2>());
      case eOP_DEC:
        return makeFixed<TarvDec>(operands, std::make_index_sequence<2>());
      case eOP_BITAND:
        return makeFixed<TarvAndExpr>(operands, std::make_index_sequence<2>());
      case eOP_BITOR:
        return makeFixed<TarvOrExpr>(operands, std::make_index_sequence<2>());
      case eOP_BITXOR:
        return makeFixed<TarvXorExpr>(operands, std::make_index_sequence<2>());
      case eOP_LOGAND:
        return makeFixed<TarvLogAnd>(operands, std::make_index_sequence<2>());
      case eOP_LOGOR:
        return makeFixed<TarvLogOr>(operands, std::make_index_sequence<2>());
      default:
        return makeFixed<TarvAssign>(operands, std::make_index_sequence<2>());
    }
  }

  // `next` appended to `first` when that is a list of `kind`, else a new list of both. Inline where the list
  // has room (the descent appends a program's statements one by one); a list to make or to grow is made or
  // grown out of line.
  template <class List>
  [[gnu::always_inline]] Built createOrAppend(EOperationType kind, Built first, Built next) {
    if (first && first.kind == kind && static_cast<List*>(first.node)->hasRoomForElement()) {
      static_cast<List*>(first.node)->appendToRoom(next.node);
      if (next) first.depth = std::max(first.depth, next.depth + 1);
      return first;
    }
    return createOrGrow<List>(kind, first, next);
  }
  template <class List>
  [[gnu::noinline]] Built createOrGrow(EOperationType kind, Built first, Built next) {
    if (first && first.kind == kind) {
      auto* list = static_cast<List*>(first.node);
      try {
        list->makeRoomForElement();
      } catch (...) {
        release(first);
        release(next);
        throw;
      }
      list->appendToRoom(next.node);
      if (next) first.depth = std::max(first.depth, next.depth + 1);
      return first;
    }
    Ptr element(next.node);
    const int32_t depth = depthAbove(first, next);
    TarvAstNode::Children elements;
    elements.appendToRoom(first.node);
    elements.push_back(std::move(element));
    return {make<List>(eNOVALUECATEGORY, eNOTYPE, std::move(elements)), depth, kind};
  }

  // The declarator's type and the current line; a declaration list's to each of its declarators.
  void giveType(TarvAstNode* node, VarType type) {
    if (typeid(*node) == typeid(TarvDeclList)) {
      for (TarvAstNode* declarator : node->children()) {
        if (declarator != nullptr) giveType(declarator, type);
      }
      return;
    }
    static_cast<TarvOperation*>(node)->varType = type;
    node->line = context_.currentLineNumber();
  }

  static void markTarget(TarvAstNode* target) {
    if (target != nullptr) {
      target->valueCategory = eLVALUE;
      target->direction = eIN;
    }
  }

  const TarvParserContext& context_;
  // The parameters of the function whose header was built last.
  Ptr headerParameters_;
};

// The descent. Each function parses one construct of the grammar (named after it) and builds its node
// where the grammar's parser reduces it. That parser reads the token after a construct only in a state
// that has a choice to make; `peek` is called at those places and nowhere else, so that the scanner's
// line, which each node takes, is the one the grammar's parser would see. A construct ending in a token
// of its own (`]`, `)`, `;`, `}`, `++`) is built right after that token; one ending in an operand after
// the next token has been read.
template <class Build>
class Descent {
 public:
  using Node = typename Build::Node;
  using Held = HeldNode<Build>;

  Descent(TarvParserContext& context, std::string_view text)
      : context_(context), build_(context), scanner_(context, text) {}

  // translation_unit
  Node translationUnit() {
    if (peek() == 0) return Node();
    Held list = externalDeclaration();
    while (peek() != 0) {
      Held next = externalDeclaration();
      list = limited(build_.createOrAppendStmtList(list.take(), next.take()));
    }
    return list.take();
  }

 private:
  class Nested {
   public:
    explicit Nested(Descent& descent) : descent_(descent) {
      if (++descent_.nested_ > kMostNestedCalls) giveUp();
    }
    ~Nested() { --descent_.nested_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;

   private:
    Descent& descent_;
  };

  // The next token, read now unless it was already. Inline, since it is asked some three times a token,
  // and mostly for the token already read.
  [[gnu::always_inline]] int peek() {
    if (token_ < 0) {
      token_ = scanner_.scan(value_);
    }
    return token_;
  }
  // Consumes the token `peek` read.
  void take() noexcept { token_ = -1; }
  void expect(int token) {
    if (peek() != token) giveUp();
    take();
  }
  // The node, unless it is deeper than the grammar allows.
  static Held limited(Node node) {
    Held held(node);
    if (node && Build::depthOf(node) > kMaxExpressionDepth) giveUp();
    return held;
  }

  // external_declaration: a function definition, a declaration or a run of statements.
  Held externalDeclaration() {
    Nested nested(*this);
    const int token = peek();
    if (isTypeKeyword(token)) {
      take();
      // A declaration gives its declarators the type; a function keeps it as a node, of the keyword's line.
      const VarType type = typeOfKeyword(token);
      const int typeLine = context_.currentLineNumber();
      Held first = declarator();
      if (peek() == '(') {
        Held typeNode(build_.createVariableTypeAt(type, typeLine));
        return functionDefinition(std::move(typeNode), std::move(first));
      }
      return declarationRest(type, std::move(first));
    }
    if (!startsStatement(token)) giveUp();
    Held list = statement();
    while (startsStatement(peek())) {
      Held next = statement();
      list = limited(build_.createOrAppendStmtList(list.take(), next.take()));
    }
    return list;
  }

  // function_definition, from the '(' after its name.
  Held functionDefinition(Held type, Held name) {
    take();
    Held header;
    if (peek() == ')') {
      take();
      header = limited(build_.createFunctionHeader(name.take(), Node()));
    } else {
      Held parameters = parameterDeclaration();
      while (peek() == ',') {
        take();
        Held next = parameterDeclaration();
        parameters = limited(build_.createOrAppendParamList(parameters.take(), next.take()));
      }
      expect(')');
      header = limited(build_.createFunctionHeader(name.take(), parameters.take()));
    }
    if (peek() != '{') giveUp();
    Held body = compoundStatement();
    return limited(build_.createFunction(header.take(), body.take(), type.take()));
  }

  Held parameterDeclaration() {
    const int token = peek();
    if (!isTypeKeyword(token)) giveUp();
    take();
    Held type(build_.createVariableType(typeOfKeyword(token)));
    if (peek() != IDENTIFIER) return type;
    Held name = declarator();
    return Held(build_.addVariableTypeOf(name.take(), type.take()));
  }

  // declaration, inside a function or a for loop.
  Held declaration() {
    Nested nested(*this);
    const int token = peek();
    take();
    Held first = declarator();
    return declarationRest(typeOfKeyword(token), std::move(first));
  }

  // The rest of a declaration after its first declarator.
  Held declarationRest(VarType type, Held first) {
    Held list = initDeclaratorRest(std::move(first));
    while (peek() == ',') {
      take();
      Held next = initDeclaratorRest(declarator());
      list = limited(build_.createOrAppendDeclList(list.take(), next.take()));
    }
    expect(';');
    return Held(build_.addVariableType(list.take(), type));
  }

  // init_declarator after its declarator.
  Held initDeclaratorRest(Held target) {
    if (peek() != '=') return target;
    take();
    Held value = assignmentExpression();
    return limited(build_.createAssignment(target.take(), value.take()));
  }

  Held declarator() {
    if (peek() != IDENTIFIER) giveUp();
    take();
    Held node(build_.createVariable(value_.text));
    while (peek() == '[') {
      take();
      if (peek() == ']') {
        take();
        node = limited(build_.createArray(node.take(), Node()));
      } else {
        Held size = conditionalExpression();
        expect(']');
        node = limited(build_.createArray(node.take(), size.take()));
      }
    }
    return node;
  }

  Held statement() {
    Nested nested(*this);
    switch (peek()) {
      case KW_CASE: {
        take();
        Held label = conditionalExpression();
        expect(':');
        return caseBody(std::move(label));
      }
      case KW_DEFAULT:
        take();
        expect(':');
        return caseBody(Held());
      default:
        return unlabeledStatement();
    }
  }

  // A case or default label after its ':': the statement that follows, if any, is its body.
  Held caseBody(Held label) {
    if (!startsUnlabeledStatement(peek())) return limited(build_.createCase(label.take(), Node()));
    Held body = unlabeledStatement();
    return limited(build_.createCase(label.take(), body.take()));
  }

  Held compoundStatement() {
    Nested nested(*this);
    take();
    if (peek() == '}') {
      take();
      return Held();
    }
    Held body = blockItem();
    while (peek() != '}') {
      Held next = blockItem();
      body = limited(build_.createOrAppendStmtList(body.take(), next.take()));
    }
    take();
    return body;
  }

  // A declaration or statement of a compound statement.
  Held blockItem() {
    const int token = peek();
    if (isTypeKeyword(token)) return declaration();
    if (!startsStatement(token)) giveUp();
    return statement();
  }

  // expression_statement: null for ';'.
  Held expressionStatement() {
    if (peek() == ';') {
      take();
      return Held();
    }
    Held value = expression();
    expect(';');
    return value;
  }

  // expression ')' after the '(' that follows a keyword.
  Held parenthesized() {
    expect('(');
    Held value = expression();
    expect(')');
    return value;
  }

  Held unlabeledStatement() {
    const int token = peek();
    switch (token) {
      case '{':
        return compoundStatement();
      case ';':
        take();
        return Held();
      case KW_IF: {
        take();
        Held condition = parenthesized();
        Held body = statement();
        if (peek() != KW_ELSE) return limited(build_.createIf(condition.take(), body.take()));
        take();
        Held otherwise = statement();
        return limited(build_.createIfElse(condition.take(), body.take(), otherwise.take()));
      }
      case KW_SWITCH: {
        take();
        Held selector = parenthesized();
        if (peek() != '{') giveUp();
        Held body = compoundStatement();
        return limited(build_.createSwitch(selector.take(), body.take()));
      }
      case KW_WHILE: {
        take();
        Held condition = parenthesized();
        Held body = statement();
        return limited(build_.createWhile(condition.take(), body.take()));
      }
      case KW_DO: {
        take();
        Held body = statement();
        expect(KW_WHILE);
        Held condition = parenthesized();
        expect(';');
        return limited(build_.createDoWhile(condition.take(), body.take()));
      }
      case KW_FOR: {
        take();
        expect('(');
        Held init = isTypeKeyword(peek()) ? declaration() : expressionStatement();
        Held condition = expressionStatement();
        Held step;
        if (peek() != ')') step = expression();
        expect(')');
        Held body = statement();
        return limited(build_.createFor(init.take(), condition.take(), step.take(), body.take()));
      }
      case KW_REPEAT: {
        take();
        Held count = parenthesized();
        Held body = statement();
        return limited(build_.createRepeat(count.take(), body.take()));
      }
      case KW_CONTINUE:
      case KW_BREAK:
        take();
        expect(';');
        return Held(build_.createCommand(token == KW_CONTINUE ? eCONTINUE : eBREAK, 0));
      case KW_RETURN: {
        take();
        if (peek() == ';') {
          take();
          return Held(build_.createCommand(eRETURN, 0));
        }
        Held value = expression();
        expect(';');
        return limited(build_.createCommand(eRETURN, 1, value.take()));
      }
      default:
        if (!startsExpression(token)) giveUp();
        Held value = expression();
        expect(';');
        return value;
    }
  }

  Held expression() { return assignmentExpression(); }

  Held assignmentExpression() {
    Nested nested(*this);
    Held operand = unaryOperand();
    const int next = peek();
    // An argument or a statement's expression ends here: nothing of the operators' levels to test.
    if (next == ';' || next == ')' || next == ',') return operand;
    const EOperator op = assignmentOperator(next);
    if (op == eOP_NONE) return conditionalRest(binaryRest(std::move(operand), 1));
    take();
    Held value = assignmentExpression();
    if (op == eOP_ASSIGN) return limited(build_.createAssignment(operand.take(), value.take()));
    return limited(build_.createCompoundAssignment(operand.take(), value.take(), op));
  }

  Held conditionalExpression() {
    Nested nested(*this);
    return conditionalRest(binaryRest(unaryOperand(), 1));
  }

  // conditional_expression after its condition.
  Held conditionalRest(Held condition) {
    if (peek() != '?') return condition;
    take();
    Held ifTrue = expression();
    expect(':');
    Held ifFalse = conditionalExpression();
    return limited(build_.createCondExpression(condition.take(), ifTrue.take(), ifFalse.take()));
  }

  // The binary operators of level `lowest` and above that follow `left`, each applied once its right
  // operand and the operators binding tighter than it are parsed.
  Held binaryRest(Held left, int lowest) {
    Nested nested(*this);
    for (;;) {
      const int token = peek();
      const int level = binaryLevel(token);
      if (level < lowest || level == 0) return left;
      take();
      Held right = unaryOperand();
      while (binaryLevel(peek()) > level) right = binaryRest(std::move(right), level + 1);
      left = limited(build_.createOperator(left.take(), right.take(), binaryOperator(token)));
    }
  }

  // unary_expression where an operand starts. Most operands are a name or a number, which goes without
  // the calls of the unary and postfix levels (and without their nesting count: a leaf nests nothing
  // below it).
  Held unaryOperand() {
    const int token = peek();
    if (token != IDENTIFIER && token != CONSTANT) return unaryExpression();
    take();
    Held node(token == IDENTIFIER ? build_.createVariable(value_.text)
                                  : build_.createValue(value_.number));
    // The token postfixRest would read first.
    if (!startsPostfix(peek())) return node;
    return postfixRest(std::move(node));
  }
  static bool startsPostfix(int token) {
    return token == '[' || token == '(' || token == INC_OP || token == DEC_OP;
  }

  Held unaryExpression() {
    Nested nested(*this);
    const int token = peek();
    switch (token) {
      case INC_OP:
      case DEC_OP: {
        take();
        Held operand = unaryOperand();
        return limited(
            build_.createOperator(Node(), operand.take(), token == INC_OP ? eOP_INC : eOP_DEC));
      }
      case '-':
      case '+':
      case '~':
      case '!': {
        take();
        Held operand = unaryOperand();
        const ECommandType command = token == '-' ? eNEG : token == '+' ? ePOS : token == '~' ? eINV : eNOT;
        return limited(build_.createCommand(command, 1, operand.take()));
      }
      default:
        return postfixRest(primaryExpression());
    }
  }

  // postfix_expression after its primary expression.
  Held postfixRest(Held node) {
    for (;;) {
      switch (peek()) {
        case '[': {
          take();
          Held index = expression();
          expect(']');
          node = limited(build_.createArray(node.take(), index.take()));
          break;
        }
        case '(': {
          take();
          if (peek() == ')') {
            take();
            node = limited(build_.createFunctionCall(node.take(), Node()));
            break;
          }
          Held arguments = assignmentExpression();
          while (peek() == ',') {
            take();
            Held next = assignmentExpression();
            arguments = limited(build_.createOrAppendArgList(arguments.take(), next.take()));
          }
          expect(')');
          node = limited(build_.createFunctionCall(node.take(), arguments.take()));
          break;
        }
        case INC_OP:
        case DEC_OP: {
          const EOperator op = token_ == INC_OP ? eOP_INC : eOP_DEC;
          take();
          node = limited(build_.createOperator(node.take(), Node(), op));
          break;
        }
        default:
          return node;
      }
    }
  }

  Held primaryExpression() {
    switch (peek()) {
      case IDENTIFIER:
        take();
        return Held(build_.createVariable(value_.text));
      case CONSTANT:
        take();
        return Held(build_.createValue(value_.number));
      case STRING_LITERAL:
        take();
        return Held(build_.createString(value_.text));
      case '(': {
        take();
        Held value = expression();
        expect(')');
        return value;
      }
      default:
        giveUp();
    }
  }

  TarvParserContext& context_;
  Build build_;
  TextScanner scanner_;
  // The token read and not yet consumed, -1 for none; 0 is the end of the text.
  int token_ = -1;
  TokenValue value_;
  int nested_ = 0;
};

}  // namespace

Expression* parseTarvByGrammar(TarvParserContext& context, std::string_view text) {
  context.reset();
  Scanner scanner(context);
  Expression* root = nullptr;
  // The scanner takes the text with its length, so a NUL byte is a character like any other; its buffer
  // holds the length in an int.
  if (text.size() > static_cast<std::size_t>(INT_MAX) - 2) {
    tarv_error(&context, &root, scanner.get(), "memory exhausted");
    return nullptr;
  }
  try {
    scanner.load(text);
    tarv_parse(&context, &root, scanner.get());
  } catch (const CompilerException& failure) {
    // The scanner could not set up its buffer.
    tarv_error(&context, &root, scanner.get(), failure.what());
  }
  return root;
}

namespace {

// The descent with `Build`'s nodes; false where it gives up.
template <class Build>
bool descend(TarvParserContext& context, std::string_view text, typename Build::Node& root) {
  root = typename Build::Node();
  // A text too long for the scanner's buffer ends in the grammar's parser's message.
  if (text.size() > static_cast<std::size_t>(INT_MAX) - 2) return false;
  context.reset();
  // Nothing in the descent raises a message; should anything raise one, the grammar's parser parses
  // again and raises it.
  context.setMuted(true);
  struct Unmute {
    TarvParserContext& context;
    ~Unmute() { context.setMuted(false); }
  } unmute{context};
  HeldNode<Build> tree;
  try {
    tree = HeldNode<Build>(Descent<Build>(context, text).translationUnit());
  } catch (const GiveUp&) {
    return false;
  }
  if (context.heldBackMessage() || context.hadSyntaxError()) return false;
  root = tree.take();
  return true;
}

}  // namespace

bool parseTarvByDescent(TarvParserContext& context, std::string_view text, Expression*& root) {
  return descend<ExpressionBuilder>(context, text, root);
}

bool parseTarvSyntaxByDescent(TarvParserContext& context, std::string_view text, TarvAstNode::Ptr& root) {
  Built built;
  const bool took = descend<SyntaxBuilder>(context, text, built);
  root = TarvAstNode::Ptr(built.node);
  return took;
}

Expression* parseTarvProgram(TarvParserContext& context, std::string_view text) {
  Expression* root = nullptr;
  // A cancelled parse ends as the grammar's parser would end it: without a tree and without a message.
  if (parseTarvByDescent(context, text, root) || context.cancelled()) return root;
  return parseTarvByGrammar(context, text);
}

TarvAstNode::Ptr parseTarvSyntaxTree(TarvParserContext& context, std::string_view text, CancelPoll* cancel) {
  TarvAstNode::Ptr root;
  if (parseTarvSyntaxByDescent(context, text, root) || context.cancelled()) return root;
  std::shared_ptr<Expression> tree = adoptExpression(parseTarvByGrammar(context, text));
  if (context.hadSyntaxError() || context.cancelled()) return nullptr;
  return toTarvAst(std::move(tree), cancel);
}

}  // namespace oxmira
