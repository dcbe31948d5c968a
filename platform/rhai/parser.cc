// Lexer and recursive-descent parser of the script language.
//
// The lexer turns the whole text into tokens first. Back-tick strings keep
// their `${...}` parts as source text with positions; the parser compiles each
// part with a nested parser at the same depth.
//
// Depth: every recursive descent goes through a guard that counts the
// nesting and checks it before descending, so no text can take the parser
// deeper than the limit; closure bodies and interpolated parts continue the
// count of the expression they are written in. Every node built also records
// its height, so long left-leaning chains (a + b + c ...) are refused past the
// limit too, before evaluation could recurse through them.
#include "platform/rhai/parser.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <set>
#include <vector>

#include "platform/base/text.h"
#include "platform/base/try.h"
#include "platform/base/utf8.h"

namespace rhai {

std::string ParseError::to_string() const {
  if (pos.line == 0) return message;
  return message + " (line " + std::to_string(pos.line) + ", position " + std::to_string(pos.column) + ")";
}

namespace {

// Token kinds. Interp is a back-tick literal whose pieces sit in Token::parts. End is the one
// token appended after the last real token, so the parser always has a current token to look at.
enum class Tok : std::uint8_t { Int, Float, Char, Str, Interp, Ident, Keyword, Punct, End };

// One piece of a back-tick literal: either raw literal text, or the source text of a `${...}`
// expression. An expression piece also keeps its start position, so the nested lexer reports
// errors at the right line and column of the outer text.
struct InterpPart {
  bool is_expr = false;
  std::string text;
  Position pos;
  std::size_t offset = 0;  // of the expression text, for nested lexing
};

// Which fields mean anything depends on kind: ival for Int, fval for Float, ch for Char, parts for
// Interp, and text for names, keywords, punctuation and Str.
struct Token {
  Tok kind = Tok::End;
  std::string text;  // identifier, keyword, punctuation or decoded string
  Position pos;
  std::int64_t ival = 0;
  double fval = 0;
  char32_t ch = 0;
  std::vector<InterpPart> parts;
};

// A deque: a long text's tokens are never moved to grow the sequence.
using Tokens = std::deque<Token>;

// Words lexed as Keyword tokens. Any other identifier-shaped word becomes an Ident unless
// reserved() lists it.
const std::set<std::string_view>& keywords() {
  static const std::set<std::string_view> k = {"let",   "const", "if",    "else", "switch",  "while",    "loop",
                                               "do",    "until", "for",   "in",   "break",   "continue", "return",
                                               "throw", "try",   "catch", "fn",   "private", "import",   "export",
                                               "as",    "true",  "false", "this", "global"};
  return k;
}

// Words refused as identifiers with an error. The exception is type_of, which next() lets through
// as an ordinary identifier.
const std::set<std::string_view>& reserved() {
  static const std::set<std::string_view> r = {
      "var",     "static", "shared",  "go",    "spawn", "thread", "sync",   "async",     "await", "yield",
      "default", "void",   "null",    "nil",   "match", "case",   "public", "protected", "new",   "use",
      "with",    "module", "package", "super", "goto",  "exit",   "is",     "type_of"};
  return r;
}

// Punctuation, longest first.
constexpr std::string_view kPuncts[] = {"..=", "**=", "<<=", ">>=", "?\?=", "?.", "?[", "#{", "..", "::", "=>",
                                        "==",  "!=",  "<=",  ">=",  "&&",   "||", "+=", "-=", "*=", "/=", "%=",
                                        "&=",  "|=",  "^=",  "<<",  ">>",   "**", "??", "+",  "-",  "*",  "/",
                                        "%",   "=",   "<",   ">",   "!",    "&",  "|",  "^",  "(",  ")",  "[",
                                        "]",   "{",   "}",   ",",   ";",    ":",  ".",  "?",  "@",  "$",  "~"};

// Single-pass scanner over a text view. It tracks its own line and column from a given start, so
// nested lexers of interpolated parts report positions in the outer text. A max_string of 0 turns
// the string length check off.
class Lexer {
 public:
  // Only a view of the text is held, so the text must outlive the lexer and the tokens it builds
  // from it.
  Lexer(std::string_view text, Position start, std::size_t max_string)
      : text_(text), line_(start.line), col_(start.column), max_string_(max_string) {}

  // Tokenizes the whole text up front and stops at the first error. On success the sequence ends
  // with exactly one End token, positioned after the last whitespace or comment.
  [[nodiscard]] std::expected<Tokens, ParseError> run() {
    Tokens out;
    for (;;) {
      QUORREL_TRY(skip_space());
      Token t;
      t.pos = here();
      if (i_ >= text_.size()) {
        t.kind = Tok::End;
        out.push_back(std::move(t));
        return out;
      }
      QUORREL_TRY(next(t));
      out.push_back(std::move(t));
    }
  }

 private:
  Position here() const { return Position{line_, col_}; }
  // Returns '\0' past the end, so lookahead tests near the end simply fail instead of reading out
  // of range.
  char peek(std::size_t k = 0) const { return i_ + k < text_.size() ? text_[i_ + k] : '\0'; }
  // Moves one byte. Columns count code points, not bytes: UTF-8 continuation bytes (10xxxxxx)
  // leave the column alone, so the two bytes of 'é' add 1. A newline bumps the line and resets the
  // column to 1. At the end it does nothing.
  void advance() {
    if (i_ >= text_.size()) return;
    unsigned char c = static_cast<unsigned char>(text_[i_]);
    ++i_;
    if (c == '\n') {
      ++line_;
      col_ = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++col_;
    }
  }
  ParseError err(std::string m, Position p) const { return ParseError{std::move(m), p}; }

  [[nodiscard]] std::expected<void, ParseError> skip_space() {
    for (;;) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        advance();
      } else if (c == '/' && peek(1) == '/') {
        while (i_ < text_.size() && peek() != '\n') advance();
      } else if (c == '/' && peek(1) == '*') {
        Position p = here();
        advance();
        advance();
        int depth = 1;
        while (depth > 0) {
          if (i_ >= text_.size()) return std::unexpected(err("Unterminated comment", p));
          if (peek() == '/' && peek(1) == '*') {
            advance();
            advance();
            ++depth;
          } else if (peek() == '*' && peek(1) == '/') {
            advance();
            advance();
            --depth;
          } else {
            advance();
          }
        }
      } else {
        return {};
      }
    }
  }

  // Identifiers are ASCII letters, digits and '_' only. Any other byte outside a literal,
  // including UTF-8, ends up as "Unexpected character".
  static bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
  static bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

