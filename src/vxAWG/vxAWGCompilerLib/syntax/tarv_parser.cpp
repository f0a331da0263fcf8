#include "vxAWG/vxAWGCompilerLib/syntax/tarv_parser.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>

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

// A node the parse holds: released unless taken, so that giving up frees what was built. Not an
// ExpressionRef: its release stays out of line (releaseExpression), where the counted link's inline release,
// copied into every step of the descent, cost a compile about 2 % more instructions.
class Held {
 public:
  Held() = default;
  explicit Held(Expression* node) noexcept : node_(node) {}
  Held(Held&& other) noexcept : node_(other.take()) {}
  Held& operator=(Held&& other) noexcept {
    if (this != &other) {
      if (node_ != nullptr) releaseExpression(node_);
      node_ = other.take();
    }
    return *this;
  }
  ~Held() {
    if (node_ != nullptr) releaseExpression(node_);
  }

  Expression* get() const noexcept { return node_; }
  Expression* take() noexcept {
    Expression* node = node_;
    node_ = nullptr;
    return node;
  }

 private:
  Expression* node_ = nullptr;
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
      : context_(context), next_(text.data()), end_(text.data() + text.size()) {}

  // The next token, 0 at the end of the text.
  int scan(TokenValue& value) {
    if (context_.stopRequested()) giveUp();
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
        case ByteKind::kDigit:
          return number(value);
        case ByteKind::kOther:
          break;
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

// The descent. Each function parses one construct of the grammar (named after it) and builds its node
// where the grammar's parser reduces it. That parser reads the token after a construct only in a state
// that has a choice to make; `peek` is called at those places and nowhere else, so that the scanner's
// line, which each node takes, is the one the grammar's parser would see. A construct ending in a token
// of its own (`]`, `)`, `;`, `}`, `++`) is built right after that token; one ending in an operand after
// the next token has been read.
class Descent {
 public:
  Descent(TarvParserContext& context, std::string_view text) : context_(context), scanner_(context, text) {}

  // translation_unit
  Expression* translationUnit() {
    if (peek() == 0) return nullptr;
    Held list = externalDeclaration();
    while (peek() != 0) {
      Held next = externalDeclaration();
      list = limited(createOrAppendStmtList(context_, list.take(), next.take()));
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

  // The next token, read now unless it was already.
  int peek() {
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
  static Held limited(Expression* node) {
    Held held(node);
    if (node != nullptr && node->depth > kMaxExpressionDepth) giveUp();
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
        Held typeNode(createVariableType(context_, type));
        typeNode.get()->line = typeLine;
        return functionDefinition(std::move(typeNode), std::move(first));
      }
      return declarationRest(type, std::move(first));
    }
    if (!startsStatement(token)) giveUp();
    Held list = statement();
    while (startsStatement(peek())) {
      Held next = statement();
      list = limited(createOrAppendStmtList(context_, list.take(), next.take()));
    }
    return list;
  }

  // function_definition, from the '(' after its name.
  Held functionDefinition(Held type, Held name) {
    take();
    Held header;
    if (peek() == ')') {
      take();
      header = limited(createFunctionCall(context_, name.take(), nullptr));
    } else {
      Held parameters = parameterDeclaration();
      while (peek() == ',') {
        take();
        Held next = parameterDeclaration();
        parameters = limited(createOrAppendParamList(context_, parameters.take(), next.take()));
      }
      expect(')');
      header = limited(createFunctionCall(context_, name.take(), parameters.take()));
    }
    if (peek() != '{') giveUp();
    Held body = compoundStatement();
    return limited(createFunction(context_, header.take(), body.take(), type.take()));
  }

  Held parameterDeclaration() {
    const int token = peek();
    if (!isTypeKeyword(token)) giveUp();
    take();
    Held type(createVariableType(context_, typeOfKeyword(token)));
    if (peek() != IDENTIFIER) return type;
    Held name = declarator();
    return Held(addVariableType(context_, name.take(), type.take(), false));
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
      list = limited(createOrAppendDeclList(context_, list.take(), next.take()));
    }
    expect(';');
    return Held(addVariableType(context_, list.take(), type));
  }

  // init_declarator after its declarator.
  Held initDeclaratorRest(Held target) {
    if (peek() != '=') return target;
    take();
    Held value = assignmentExpression();
    return limited(createAssignment(context_, target.take(), value.take()));
  }

  Held declarator() {
    if (peek() != IDENTIFIER) giveUp();
    take();
    Held node(createVariable(context_, value_.text));
    while (peek() == '[') {
      take();
      if (peek() == ']') {
        take();
        node = limited(createArray(context_, node.take(), nullptr));
      } else {
        Held size = conditionalExpression();
        expect(']');
        node = limited(createArray(context_, node.take(), size.take()));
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
    if (!startsUnlabeledStatement(peek())) return limited(createCase(context_, label.take(), nullptr));
    Held body = unlabeledStatement();
    return limited(createCase(context_, label.take(), body.take()));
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
      body = limited(createOrAppendStmtList(context_, body.take(), next.take()));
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
        if (peek() != KW_ELSE) return limited(createIf(context_, condition.take(), body.take()));
        take();
        Held otherwise = statement();
        return limited(createIfElse(context_, condition.take(), body.take(), otherwise.take()));
      }
      case KW_SWITCH: {
        take();
        Held selector = parenthesized();
        if (peek() != '{') giveUp();
        Held body = compoundStatement();
        return limited(createSwitch(context_, selector.take(), body.take()));
      }
      case KW_WHILE: {
        take();
        Held condition = parenthesized();
        Held body = statement();
        return limited(createWhile(context_, condition.take(), body.take()));
      }
      case KW_DO: {
        take();
        Held body = statement();
        expect(KW_WHILE);
        Held condition = parenthesized();
        expect(';');
        return limited(createDoWhile(context_, condition.take(), body.take()));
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
        return limited(createFor(context_, init.take(), condition.take(), step.take(), body.take()));
      }
      case KW_REPEAT: {
        take();
        Held count = parenthesized();
        Held body = statement();
        return limited(createRepeat(context_, count.take(), body.take()));
      }
      case KW_CONTINUE:
      case KW_BREAK:
        take();
        expect(';');
        return Held(createCommand(context_, token == KW_CONTINUE ? eCONTINUE : eBREAK, 0));
      case KW_RETURN: {
        take();
        if (peek() == ';') {
          take();
          return Held(createCommand(context_, eRETURN, 0));
        }
        Held value = expression();
        expect(';');
        return limited(createCommand(context_, eRETURN, 1, value.take()));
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
    if (op == eOP_ASSIGN) return limited(createAssignment(context_, operand.take(), value.take()));
    return limited(createCompoundAssignment(context_, operand.take(), value.take(), op));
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
    return limited(createCondExpression(context_, condition.take(), ifTrue.take(), ifFalse.take()));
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
      left = limited(createOperator(context_, left.take(), right.take(), binaryOperator(token)));
    }
  }

  // unary_expression where an operand starts. Most operands are a name or a number, which goes without
  // the calls of the unary and postfix levels (and without their nesting count: a leaf nests nothing
  // below it).
  Held unaryOperand() {
    const int token = peek();
    if (token != IDENTIFIER && token != CONSTANT) return unaryExpression();
    take();
    Held node(token == IDENTIFIER ? createVariable(context_, value_.text)
                                  : createValue(context_, value_.number));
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
            createOperator(context_, nullptr, operand.take(), token == INC_OP ? eOP_INC : eOP_DEC));
      }
      case '-':
      case '+':
      case '~':
      case '!': {
        take();
        Held operand = unaryOperand();
        const ECommandType command = token == '-' ? eNEG : token == '+' ? ePOS : token == '~' ? eINV : eNOT;
        return limited(createCommand(context_, command, 1, operand.take()));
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
          node = limited(createArray(context_, node.take(), index.take()));
          break;
        }
        case '(': {
          take();
          if (peek() == ')') {
            take();
            node = limited(createFunctionCall(context_, node.take(), nullptr));
            break;
          }
          Held arguments = assignmentExpression();
          while (peek() == ',') {
            take();
            Held next = assignmentExpression();
            arguments = limited(createOrAppendArgList(context_, arguments.take(), next.take()));
          }
          expect(')');
          node = limited(createFunctionCall(context_, node.take(), arguments.take()));
          break;
        }
        case INC_OP:
        case DEC_OP: {
          const EOperator op = token_ == INC_OP ? eOP_INC : eOP_DEC;
          take();
          node = limited(createOperator(context_, node.take(), nullptr, op));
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
        return Held(createVariable(context_, value_.text));
      case CONSTANT:
        take();
        return Held(createValue(context_, value_.number));
      case STRING_LITERAL:
        take();
        return Held(createString(context_, value_.text));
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

bool parseTarvByDescent(TarvParserContext& context, std::string_view text, Expression*& root) {
  root = nullptr;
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
  Held tree;
  try {
    tree = Held(Descent(context, text).translationUnit());
  } catch (const GiveUp&) {
    return false;
  }
  if (context.heldBackMessage() || context.hadSyntaxError()) return false;
  root = tree.take();
  return true;
}

Expression* parseTarvProgram(TarvParserContext& context, std::string_view text) {
  Expression* root = nullptr;
  // A cancelled parse ends as the grammar's parser would end it: without a tree and without a message.
  if (parseTarvByDescent(context, text, root) || context.cancelled()) return root;
  return parseTarvByGrammar(context, text);
}

}  // namespace oxmira