  // Dispatches on the first character. Digits are tested before identifiers, so a name never
  // starts with a digit. A '#' starts a raw string only when '"' or '#' follows; "#{" falls
  // through to punctuation.
  [[nodiscard]] std::expected<void, ParseError> next(Token& t) {
    char c = peek();
    if (c >= '0' && c <= '9') return number(t);
    if (ident_start(c)) {
      std::size_t b = i_;
      while (ident_char(peek())) advance();
      t.text = std::string(text_.substr(b, i_ - b));
      // Keywords are checked before reserved words, so a word in both lists would lex as a
      // keyword.
      if (keywords().count(t.text)) {
        t.kind = Tok::Keyword;
      } else if (reserved().count(t.text) && t.text != "type_of") {
        return std::unexpected(err("'" + t.text + "' is a reserved keyword", t.pos));
      } else {
        t.kind = Tok::Ident;
      }
      return {};
    }
    if (c == '"') {
      advance();
      t.kind = Tok::Str;
      return quoted(t, '"');
    }
    // Character literal. It is decoded with the same escapes as strings and must then be exactly
    // one UTF-8 code point. '' is refused as empty. 'ab' is refused because decode_utf8 leaves p
    // short of the end.
    if (c == '\'') {
      advance();
      t.kind = Tok::Char;
      std::string s;
      QUORREL_TRY(quoted_into(s, '\'', t.pos));
      std::size_t p = 0;
      if (s.empty()) return std::unexpected(err("Invalid character literal", t.pos));
      char32_t cp = quorrel::decode_utf8(s, p);
      if (p != s.size()) return std::unexpected(err("Invalid character literal", t.pos));
      t.ch = cp;
      return {};
    }
    if (c == '`') {
      advance();
      return backtick(t);
    }
    // "#{" is not caught here, since its second character is '{'. It is matched in the punctuation
    // table below.
    if (c == '#' && (peek(1) == '"' || peek(1) == '#')) return raw_string(t);
    // Scans kPuncts in order. The table lists longer forms first, so "<<=" wins over "<<" and "<",
    // and "?." wins over "?". Comparing p[0] first rejects most entries without building a
    // substring.
    for (std::string_view p : kPuncts) {
      if (p[0] == c && text_.substr(i_, p.size()) == p) {
        for (std::size_t k = 0; k < p.size(); ++k) advance();
        t.kind = Tok::Punct;
        t.text = std::string(p);
        return {};
      }
    }
    return std::unexpected(err("Unexpected character", t.pos));
  }

  // Integer or float literal. Underscores are separators and are dropped: "1_000" gives 1000. A
  // leading sign is never part of the literal; unary() handles it.
  [[nodiscard]] std::expected<void, ParseError> number(Token& t) {
    std::size_t b = i_;
    // Collects the characters ok accepts, plus underscores, and leaves the cursor on the first
    // other character.
    auto digits = [&](auto ok) {
      std::string s;
      while (ok(peek()) || peek() == '_') {
        if (peek() != '_') s += peek();
        advance();
      }
      return s;
    };
    // Prefixed literals use base 16, 8 or 2, chosen by the letter after the leading 0.
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'o' || peek(1) == 'b')) {
      char kind = peek(1);
      advance();
      advance();
      int base = kind == 'x' ? 16 : kind == 'o' ? 8 : 2;
      std::string s = digits([&](char c) {
        if (base == 16) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (base == 8) return c >= '0' && c <= '7';
        return c == '0' || c == '1';
      });
      // An empty digit run such as "0x" is an error. So is a trailing letter or digit outside the
      // base: for "0b12" the digits stop at '2', which is an identifier character.
      if (s.empty() || ident_char(peek()))
        return std::unexpected(err("Invalid number: " + std::string(text_.substr(b, i_ - b)), t.pos));
      // Non-decimal literals are bit patterns: up to 64 bits, wrapping to negative.
      std::uint64_t v = 0;
      for (char c : s) {
        // Digit value. '0'-'9' map directly. Letters are lowered with |0x20, so 'F' and 'f' both
        // give 15.
        int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        // Checks before multiplying that v * base + d stays within 64 bits. For example,
        // 0xFFFFFFFFFFFFFFFF fits, while a seventeenth hex digit is refused.
        if (v > (UINT64_MAX - d) / base)
          return std::unexpected(err("Invalid number: " + std::string(text_.substr(b, i_ - b)), t.pos));
        v = v * base + d;
      }
      t.kind = Tok::Int;
      // The cast keeps the bit pattern, so the top bit becomes the sign: 0xFFFFFFFFFFFFFFFF gives
      // -1.
      t.ival = static_cast<std::int64_t>(v);
      return {};
    }
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::string s = digits(is_digit);
    bool is_float = false;
    // A dot counts as a decimal point only when a digit follows. So "1..5" lexes as 1, "..", 5,
    // and "1.abs()" lexes as 1, ".", abs.
    if (peek() == '.' && is_digit(peek(1))) {
      is_float = true;
      advance();
      s += '.';
      s += digits(is_digit);
    }
    // An exponent needs a digit, optionally after a sign: "1e5" and "2E-3" are floats. In "1e" the
    // 'e' stays behind and is refused just below.
    if ((peek() == 'e' || peek() == 'E') &&
        (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
      is_float = true;
      s += 'e';
      advance();
      if (peek() == '+' || peek() == '-') {
        s += peek();
        advance();
      }
      s += digits(is_digit);
    }
    // A letter, digit or '_' right after the literal is an error. The message shows the literal
    // plus that one character, e.g. "Invalid number: 12a" for "12abc".
    if (ident_char(peek()))
      return std::unexpected(err("Invalid number: " + std::string(text_.substr(b, i_ - b + 1)), t.pos));
    if (is_float) {
      t.kind = Tok::Float;
      // s holds the digits with underscores removed and the exponent marker written as 'e', so
      // strtod reads the whole of it.
      t.fval = std::strtod(s.c_str(), nullptr);
      return {};
    }
    // Decimal integers build up with an overflow check. 9223372036854775807 is the largest
    // accepted; one more is refused here.
    std::int64_t v = 0;
    for (char c : s) {
      // Tests v * 10 + digit <= INT64_MAX, rearranged so the test itself cannot overflow.
      if (v > (INT64_MAX - (c - '0')) / 10)
        return std::unexpected(err("Invalid number: " + std::string(text_.substr(b, i_ - b)), t.pos));
      v = v * 10 + (c - '0');
    }
    t.kind = Tok::Int;
    t.ival = v;
    return {};
  }

  // Compares the decoded byte length against max_string_; a limit of 0 means no limit.
  [[nodiscard]] std::expected<void, ParseError> check_len(const std::string& s, Position p) {
    if (max_string_ != 0 && s.size() > max_string_)
      return std::unexpected(
          err("Length of string literal exceeds the maximum limit (" + std::to_string(max_string_) + ")", p));
    return {};
  }

  // Double-quoted string. It is decoded into t.text and then length-checked.
  [[nodiscard]] std::expected<void, ParseError> quoted(Token& t, char close) {
    QUORREL_TRY(quoted_into(t.text, close, t.pos));
    return check_len(t.text, t.pos);
  }

  [[nodiscard]] std::expected<void, ParseError> hex_escape(std::string& out, int n, Position p) {
    std::uint32_t v = 0;
    for (int k = 0; k < n; ++k) {
      const int d = quorrel::hex_digit_value(peek());
      if (d < 0) return std::unexpected(err("Invalid escape sequence", p));
      v = v * 16 + static_cast<std::uint32_t>(d);
      advance();
    }
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::unexpected(err("Invalid escape sequence", p));
    quorrel::append_utf8(out, v);
    return {};
  }

  // Shared by string and character literals. Reads up to the first unescaped close character,
  // decoding escapes into out. start is the opening quote, so unterminated errors point there.
  // Strings may hold raw newlines; character literals may not.
  [[nodiscard]] std::expected<void, ParseError> quoted_into(std::string& out, char close, Position start) {
    for (;;) {
      if (i_ >= text_.size()) return std::unexpected(err("Unterminated string literal", start));
      char c = peek();
      if (c == close) {
        advance();
        return {};
      }
      if (c == '\n' && close == '\'') return std::unexpected(err("Unterminated character literal", start));
      if (c == '\\') {
        Position p = here();
        advance();
        // At the very end of the text peek gives '\0' and advance does nothing. A trailing
        // backslash therefore matches case '0', and the next pass reports the unterminated
        // literal.
        char e = peek();
        advance();
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case '0': out += '\0'; break;
          case '\\': out += '\\'; break;
          case '"': out += '"'; break;
          case '\'': out += '\''; break;
          case 'x': {
            QUORREL_TRY(hex_escape(out, 2, p));
            break;
          }
          case 'u': {
            QUORREL_TRY(hex_escape(out, 4, p));
            break;
          }
          case 'U': {
            QUORREL_TRY(hex_escape(out, 8, p));
            break;
          }
          // Backslash-newline is a line continuation, allowed only in double-quoted strings; in
          // character literals it is an escape error.
          case '\n':
            if (close != '"') return std::unexpected(err("Invalid escape sequence", p));
            // Line continuation: the line break and the next line's indentation vanish.
            while (peek() == ' ' || peek() == '\t') advance();
            break;
          // Backslash followed by "\r\n" is a continuation like "\n". A backslash followed by a
          // lone '\r' is an error.
          case '\r':
            if (close != '"' || peek() != '\n') return std::unexpected(err("Invalid escape sequence", p));
            advance();
            while (peek() == ' ' || peek() == '\t') advance();
            break;
          default: return std::unexpected(err("Invalid escape sequence", p));
        }
        continue;
      }
      out += c;
      advance();
    }
  }

  // Raw string: any number of '#', a '"', then text taken without escapes until a '"' followed by
  // as many '#'. For ##"a"#b"## the first '"' has one '#' after it, fewer than two, so the text is
  // a"#b.
  [[nodiscard]] std::expected<void, ParseError> raw_string(Token& t) {
    std::size_t hashes = 0;
    while (peek() == '#') {
      ++hashes;
      advance();
    }
    if (peek() != '"') return std::unexpected(err("Invalid raw string", t.pos));
    advance();
    t.kind = Tok::Str;
    for (;;) {
      if (i_ >= text_.size()) return std::unexpected(err("Unterminated string literal", t.pos));
      if (peek() == '"') {
        // Counts the '#' after this quote; fewer than opened means the quote is part of the text.
        std::size_t k = 0;
        while (k < hashes && peek(1 + k) == '#') ++k;
        if (k == hashes) {
          // Consumes the closing quote and its hashes: hashes + 1 characters.
          for (std::size_t j = 0; j <= hashes; ++j) advance();
          return check_len(t.text, t.pos);
        }
      }
      t.text += peek();
      advance();
    }
  }

  // Skips a quoted literal inside an interpolated expression.
  [[nodiscard]] std::expected<void, ParseError> skip_quoted(char close, Position p) {
    // Skips the opening quote. Each backslash skips two characters without decoding, so an escaped
    // quote never ends the literal. Errors point at the opening quote p.
    advance();
    while (i_ < text_.size()) {
      char c = peek();
      if (c == '\\') {
        advance();
        advance();
        continue;
      }
      advance();
      if (c == close) return {};
    }
    return std::unexpected(err("Unterminated string literal", p));
  }

  // Finds the end of the expression of a `${...}` part, the cursor just after
  // its `${`, and leaves the cursor on its closing brace. The expression may
  // hold braces, quoted literals and back-tick literals with parts of their
  // own, to any depth: a stack of what is open, not recursion.
  [[nodiscard]] std::expected<void, ParseError> skip_interpolated_expr(Position start) {
    // Each entry is an open expression with its count of open braces, or -1
    // for an open back-tick literal.
    std::vector<long> open{0};
    // Trace for `#{k: `v${x}`} }` with open=[0]. '{' makes top 1. The back-tick pushes -1, giving
    // [1,-1]. The inner "${" pushes 0, giving [1,-1,0]. Its '}' pops back to [1,-1], and the
    // closing back-tick to [1]. The next '}' lowers top to 0. The last '}' pops to empty and
    // returns with the cursor on it.
    for (;;) {
      if (i_ >= text_.size()) return std::unexpected(err("Unterminated string literal", start));
      const char c = peek();
      // Re-read every pass, because push_back may move the stack's elements; it is not used after
      // a push in the same pass.
      long& top = open.back();
      // Inside a back-tick literal only its closing back-tick and "${" matter; braces and quotes
      // there are plain text.
      if (top < 0) {  // inside a back-tick literal
        if (c == '`') {
          open.pop_back();
        } else if (c == '$' && peek(1) == '{') {
          advance();
          open.push_back(0);
        }
        advance();
        continue;
      }
      // Quoted literals are skipped whole, so braces or back-ticks inside "..." or '...' are not
      // counted.
      if (c == '"' || c == '\'') {
        QUORREL_TRY(skip_quoted(c, here()));
        continue;
      }
      if (c == '`') {
        open.push_back(-1);
      } else if (c == '{') {
        ++top;
      } else if (c == '}') {
        if (top == 0) {
          open.pop_back();
          if (open.empty()) return {};
        } else {
          --top;
        }
      }
      advance();
    }
  }

  // Splits a back-tick literal into alternating literal and expression parts. Literal text is kept
  // raw, with no escape decoding. Each "${" closes the current literal part, even when empty. A
  // literal part is always pushed last, so `a${x}` gives ["a", x, ""]. Only literal text counts
  // toward the length limit.
  [[nodiscard]] std::expected<void, ParseError> backtick(Token& t) {
    t.kind = Tok::Interp;
    InterpPart lit;
    lit.pos = t.pos;
    std::size_t total = 0;
    for (;;) {
      if (i_ >= text_.size()) return std::unexpected(err("Unterminated string literal", t.pos));
      char c = peek();
      if (c == '`') {
        advance();
        break;
      }
      if (c == '$' && peek(1) == '{') {
        advance();
        advance();
        total += lit.text.size();
        t.parts.push_back(std::move(lit));
        lit = InterpPart{};
        InterpPart e;
        e.is_expr = true;
        e.pos = here();
        e.offset = i_;
        // Errors inside the expression are reported at the start of the whole back-tick literal.
        QUORREL_TRY(skip_interpolated_expr(t.pos));
        e.text = std::string(text_.substr(e.offset, i_ - e.offset));
        advance();  // the closing brace
        t.parts.push_back(std::move(e));
        continue;
      }
      lit.text += c;
      advance();
    }
    total += lit.text.size();
    t.parts.push_back(std::move(lit));
    if (max_string_ != 0 && total > max_string_)
      return std::unexpected(
          err("Length of string literal exceeds the maximum limit (" + std::to_string(max_string_) + ")", t.pos));
    return {};
  }

  // i_ is a byte offset into this view.
  std::string_view text_;
  std::size_t i_ = 0;
  // Positions are tracked by advance(); both are 1-based in the top-level lexer.
  std::uint32_t line_, col_;
  std::size_t max_string_;
};

// How tightly each infix operator binds; -1 ends the expression. A higher value binds tighter: "a
// + b * c" groups as a + (b * c) since 180 > 150. "|" and "^" share 30 with "||", and "&" shares
// 60 with "&&". Shifts (210) bind tighter than "**" (190). "in" (110) is looser than arithmetic:
// "a + 1 in xs" is (a + 1) in xs.
int binary_precedence(const Token& t) {
  if (t.kind == Tok::Keyword && t.text == "in") return 110;
  if (t.kind != Tok::Punct) return -1;
  const std::string& s = t.text;
  if (s == "||" || s == "|" || s == "^") return 30;
  if (s == "&&" || s == "&") return 60;
  if (s == "==" || s == "!=") return 90;
  if (s == "<" || s == "<=" || s == ">" || s == ">=") return 130;
  if (s == "??") return 135;
  if (s == ".." || s == "..=") return 140;
  if (s == "+" || s == "-") return 150;
  if (s == "*" || s == "/" || s == "%") return 180;
  if (s == "**") return 190;
  if (s == "<<" || s == ">>") return 210;
  return -1;
}

bool is_assign_op(const Token& t) {
  if (t.kind != Tok::Punct) return false;
  static const std::set<std::string_view> ops = {
      "=", "+=", "-=", "*=", "/=", "%=", "**=", "<<=", ">>=", "&=", "|=", "^=", "?\?="};
  return ops.count(t.text) > 0;
}

// Recursive-descent parser over the token deque. It writes top-level statements, functions and
// closure definitions into the shared Ast. depth_ counts the current descent against depth_limit_.
// loops_ counts enclosing loops, so break and continue are checked while parsing.
class Parser {
 public:
  // The script starts at depth 0. Parsers for interpolated parts start at the outer depth plus
  // one.
  Parser(Tokens toks, const Limits& limits, Ast& ast, std::size_t depth_limit, std::size_t depth,
         std::string_view source)
      : toks_(std::move(toks)), limits_(limits), ast_(ast), depth_limit_(depth_limit), depth_(depth), source_(source) {}

  // Top level. Function definitions go into ast_.functions and need no ';'. Other statements go
  // into ast_.statements and need a ';' unless they end with a block, close the script, or are
  // followed by '}'.
  [[nodiscard]] std::expected<void, ParseError> script() {
    while (!at_end()) {
      if (is_kw("fn") || is_kw("private")) {
        QUORREL_TRY(fn_def());
        continue;
      }
      auto s = statement();
      QUORREL_TRY(s);
      bool block_like = ends_with_block(**s);
      if (*s) ast_.statements.push_back(std::move(*s));
      if (!terminate(block_like)) return std::unexpected(expecting_semicolon());
    }
    return {};
  }

  // Parses exactly one expression and requires nothing after it; "1 + 2 3" fails at '3'.
  [[nodiscard]] std::expected<NodePtr, ParseError> whole_expression() {
    auto e = expr();
    QUORREL_TRY(e);
    if (!at_end()) return std::unexpected(err("Unexpected '" + cur().text + "'", cur().pos));
    return e;
  }

 private:
  using R = std::expected<NodePtr, ParseError>;

  const Token& cur() const { return toks_[i_]; }
  // Lookahead clamps to the last token, which is always End, so peeking past the end never reads
  // out of range.
  const Token& peek_tok(std::size_t k = 1) const { return toks_[std::min(i_ + k, toks_.size() - 1)]; }
  bool at_end() const { return cur().kind == Tok::End; }
  bool is_p(std::string_view p) const { return cur().kind == Tok::Punct && cur().text == p; }
  bool is_kw(std::string_view k) const { return cur().kind == Tok::Keyword && cur().text == k; }
  // Never moves past End, so cur() stays valid however many tokens a failing rule tries to
  // consume.
  void bump() {
    if (!at_end()) ++i_;
  }
  ParseError err(std::string m, Position p) const { return ParseError{std::move(m), p}; }
  // At End the message says the script is incomplete. A string token is shown as 'string' rather
  // than its text.
  ParseError unexpected() const {
    if (at_end()) return err("Script is incomplete", cur().pos);
    return err("Unexpected '" + (cur().kind == Tok::Str ? std::string("string") : cur().text) + "'", cur().pos);
  }
  ParseError expecting_semicolon() const { return err("Expecting ';' to terminate this statement", cur().pos); }
  // Consumes punctuation p or reports what was expected, using the "Script is incomplete" form
  // when the tokens have run out.
  [[nodiscard]] std::expected<void, ParseError> expect(std::string_view p, std::string_view what) {
    if (!is_p(p)) {
      if (at_end())
        return std::unexpected(
            err("Script is incomplete: expecting '" + std::string(p) + "' " + std::string(what), cur().pos));
      return std::unexpected(err("Expecting '" + std::string(p) + "' " + std::string(what), cur().pos));
    }
    bump();
    return {};
  }

  // Raises depth_ for the guard's scope. The destructor lowers it on every return path, including
  // early error returns.
  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser) : p(parser) { ++p.depth_; }
    ~DepthGuard() { --p.depth_; }
  };
  // Called after a guard has raised depth_: with a limit of 64, the 65th nested level is refused.
  [[nodiscard]] std::expected<void, ParseError> check_depth(Position pos) const {
    if (depth_ > depth_limit_) return std::unexpected(err("Expression exceeds maximum complexity", pos));
    return {};
  }

  NodePtr node(NodeKind k, Position pos) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->pos = pos;
    return n;
  }
  // Computes the node's height and refuses it past the depth limit.
  [[nodiscard]] R finish(NodePtr n) {
    // The height is one more than the tallest kid, switch condition or switch body. Each '+' in a
    // + b + c adds one to the height, while the loop in binary() descends no deeper for the left
    // side.
    std::uint32_t h = 0;
    for (auto& k : n->kids)
      if (k) h = std::max(h, k->height);
    for (auto& c : n->cases) {
      if (c.condition) h = std::max(h, c.condition->height);
      if (c.body) h = std::max(h, c.body->height);
    }
    n->height = h + 1;
    if (n->height > depth_limit_) return std::unexpected(err("Expression exceeds maximum complexity", n->pos));
    return n;
  }

  // Kinds whose syntax ends in '}' and so need no ';'. A do-while (post set) ends with its
  // condition, so `do { } while x` still needs one.
  static bool ends_with_block(const Node& n) {
    switch (n.kind) {
      case NodeKind::Block:
      case NodeKind::If:
      case NodeKind::Switch:
      case NodeKind::Loop:
      case NodeKind::For:
      case NodeKind::TryCatch: return true;
      case NodeKind::While: return !n.post;
      default: return false;
    }
  }

  // After a statement: a ';', or the end of the block or script, or nothing
  // after a statement that ends with a block.
  bool terminate(bool block_like) {
    // Returns false only when another token follows a statement that ends without a block. For
    // example, "let a = 1 let b = 2" stops at the second let.
    if (is_p(";")) {
      bump();
      return true;
    }
    if (at_end() || is_p("}")) return true;
    return block_like;
  }

  // Parses `[private] fn name(params) { body }` and stores it under the key (name, parameter
  // count). Definitions that differ in arity coexist; a second one with the same arity is refused.
  // The body gets its own budget, max_function_expr_depth, starting at 0. The saved limit and
  // depth are restored before the result is checked, so an error leaves them as they were.
  [[nodiscard]] std::expected<void, ParseError> fn_def() {
    Position pos = cur().pos;
    bool is_private = false;
    if (is_kw("private")) {
      is_private = true;
      bump();
      if (!is_kw("fn")) return std::unexpected(unexpected());
    }
    bump();
    if (cur().kind != Tok::Ident) return std::unexpected(err("Expecting a name for the function", cur().pos));
    auto def = std::make_shared<FnDef>();
    def->name = cur().text;
    def->is_private = is_private;
    bump();
    QUORREL_TRY(expect("(", "to start the parameter list"));
    // A repeated parameter name, as in fn f(a, a), is refused at its second use.
    std::set<std::string, std::less<>> seen;
    while (!is_p(")")) {
      if (cur().kind != Tok::Ident) return std::unexpected(err("Expecting a parameter name", cur().pos));
      if (!seen.insert(cur().text).second)
        return std::unexpected(err("Duplicated parameter '" + cur().text + "'", cur().pos));
      def->params.push_back(cur().text);
      bump();
      if (is_p(","))
        bump();
      else if (!is_p(")"))
        return std::unexpected(err("Expecting ',' or ')' in the parameter list", cur().pos));
    }
    bump();
    std::size_t saved_limit = depth_limit_, saved_depth = depth_;
    depth_limit_ = limits_.max_function_expr_depth;
    depth_ = 0;
    ++in_function_;
    auto body = block();
    --in_function_;
    depth_limit_ = saved_limit;
    depth_ = saved_depth;
    QUORREL_TRY(body);
    def->body = std::move(*body);
    // Checked after the body is parsed, so the duplicate error points at the start of the second
    // definition.
    auto key = std::make_pair(def->name, def->params.size());
    if (ast_.functions.count(key))
      return std::unexpected(err("Function '" + def->name + "' with this number of parameters already exists", pos));
    ast_.functions[key] = std::move(def);
    return {};
  }

  // Parses `{ statements }` with the same separator rule as script(). Function definitions inside
  // are refused.
  [[nodiscard]] R block() {
    Position pos = cur().pos;
    QUORREL_TRY(expect("{", "to start a statement block"));
    auto n = node(NodeKind::Block, pos);
    while (!is_p("}")) {
      if (at_end()) return std::unexpected(err("Script is incomplete: expecting '}' to end the block", cur().pos));
      if (is_kw("fn") || is_kw("private"))
        return std::unexpected(err("Functions can only be defined at global level", cur().pos));
      auto s = statement();
      QUORREL_TRY(s);
      bool block_like = ends_with_block(**s);
      n->kids.push_back(std::move(*s));
      if (!terminate(block_like)) return std::unexpected(expecting_semicolon());
    }
    bump();
    return finish(std::move(n));
  }

  // One statement. The first token picks the form: let/const, return/throw/break, continue,
  // try/catch, import, export (refused), or a block-like expression. Anything else is an
  // expression, possibly followed by an assignment.
  [[nodiscard]] R statement() {
    Position pos = cur().pos;
    // A lone ';' is an empty statement. The ';' itself is left for terminate() to consume.
    if (is_p(";")) return node(NodeKind::Nop, pos);
    if (is_kw("let") || is_kw("const")) {
      bool constant = is_kw("const");
      bump();
      if (cur().kind != Tok::Ident) return std::unexpected(err("Expecting a name for the variable", cur().pos));
      auto n = node(NodeKind::Let, pos);
      n->constant = constant;
      n->name = cur().text;
      bump();
      // `let x` without a value is allowed; `const` needs one.
      if (is_p("=")) {
        bump();
        auto e = QUORREL_TRY(expr());
        n->kids.push_back(std::move(e));
      } else if (constant) {
        return std::unexpected(err("Expecting '=' to define the constant", cur().pos));
      }
      return finish(std::move(n));
    }
    // break is refused outside loops. With nothing before ';', '}' or End, return, throw and break
    // carry no value; otherwise the following expression becomes their one kid.
    if (is_kw("return") || is_kw("throw") || is_kw("break")) {
      NodeKind k = is_kw("return") ? NodeKind::Return : is_kw("throw") ? NodeKind::Throw : NodeKind::Break;
      if (k == NodeKind::Break && loops_ == 0) return std::unexpected(err("'break' not inside a loop", pos));
      bump();
      auto n = node(k, pos);
      if (!is_p(";") && !is_p("}") && !at_end()) {
        auto e = QUORREL_TRY(expr());
        n->kids.push_back(std::move(e));
      }
      return finish(std::move(n));
    }
    // continue never takes a value.
    if (is_kw("continue")) {
      if (loops_ == 0) return std::unexpected(err("'continue' not inside a loop", pos));
      bump();
      return node(NodeKind::Continue, pos);
    }
    // Counts as one nesting level, since both of its blocks recurse back into statements.
    if (is_kw("try")) {
      DepthGuard g(*this);
      QUORREL_TRY(check_depth(pos));
      bump();
      auto n = node(NodeKind::TryCatch, pos);
      auto body = QUORREL_TRY(block());
      n->kids.push_back(std::move(body));
      if (!is_kw("catch")) return std::unexpected(err("Expecting 'catch' after the 'try' block", cur().pos));
      bump();
      // The error variable is optional: `catch { }` or `catch (e) { }`. Without it, name stays
      // empty.
      if (is_p("(")) {
        bump();
        if (cur().kind != Tok::Ident) return std::unexpected(err("Expecting a name for the error variable", cur().pos));
        n->name = cur().text;
        bump();
        QUORREL_TRY(expect(")", "to close the error variable"));
      }
      auto handler = QUORREL_TRY(block());
      n->kids.push_back(std::move(handler));
      return finish(std::move(n));
    }
    // `import expr [as name]`; the module expression is any expression.
    if (is_kw("import")) {
      bump();
      auto n = node(NodeKind::Import, pos);
      auto e = QUORREL_TRY(expr());
      n->kids.push_back(std::move(e));
      if (is_kw("as")) {
        bump();
        if (cur().kind != Tok::Ident) return std::unexpected(err("Expecting a name for the module", cur().pos));
        n->name = cur().text;
        bump();
      }
      return finish(std::move(n));
    }
    if (is_kw("export")) return std::unexpected(err("'export' is not supported", pos));
    // A statement that starts with a block-like keyword ends with its block:
    // `if c { a } -x` is two statements.
    if (is_kw("if") || is_kw("switch") || is_kw("while") || is_kw("loop") || is_kw("do") || is_kw("for") || is_p("{"))
      return primary();
    auto e = expr();
    QUORREL_TRY(e);
    // The parsed expression becomes the target. Only variables, indexes, properties and this are
    // accepted, and not when marked safe by ?. or ?[. The right side is an expression, not a
    // statement, so `a = b = 1` stops at the second '=' and is refused as a missing ';'.
    if (is_assign_op(cur())) {
      const Node& lhs = **e;
      if (lhs.kind != NodeKind::Variable && lhs.kind != NodeKind::Index && lhs.kind != NodeKind::Property &&
          lhs.kind != NodeKind::This)
        return std::unexpected(err("Assignment to an invalid target", cur().pos));
      if (lhs.safe) return std::unexpected(err("Assignment to an invalid target", cur().pos));
      auto n = node(NodeKind::Assign, cur().pos);
      // Plain "=" is stored as an empty op; compound forms keep the binary operator, so "<<="
      // becomes "<<".
      n->op = cur().text == "=" ? "" : cur().text.substr(0, cur().text.size() - 1);
      bump();
      auto rhs = QUORREL_TRY(expr());
      n->kids.push_back(std::move(*e));
      n->kids.push_back(std::move(rhs));
      return finish(std::move(n));
    }
    return e;
  }

  // Starts at precedence 0, below every operator, so any operator may continue the expression.
  [[nodiscard]] R expr() { return binary(0); }

  // Precedence climbing. The left operand comes from unary(); the loop takes operators at least
  // min_prec strong. The right side is parsed with prec + 1, so equal operators group left: "a - b
  // - c" is (a - b) - c. "**" passes prec itself and groups right: "2 ** 3 ** 2" is 2 ** (3 ** 2).
  // Each right-hand recursion runs under a DepthGuard.
  [[nodiscard]] R binary(int min_prec) {
    auto lhs = unary();
    QUORREL_TRY(lhs);
    for (;;) {
      int prec = binary_precedence(cur());
      if (prec < 0 || prec < min_prec) return lhs;
      // A copy of the operator token, kept for its text and position after bump() moves on.
      Token op = cur();
      bump();
      bool right_assoc = op.text == "**";
      DepthGuard g(*this);
      QUORREL_TRY(check_depth(op.pos));
      auto rhs = QUORREL_TRY(binary(right_assoc ? prec : prec + 1));
      NodePtr n;
      if (op.kind == Tok::Keyword) {
        n = node(NodeKind::Binary, op.pos);
        n->op = "in";
      } else if (op.text == "&&") {
        n = node(NodeKind::And, op.pos);
      } else if (op.text == "||") {
        n = node(NodeKind::Or, op.pos);
      } else if (op.text == "??") {
        n = node(NodeKind::Coalesce, op.pos);
      } else if (op.text == ".." || op.text == "..=") {
        n = node(NodeKind::Range, op.pos);
        n->inclusive = op.text == "..=";
      } else {
        n = node(NodeKind::Binary, op.pos);
        n->op = op.text;
      }
      n->kids.push_back(std::move(*lhs));
      n->kids.push_back(std::move(rhs));
      lhs = finish(std::move(n));
      QUORREL_TRY(lhs);
    }
  }

  // Prefix -, + and !. Each nested prefix is one more level, so "- - - x" uses three.
  [[nodiscard]] R unary() {
    Position pos = cur().pos;
    if (is_p("-") || is_p("+") || is_p("!")) {
      std::string op = cur().text;
      bump();
      DepthGuard g(*this);
      QUORREL_TRY(check_depth(pos));
      auto x = unary();
      QUORREL_TRY(x);
      // Negative literals are folded, so the smallest integer can be written.
      if (op == "-" && (*x)->kind == NodeKind::Literal) {
        Dynamic& v = (*x)->value;
        // "-5" becomes a Literal of -5 at the '-' position rather than a Unary node. An int of
        // INT64_MIN stays under a Unary node, since negating it would overflow int64.
        if (v.is(Dynamic::Type::Int) && v.as_int() != INT64_MIN) {
          v = Dynamic::integer(-v.as_int());
          (*x)->pos = pos;
          return x;
        }
        if (v.is(Dynamic::Type::Float)) {
          v = Dynamic::floating(-v.as_float());
          (*x)->pos = pos;
          return x;
        }
      }
      // Any other prefix, or '-' on a non-literal, becomes a Unary node with the operator text.
      auto n = node(NodeKind::Unary, pos);
      n->op = op;
      n->kids.push_back(std::move(*x));
      return finish(std::move(n));
    }
    // -9223372036854775808 as one literal.
    return postfix();
  }

  // Parses a parenthesised argument list into n.kids after any kids already there; a method's
  // target stays first. A trailing comma is accepted: after "f(a," the loop finds ')' and ends.
  // The empty pointer returned only carries success or failure to the caller.
  [[nodiscard]] R call_args(Node& n) {
    bump();  // (
    while (!is_p(")")) {
      auto a = QUORREL_TRY(expr());
      n.kids.push_back(std::move(a));
      if (is_p(","))
        bump();
      else if (!is_p(")")) {
        if (at_end())
          return std::unexpected(err("Script is incomplete: expecting ')' to end the arguments", cur().pos));
        return std::unexpected(err("Expecting ',' or ')' in the arguments", cur().pos));
      }
    }
    bump();
    return NodePtr();
  }

  // A primary with its chain of properties, method calls and indexes is one
  // level; the arguments and indexes of the chain nest one level deeper.
  [[nodiscard]] R postfix() {
    DepthGuard g(*this);
    QUORREL_TRY(check_depth(cur().pos));
    auto x = primary_at_level();
    QUORREL_TRY(x);
    for (;;) {
      Position pos = cur().pos;
      // Property or method access. A keyword may follow the dot, as in m.loop. A name followed by
      // '(' becomes a MethodCall whose first kid is the target.
      if (is_p(".") || is_p("?.")) {
        bool safe = is_p("?.");
        bump();
        if (cur().kind != Tok::Ident && !(cur().kind == Tok::Keyword))
          return std::unexpected(err("Expecting a property or method name", cur().pos));
        std::string name = cur().text;
        bump();
        NodePtr n;
        if (is_p("(")) {
          n = node(NodeKind::MethodCall, pos);
          n->name = name;
          n->kids.push_back(std::move(*x));
          QUORREL_TRY(call_args(*n));
        } else {
          n = node(NodeKind::Property, pos);
          n->name = name;
          n->kids.push_back(std::move(*x));
        }
        n->safe = safe;
        x = finish(std::move(n));
        QUORREL_TRY(x);
      } else if (is_p("[") || is_p("?[")) {
        bool safe = is_p("?[");
        bump();
        auto idx = QUORREL_TRY(expr());
        QUORREL_TRY(expect("]", "to end the index"));
        auto n = node(NodeKind::Index, pos);
        n->safe = safe;
        n->kids.push_back(std::move(*x));
        n->kids.push_back(std::move(idx));
        x = finish(std::move(n));
        QUORREL_TRY(x);
      } else {
        return x;
      }
    }
  }

  // Leaf node, returned without finish(), so its height is left as node() made it.
  [[nodiscard]] R literal(Dynamic v, Position pos) {
    auto n = node(NodeKind::Literal, pos);
    n->value = std::move(v);
    return n;
  }

  // A primary with its own nesting level. statement() uses it for block-like statements, so no
  // postfix chain or operator follows their closing brace.
  [[nodiscard]] R primary() {
    DepthGuard g(*this);
    QUORREL_TRY(check_depth(cur().pos));
    return primary_at_level();
  }

  // A primary expression; the caller has counted its level.
  [[nodiscard]] R primary_at_level() {
    Position pos = cur().pos;
    // t refers into toks_; each value is copied out before bump().
    const Token& t = cur();
    switch (t.kind) {
      case Tok::Int: {
        auto v = t.ival;
        bump();
        return literal(Dynamic::integer(v), pos);
      }
      case Tok::Float: {
        auto v = t.fval;
        bump();
        return literal(Dynamic::floating(v), pos);
      }
      case Tok::Char: {
        auto v = t.ch;
        bump();
        return literal(Dynamic::character(v), pos);
      }
      case Tok::Str: {
        auto v = t.text;
        bump();
        return literal(Dynamic::string(std::move(v)), pos);
      }
      case Tok::Interp: return interpolated();
      // A name followed by '(' is a function call; otherwise it is a variable read. "f (x)" is
      // also a call, since whitespace leaves no token.
      case Tok::Ident: {
        std::string name = t.text;
        bump();
        if (is_p("(")) {
          auto n = node(NodeKind::FnCall, pos);
          n->name = name;
          QUORREL_TRY(call_args(*n));
          return finish(std::move(n));
        }
        auto n = node(NodeKind::Variable, pos);
        n->name = name;
        return n;
      }
      // End here means the text ran out: the error reads "Script is incomplete".
      case Tok::End: return std::unexpected(unexpected());
      case Tok::Keyword: break;
      case Tok::Punct: break;
    }
    if (is_kw("true") || is_kw("false")) {
      bool b = is_kw("true");
      bump();
      return literal(Dynamic::boolean(b), pos);
    }
    if (is_kw("this")) {
      bump();
      return node(NodeKind::This, pos);
    }
    if (is_kw("if")) return if_expr();
    if (is_kw("switch")) return switch_expr();
    // The condition is parsed before loops_ rises, so break inside it is checked against the loops
    // around the while.
    if (is_kw("while")) {
      bump();
      auto n = node(NodeKind::While, pos);
      auto c = QUORREL_TRY(expr());
      n->kids.push_back(std::move(c));
      // loops_ is raised only around the body and restored before the error check, so a failed
      // body leaves the count unchanged.
      ++loops_;
      auto b = block();
      --loops_;
      QUORREL_TRY(b);
      n->kids.push_back(std::move(*b));
      return finish(std::move(n));
    }
    if (is_kw("loop")) {
      bump();
      auto n = node(NodeKind::Loop, pos);
      ++loops_;
      auto b = block();
      --loops_;
      QUORREL_TRY(b);
      n->kids.push_back(std::move(*b));
      return finish(std::move(n));
    }
    // do-while and do-until share the While node, with post set and until flipping the test. The
    // kids are condition then body, the same order as while, though the body is written first.
    if (is_kw("do")) {
      bump();
      auto n = node(NodeKind::While, pos);
      n->post = true;
      ++loops_;
      auto b = block();
      --loops_;
      QUORREL_TRY(b);
      if (is_kw("until"))
        n->until = true;
      else if (!is_kw("while"))
        return std::unexpected(err("Expecting 'while' or 'until' after the 'do' block", cur().pos));
      bump();
      auto c = QUORREL_TRY(expr());
      n->kids.push_back(std::move(c));
      n->kids.push_back(std::move(*b));
      return finish(std::move(n));
    }
    if (is_kw("for")) return for_expr();
    // "()" is the unit literal, an empty Dynamic. Otherwise parentheses only group and leave no
    // node of their own.
    if (is_p("(")) {
      bump();
      if (is_p(")")) {
        bump();
        return literal(Dynamic(), pos);
      }
      auto e = expr();
      QUORREL_TRY(e);
      QUORREL_TRY(expect(")", "to close the parentheses"));
      return e;
    }
    // Array literal; a trailing comma is allowed. The size is checked before each element, so with
    // a limit of 3 the fourth element is refused at the literal's '['.
    if (is_p("[")) {
      bump();
      auto n = node(NodeKind::ArrayLit, pos);
      while (!is_p("]")) {
        if (limits_.max_array_size != 0 && n->kids.size() == limits_.max_array_size)
          return std::unexpected(err(
              "Size of array literal exceeds the maximum limit (" + std::to_string(limits_.max_array_size) + ")", pos));
        auto e = QUORREL_TRY(expr());
        n->kids.push_back(std::move(e));
        if (is_p(","))
          bump();
        else if (!is_p("]"))
          return std::unexpected(at_end() ? unexpected() : err("Expecting ',' or ']' in the array literal", cur().pos));
      }
      bump();
      return finish(std::move(n));
    }
    // Object map literal `#{ key: value, ... }`. Keys may be names, strings or keywords, each used
    // once. names and kids run in parallel: names[i] labels kids[i].
    if (is_p("#{")) {
      bump();
      auto n = node(NodeKind::MapLit, pos);
      std::set<std::string, std::less<>> seen;
      while (!is_p("}")) {
        if (limits_.max_map_size != 0 && n->kids.size() == limits_.max_map_size)
          return std::unexpected(err("Number of properties in object map literal exceeds the maximum limit (" +
                                         std::to_string(limits_.max_map_size) + ")",
                                     pos));
        std::string key;
        // A Str token's decoded text is its key; back-tick literals are refused as keys.
        if (cur().kind == Tok::Ident || cur().kind == Tok::Str || cur().kind == Tok::Keyword)
          key = cur().text;
        else
          return std::unexpected(at_end() ? unexpected() : err("Expecting a property name", cur().pos));
        if (!seen.insert(key).second)
          return std::unexpected(err("Duplicated property '" + key + "' in the object map literal", cur().pos));
        bump();
        QUORREL_TRY(expect(":", "after the property name"));
        auto e = QUORREL_TRY(expr());
        n->names.push_back(std::move(key));
        n->kids.push_back(std::move(e));
        if (is_p(","))
          bump();
        else if (!is_p("}"))
          return std::unexpected(at_end() ? unexpected()
                                          : err("Expecting ',' or '}' in the object map literal", cur().pos));
      }
      bump();
      return finish(std::move(n));
    }
    // '{' starts a block expression. '|' or '||' starts a closure; "||" is one token, meaning a
    // closure without parameters.
    if (is_p("{")) return block();
    if (is_p("|") || is_p("||")) return closure();
    return std::unexpected(unexpected());
  }

  // `if cond { } [else if ... | else { }]`. The kids are the condition, the then-block and an
  // optional else. Every else-if recurses through if_expr under one more DepthGuard, so a long
  // chain is bounded by the depth limit.
  [[nodiscard]] R if_expr() {
    Position pos = cur().pos;
    bump();
    auto n = node(NodeKind::If, pos);
    auto c = QUORREL_TRY(expr());
    n->kids.push_back(std::move(c));
    auto b = QUORREL_TRY(block());
    n->kids.push_back(std::move(b));
    if (is_kw("else")) {
      bump();
      DepthGuard g(*this);
      QUORREL_TRY(check_depth(cur().pos));
      R e = is_kw("if") ? if_expr() : block();
      QUORREL_TRY(e);
      n->kids.push_back(std::move(*e));
    }
    return finish(std::move(n));
  }

  // One constant of a switch case: an int, float, char, string, boolean or "()" unit. A leading
  // '-' is allowed only before numbers. For "()", one bump happens in the default branch and the
  // other at the end.
  [[nodiscard]] std::expected<Dynamic, ParseError> case_literal() {
    bool neg = false;
    if (is_p("-")) {
      neg = true;
      bump();
    }
    const Token& t = cur();
    Dynamic v;
    switch (t.kind) {
      case Tok::Int: v = Dynamic::integer(neg ? -t.ival : t.ival); break;
      case Tok::Float: v = Dynamic::floating(neg ? -t.fval : t.fval); break;
      case Tok::Char:
        if (neg) return std::unexpected(unexpected());
        v = Dynamic::character(t.ch);
        break;
      case Tok::Str:
        if (neg) return std::unexpected(unexpected());
        v = Dynamic::string(t.text);
        break;
      case Tok::Keyword:
        if (!neg && (t.text == "true" || t.text == "false")) {
          v = Dynamic::boolean(t.text == "true");
          break;
        }
        return std::unexpected(err("Expecting a constant value for the switch case", t.pos));
      default:
        // Only the two-token "()" unit is accepted here; any other punctuation is refused as a
        // non-constant.
        if (!neg && is_p("(") && peek_tok().kind == Tok::Punct && peek_tok().text == ")") {
          bump();
          break;
        }
        return std::unexpected(err("Expecting a constant value for the switch case", t.pos));
    }
    bump();
    return v;
  }

  // `switch subject { pattern [if cond] => body, ... }`. A pattern is `_` for the default, which
  // must be last and unique, or constants joined by '|', or an integer range. The ',' after a case
  // may be left out when its body is a block or when '}' follows.
  [[nodiscard]] R switch_expr() {
    Position pos = cur().pos;
    bump();
    auto n = node(NodeKind::Switch, pos);
    auto subject = QUORREL_TRY(expr());
    n->kids.push_back(std::move(subject));
    QUORREL_TRY(expect("{", "to start the switch block"));
    bool has_default = false;
    while (!is_p("}")) {
      if (at_end()) return std::unexpected(unexpected());
      SwitchCase c;
      Position cpos = cur().pos;
      // `_` arrives as an Ident, because ident_start accepts '_'.
      if (cur().kind == Tok::Ident && cur().text == "_") {
        if (has_default) return std::unexpected(err("Duplicated default case in the switch", cpos));
        has_default = true;
        c.kind = SwitchCase::Kind::Default;
        bump();
      } else {
        if (has_default) return std::unexpected(err("The default case must be the last one in the switch", cpos));
        for (;;) {
          auto v = QUORREL_TRY(case_literal());
          // A range is taken only after an integer start, and it ends the pattern. In `1..3 | 5`
          // the '|' is then refused, since '=>' is expected.
          if ((is_p("..") || is_p("..=")) && v.is(Dynamic::Type::Int)) {
            bool incl = is_p("..=");
            bump();
            auto e = QUORREL_TRY(case_literal());
            if (!e.is(Dynamic::Type::Int))
              return std::unexpected(err("Expecting an integer to end the case range", cpos));
            c.kind = SwitchCase::Kind::Range;
            c.range = Range{v.as_int(), e.as_int(), incl, 1, false};
            break;
          }
          c.values.push_back(std::move(v));
          if (!is_p("|")) break;
          bump();
        }
      }
      if (is_kw("if")) {
        bump();
        auto cond = QUORREL_TRY(expr());
        c.condition = std::move(cond);
      }
      QUORREL_TRY(expect("=>", "after the switch case"));
      // A case body is a block when it starts with '{', otherwise a single expression.
      R body = is_p("{") ? block() : expr();
      QUORREL_TRY(body);
      bool block_body = (*body)->kind == NodeKind::Block;
      c.body = std::move(*body);
      n->cases.push_back(std::move(c));
      if (is_p(","))
        bump();
      else if (!is_p("}") && !block_body)
        return std::unexpected(err("Expecting ',' or '}' after the switch case", cur().pos));
    }
    bump();
    return finish(std::move(n));
  }

  // `for x in expr { }` or `for (x, i) in expr { }`. names holds one or two loop variables; the
  // kids are the iterable, then the body.
  [[nodiscard]] R for_expr() {
    Position pos = cur().pos;
    bump();
    auto n = node(NodeKind::For, pos);
    auto ident = [&]() -> std::expected<void, ParseError> {
      if (cur().kind != Tok::Ident) return std::unexpected(err("Expecting a name for the loop variable", cur().pos));
      n->names.push_back(cur().text);
      bump();
      return {};
    };
    if (is_p("(")) {
      bump();
      QUORREL_TRY(ident());
      QUORREL_TRY(expect(",", "between the loop variables"));
      QUORREL_TRY(ident());
      QUORREL_TRY(expect(")", "after the loop variables"));
    } else {
      QUORREL_TRY(ident());
    }
    if (!is_kw("in")) return std::unexpected(err("Expecting 'in' after the loop variable", cur().pos));
    bump();
    auto it = QUORREL_TRY(expr());
    n->kids.push_back(std::move(it));
    ++loops_;
    auto b = block();
    --loops_;
    QUORREL_TRY(b);
    n->kids.push_back(std::move(*b));
    return finish(std::move(n));
  }

  // Gathers every variable name read in a subtree, plus the names each nested closure captures, so
  // captures pass through. In |x| |y| x + y + z, the inner closure reads {x, y, z}; minus y it
  // captures {x, z}. The outer closure sees {x, z}; minus x it captures {z}.
  static void collect_vars(const Node& n, std::set<std::string>& out) {
    if (n.kind == NodeKind::Variable) out.insert(n.name);
    if (n.kind == NodeKind::Closure)
      for (auto& c : n.names) out.insert(c);
    for (auto& k : n.kids)
      if (k) collect_vars(*k, out);
    for (auto& c : n.cases) {
      if (c.condition) collect_vars(*c.condition, out);
      if (c.body) collect_vars(*c.body, out);
    }
  }

  // Parses `|params| body`, where the body is one statement. The closure becomes an FnDef in
  // ast_.closures. Its parameters are the captured names in sorted order, then the written ones.
  // The Closure node keeps the captured names so they can be supplied.
  [[nodiscard]] R closure() {
    Position pos = cur().pos;
    auto def = std::make_shared<FnDef>();
    if (is_p("||")) {
      bump();
    } else {
      bump();
      while (!is_p("|")) {
        if (cur().kind != Tok::Ident)
          return std::unexpected(err("Expecting a parameter name for the closure", cur().pos));
        def->params.push_back(cur().text);
        bump();
        if (is_p(","))
          bump();
        else if (!is_p("|"))
          return std::unexpected(err("Expecting ',' or '|' in the closure parameters", cur().pos));
      }
      bump();
    }
    // The body is parsed where the closure is written, so its nesting adds to
    // the nesting around it (nested closures cannot reach past the limit), and
    // it is held to the limit of function bodies as well.
    std::size_t saved_limit = depth_limit_, saved_loops = loops_;
    // The tighter of the current and function limits applies. depth_ is not reset, so nesting
    // continues from the surrounding expression.
    depth_limit_ = std::min(depth_limit_, limits_.max_function_expr_depth);
    // With loops_ at 0, a break or continue in the body cannot target a loop outside: `loop { ||
    // break }` is refused.
    loops_ = 0;
    auto body = statement();
    depth_limit_ = saved_limit;
    loops_ = saved_loops;
    QUORREL_TRY(body);
    std::set<std::string> used;
    collect_vars(**body, used);
    for (const auto& p : def->params) used.erase(p);
    auto n = node(NodeKind::Closure, pos);
    n->names.assign(used.begin(), used.end());
    // The name joins "anon$", the line, the column and the number of closures so far. That count
    // grows with each closure, so the name is unique within this Ast.
    def->name = "anon$" + std::to_string(pos.line) + "_" + std::to_string(pos.column) + "_" +
                std::to_string(ast_.closures.size());
    // Captured variables come first, as curried arguments.
    std::vector<std::string> params = n->names;
    params.insert(params.end(), def->params.begin(), def->params.end());
    def->params = std::move(params);
    auto block_node = node(NodeKind::Block, pos);
    block_node->kids.push_back(std::move(*body));
    // The height is set directly to the body's plus one, without going through finish().
    block_node->height = block_node->kids[0]->height + 1;
    def->body = std::move(block_node);
    n->fn_def = def;
    ast_.closures.push_back(def);
    return n;
  }

  // Each expression part is lexed and parsed by a fresh Lexer and Parser. They share the Ast and
  // limits and start one level deeper than the current depth. Empty literal parts are dropped, so
  // `a${x}` yields kids [Literal "a", Block of x]. The nested parser starts with loops_ at 0, so
  // break inside ${...} is refused even within a loop.
  [[nodiscard]] R interpolated() {
    Token t = cur();
    bump();
    auto n = node(NodeKind::InterpString, t.pos);
    for (auto& part : t.parts) {
      if (!part.is_expr) {
        if (!part.text.empty()) {
          auto l = node(NodeKind::Literal, part.pos);
          l->value = Dynamic::string(part.text);
          n->kids.push_back(std::move(l));
        }
        continue;
      }
      // part.pos starts the nested lexer, so its errors point into the outer text.
      Lexer lx(part.text, part.pos, limits_.max_string_size);
      auto toks = QUORREL_TRY(lx.run());
      Parser sub(std::move(toks), limits_, ast_, depth_limit_, depth_ + 1, source_);
      sub.in_function_ = in_function_;
      auto e = QUORREL_TRY(sub.block_body(part.pos));
      n->kids.push_back(std::move(e));
    }
    return finish(std::move(n));
  }

 public:
  // The statements of an interpolated part, as one block.
  [[nodiscard]] R block_body(Position pos) {
    DepthGuard g(*this);
    QUORREL_TRY(check_depth(pos));
    auto n = node(NodeKind::Block, pos);
    // Runs to the part's End token, so a part may hold several statements: `${let a = 1; a + 1}`.
    while (!at_end()) {
      auto s = statement();
      QUORREL_TRY(s);
      bool block_like = ends_with_block(**s);
      n->kids.push_back(std::move(*s));
      if (!terminate(block_like)) return std::unexpected(expecting_semicolon());
    }
    return finish(std::move(n));
  }

 private:
  Tokens toks_;
  // Index into toks_; bump() never moves it past the End token.
  std::size_t i_ = 0;
  // Held by reference for the parser's life. parse_script and interpolated() pass objects that
  // outlive the parser they build.
  const Limits& limits_;
  Ast& ast_;
  // The current budget; fn_def and closure swap it and restore it afterwards.
  std::size_t depth_limit_;
  std::size_t depth_;
  std::string_view source_;
  // Count of loops enclosing the current position, used to accept or refuse break and continue.
  std::size_t loops_ = 0;
  int in_function_ = 0;
};

}  // namespace

[[nodiscard]] std::expected<Ast, ParseError> parse_script(std::string_view text, const Limits& limits) {
  Lexer lx(text, Position{1, 1}, limits.max_string_size);
  auto toks = QUORREL_TRY(lx.run());
  Ast ast;
  Parser p(std::move(toks), limits, ast, limits.max_expr_depth, 0, text);
  QUORREL_TRY(p.script());
  return ast;
}

}  // namespace rhai
