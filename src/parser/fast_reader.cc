// The reader mirrors the grammar rule by rule. Conventions that keep its
// trees identical to the runtime's:
// - A sequence skips blanks and comments before each element but the first;
//   that skip stays consumed even when the element is an optional part that
//   matches nothing, so it can end up inside the rule's span.
// - A repetition skips before each iteration but the first, and gives that
//   skip back when the iteration does not match.
// - A node spans from where its rule was called to where its body ended, and
//   adopts the nodes made since the call, in order.
// Each function returns false to give up (the whole read then answers
// nullopt); a decision that some optional part or alternative does not match
// is only taken where the grammar's alternative cannot match at that byte.
#include "src/parser/fast_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/peg/tree_builder.h"

namespace quorrel::parser {
namespace {

constexpr bool is_ident_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
constexpr bool is_ident_cont(unsigned char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// The bytes an expression can start with (identifiers, numbers, strings,
// slots, parentheses, brackets, braces, `!` and `-`).
constexpr bool starts_expr(unsigned char c) {
  return is_ident_cont(c) || c == '"' || c == '?' || c == '(' || c == '[' || c == '{' || c == '!' || c == '-';
}

// The words the grammar treats specially: the three special identifiers and
// the fourteen reserved common ones, grouped by their first byte.
struct Keyword {
  std::string_view word;
  Rule rule;
};
constexpr Keyword kKeywords[] = {
    {"action", Rule::kw_action},
    {"context", Rule::kw_context},
    {"else", Rule::kw_else},
    {"false", Rule::kw_false},
    {"forbid", Rule::kw_forbid},
    {"has", Rule::kw_has},
    {"if", Rule::kw_if},
    {"in", Rule::kw_in},
    {"is", Rule::kw_is},
    {"like", Rule::kw_like},
    {"permit", Rule::kw_permit},
    {"principal", Rule::kw_principal},
    {"resource", Rule::kw_resource},
    {"then", Rule::kw_then},
    {"true", Rule::kw_true},
    {"unless", Rule::kw_unless},
    {"when", Rule::kw_when},
};

// For each first byte, the run of kKeywords starting with it (empty for most).
struct KeywordRun {
  std::uint8_t begin = 0;
  std::uint8_t end = 0;
};
constexpr std::array<KeywordRun, 128> kKeywordsByFirstByte = [] {
  std::array<KeywordRun, 128> runs{};
  for (std::size_t i = 0; i < std::size(kKeywords); ++i) {
    KeywordRun& run = runs[static_cast<unsigned char>(kKeywords[i].word[0])];
    if (run.begin == run.end) run.begin = static_cast<std::uint8_t>(i);
    run.end = static_cast<std::uint8_t>(i + 1);
  }
  return runs;
}();

// Each run holds exactly the keywords with its first byte, so a lookup sees
// every candidate.
constexpr bool keyword_runs_are_contiguous() {
  for (std::size_t i = 0; i < std::size(kKeywords); ++i) {
    const KeywordRun run = kKeywordsByFirstByte[static_cast<unsigned char>(kKeywords[i].word[0])];
    if (i < run.begin || i >= run.end) return false;
    for (std::size_t j = run.begin; j < run.end; ++j) {
      if (kKeywords[j].word[0] != kKeywords[i].word[0]) return false;
    }
  }
  return true;
}
static_assert(keyword_runs_are_contiguous(), "kKeywords is grouped by first byte");

// The keyword rule of a word, or Rule::ident for any other word: a table
// lookup on the first byte, then at most three comparisons.
Rule keyword_of(std::string_view w) {
  if (w.empty() || static_cast<unsigned char>(w[0]) >= kKeywordsByFirstByte.size()) return Rule::ident;
  const KeywordRun run = kKeywordsByFirstByte[static_cast<unsigned char>(w[0])];
  for (std::size_t i = run.begin; i < run.end; ++i) {
    if (kKeywords[i].word == w) return kKeywords[i].rule;
  }
  return Rule::ident;
}

bool is_special(Rule kw) { return kw == Rule::kw_if || kw == Rule::kw_true || kw == Rule::kw_false; }

class Reader {
 public:
  Reader(std::string_view text, peg::TreeBuilder& tree) : s_(text.data()), n_(text.size()), text_(text), tree_(tree) {
    // About two nodes per byte at most for dense text (`1 + 1 + ...`):
    // reserving them spares the copies of a growing list, and the pages of
    // a reservation that is not used are never touched.
    tree_.reserve(std::min<std::size_t>(2 * text.size() + 64, std::size_t{1} << 25));
  }

  std::optional<peg::ParseTree> read(Rule start) {
    bool ok = false;
    if (start == Rule::policies) {
      ok = policies();
    } else if (start == Rule::expr_entry) {
      ok = expr_entry();
    }
    if (!ok) return std::nullopt;
    return tree_.finish(text_);
  }

  // The items of `policies` one by one, each as a tree of its own: the same
  // loop as policies(), each item's nodes laid out and let go before the
  // next item is read.
  bool read_items(const std::function<void(const peg::ParseTree&)>& each) {
    skip();
    for (bool first = true;; first = false) {
      const std::size_t save = p_;
      if (!first) skip();
      const unsigned char c = cur();
      if (c != '@' && !is_ident_start(c)) {
        p_ = save;
        break;
      }
      if (!(word_is("def") ? def_decl() : policy())) return false;
      peg::ParseTree item = tree_.finish(text_);
      each(item);
      tree_.recycle(std::move(item));
    }
    skip();
    return p_ == n_;
  }

 private:
  struct Open {
    std::uint64_t start;
    std::size_t first;  // tree_.size() at the call
  };

  Open open() const { return Open{p_, tree_.size()}; }

  // The node of rule r over [o.start, p_), over the nodes made since o.
  void close(Rule r, Open o) { tree_.close(peg::rule_id(r), o.start, p_, o.first); }

  void leaf(Rule r, std::uint64_t start, std::uint64_t end) { tree_.leaf(peg::rule_id(r), start, end); }

  unsigned char at(std::size_t i) const { return i < n_ ? static_cast<unsigned char>(s_[i]) : 0; }
  unsigned char cur() const { return at(p_); }
  bool has(std::size_t i, std::string_view lit) const {
    return n_ - std::min(n_, i) >= lit.size() && std::string_view(s_ + i, lit.size()) == lit;
  }

  // Where the implicit skip `WHITESPACE* (COMMENT WHITESPACE*)*` from i ends.
  std::size_t skip_from(std::size_t i) const {
    for (;;) {
      while (i < n_ && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\r' || s_[i] == '\n')) ++i;
      if (i + 1 < n_ && s_[i] == '/' && s_[i + 1] == '/') {
        i += 2;
        while (i < n_ && s_[i] != '\n' && s_[i] != '\r') ++i;
        continue;
      }
      return i;
    }
  }
  void skip() { p_ = skip_from(p_); }

  std::size_t word_end(std::size_t i) const {
    while (i < n_ && is_ident_cont(static_cast<unsigned char>(s_[i]))) ++i;
    return i;
  }
  // The word at i (empty when no identifier starts there).
  std::string_view word_at(std::size_t i) const {
    if (!is_ident_start(at(i))) return {};
    return std::string_view(s_ + i, word_end(i) - i);
  }
  bool word_is(std::string_view w) const { return word_at(p_) == w; }

  // Opening a level of written nesting; false past the reader's own bound.
  bool enter() { return ++depth_ <= kFastReaderNesting; }
  void leave() { --depth_; }

  // --- Identifiers -------------------------------------------------------

  // any_ident at p_ (the caller checked that an identifier starts here).
  void any_ident() {
    const std::string_view w = word_at(p_);
    const std::uint64_t start = p_;
    const std::uint64_t end = p_ + w.size();
    const Rule kw = keyword_of(w);
    const Open outer = open();
    const Open inner = open();
    p_ = end;
    leaf(kw == Rule::ident ? Rule::bare_ident : kw, start, end);
    close(is_special(kw) ? Rule::special_ident : Rule::common_ident, inner);
    close(Rule::any_ident, outer);
  }

  // common_ident at p_; false when the word is a special identifier (or no word).
  bool common_ident() {
    const std::string_view w = word_at(p_);
    if (w.empty()) return false;
    const Rule kw = keyword_of(w);
    if (is_special(kw)) return false;
    const Open o = open();
    leaf(kw == Rule::ident ? Rule::bare_ident : kw, p_, p_ + w.size());
    p_ += w.size();
    close(Rule::common_ident, o);
    return true;
  }

  // An atomic keyword rule: the word at p_ must be exactly `w`.
  bool keyword(Rule r, std::string_view w) {
    if (!word_is(w)) return false;
    leaf(r, p_, p_ + w.size());
    p_ += w.size();
    return true;
  }

  bool lit(char c) {
    if (cur() != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }

  // string: '"' ('\' any | !'"' !'\' any)* '"'. A multi-byte character never
  // holds an ASCII byte, so reading bytes finds the runtime's end.
  bool string() {
    if (cur() != '"') return false;
    std::size_t i = p_ + 1;
    for (;;) {
      if (i >= n_) return false;
      const char c = s_[i];
      if (c == '"') break;
      if (c == '\\') {
        if (i + 1 >= n_) return false;
        i += 2;
      } else {
        ++i;
      }
    }
    leaf(Rule::string, p_, i + 1);
    p_ = i + 1;
    return true;
  }

  // block_inner: balanced braces, strings read whole. Gives up at an
  // unterminated string or brace, where the grammar reads on differently.
  // The body is a level and so is each brace inside it.
  bool block_inner() {
    std::size_t i = p_;
    std::size_t open_braces = 0;
    for (;;) {
      if (i >= n_) return false;
      const char c = s_[i];
      if (c == '"') {
        std::size_t j = i + 1;
        for (;;) {
          if (j >= n_) return false;
          if (s_[j] == '"') break;
          j += s_[j] == '\\' ? 2 : 1;
        }
        i = j + 1;
      } else if (c == '{') {
        if (depth_ + 1 + ++open_braces > kFastReaderNesting) return false;
        ++i;
      } else if (c == '}') {
        if (open_braces == 0) break;
        --open_braces;
        ++i;
      } else {
        ++i;
      }
    }
    if (!enter()) return false;
    leave();
    leaf(Rule::block_inner, p_, i);
    p_ = i;
    return true;
  }

  // --- Entries, policies and definitions ---------------------------------

  bool policies() {
    const Open o = open();
    skip();
    for (bool first = true;; first = false) {
      const std::size_t save = p_;
      if (!first) skip();
      const unsigned char c = cur();
      if (c == '@' || is_ident_start(c)) {
        if (!(word_is("def") ? def_decl() : policy())) return false;
      } else {
        p_ = save;
        break;
      }
    }
    skip();
    if (p_ != n_) return false;
    leaf(Rule::EOI, p_, p_);
    close(Rule::policies, o);
    return true;
  }

  bool expr_entry() {
    const Open o = open();
    skip();
    if (!expr()) return false;
    skip();
    if (p_ != n_) return false;
    leaf(Rule::EOI, p_, p_);
    close(Rule::expr_entry, o);
    return true;
  }

  bool def_decl() {
    const Open o = open();
    if (!keyword(Rule::kw_def, "def")) return false;
    skip();
    const Open kind = open();
    if (!keyword(Rule::kw_def_cedar, "cedar") && !keyword(Rule::kw_def_temporal, "temporal")) return false;
    close(Rule::def_kind, kind);
    skip();
    const std::string_view name = word_at(p_);
    if (name.empty()) return false;
    leaf(Rule::ident, p_, p_ + name.size());
    p_ += name.size();
    skip();
    if (!lit('(')) return false;
    skip();
    if (cur() == '?') {
      const Open list = open();
      if (!param()) return false;
      skip();
      for (bool first = true;; first = false) {
        const std::size_t save = p_;
        if (!first) skip();
        if (cur() != ',') {
          p_ = save;
          break;
        }
        ++p_;
        skip();
        if (cur() != '?') {
          p_ = save;
          break;
        }
        if (!param()) return false;
      }
      close(Rule::param_list, list);
    }
    skip();
    if (!lit(')')) return false;
    skip();
    if (!lit('{')) return false;
    skip();
    if (!block_inner()) return false;
    skip();
    if (!lit('}')) return false;
    skip();
    if (!lit(';')) return false;
    close(Rule::def_decl, o);
    return true;
  }

  bool param() {
    const Open o = open();
    ++p_;  // '?'
    const std::string_view name = word_at(p_);
    if (name.empty()) return false;
    leaf(Rule::ident, p_, p_ + name.size());
    p_ += name.size();
    close(Rule::param, o);
    return true;
  }

  bool policy() {
    const Open o = open();
    for (bool first = true;; first = false) {
      const std::size_t save = p_;
      if (!first) skip();
      if (cur() != '@') {
        p_ = save;
        break;
      }
      if (!annotation()) return false;
    }
    skip();
    if (!is_ident_start(cur())) return false;
    const Open effect = open();
    any_ident();
    close(Rule::effect, effect);
    skip();
    if (!lit('(')) return false;
    skip();
    if (!scope()) return false;
    skip();
    if (!lit(')')) return false;
    skip();
    for (bool first = true;; first = false) {
      const std::size_t save = p_;
      if (!first) skip();
      if (!is_ident_start(cur())) {
        p_ = save;
        break;
      }
      if (!cond()) return false;
    }
    skip();
    if (!lit(';')) return false;
    close(Rule::policy, o);
    return true;
  }

  bool annotation() {
    const Open o = open();
    ++p_;  // '@'
    skip();
    if (!is_ident_start(cur())) return false;
    any_ident();
    skip();
    if (cur() == '(') {
      ++p_;
      skip();
      if (!string()) return false;
      skip();
      if (!lit(')')) return false;
    }
    close(Rule::annotation, o);
    return true;
  }

  bool scope() {
    const Open o = open();
    if (is_ident_start(cur())) {
      if (!variable_def()) return false;
      skip();
      for (bool first = true;; first = false) {
        const std::size_t save = p_;
        if (!first) skip();
        if (cur() != ',') {
          p_ = save;
          break;
        }
        ++p_;
        skip();
        if (!is_ident_start(cur())) {
          p_ = save;
          break;
        }
        if (!variable_def()) return false;
      }
    }
    skip();
    lit(',');
    close(Rule::scope, o);
    return true;
  }

  bool variable_def() {
    const Open o = open();
    any_ident();
    skip();
    if (cur() == ':') {
      ++p_;
      skip();
      if (!name()) return false;
    }
    skip();
    if (word_is("is")) {
      keyword(Rule::kw_is, "is");
      skip();
      if (!add()) return false;
    }
    skip();
    if (rel_op()) {
      skip();
      if (!expr()) return false;
    }
    close(Rule::variable_def, o);
    return true;
  }

  bool cond() {
    const Open o = open();
    const Open kw = open();
    any_ident();
    close(Rule::cond_kw, kw);
    skip();
    const std::string_view w = word_at(p_);
    if (w == "temporal") {
      if (at(skip_from(p_ + w.size())) != '{') return false;
      if (!extension_marker()) return false;
    } else {
      if (w == "guardrails") {
        keyword(Rule::guardrails_tag, "guardrails");
        skip();
      }
      if (!lit('{')) return false;
      skip();
      if (!expr()) return false;
      skip();
      if (!lit('}')) return false;
    }
    close(Rule::cond, o);
    return true;
  }

  bool extension_marker() {
    const Open o = open();
    keyword(Rule::dialect_tag, "temporal");
    skip();
    if (!lit('{')) return false;
    skip();
    if (!block_inner()) return false;
    skip();
    if (!lit('}')) return false;
    close(Rule::extension_marker, o);
    return true;
  }

  // --- Expressions -------------------------------------------------------

  bool expr() {
    const Open o = open();
    if (word_is("if")) {
      if (!if_expr()) return false;
    } else if (!or_()) {
      return false;
    }
    close(Rule::expr, o);
    return true;
  }

  bool if_expr() {
    if (!enter()) return false;
    const Open o = open();
    keyword(Rule::kw_if, "if");
    skip();
    if (!expr()) return false;
    skip();
    if (!keyword(Rule::kw_then, "then")) return false;
    skip();
    if (!expr()) return false;
    skip();
    if (!keyword(Rule::kw_else, "else")) return false;
    skip();
    if (!expr()) return false;
    close(Rule::if_expr, o);
    leave();
    return true;
  }

  // `first (op first)*` for the operator chains: `op_at` gives the length of
  // the operator (and its node rule) at a position, or 0.
  template <typename Operand, typename OpAt>
  bool chain(Rule r, Operand operand, OpAt op_at) {
    const Open o = open();
    if (!(this->*operand)()) return false;
    skip();
    for (bool first = true;; first = false) {
      const std::size_t save = p_;
      if (!first) skip();
      if (!op_at()) {
        p_ = save;
        break;
      }
      skip();
      if (!(this->*operand)()) return false;
    }
    close(r, o);
    return true;
  }

  bool or_() {
    return chain(Rule::or_, &Reader::and_, [this] {
      if (!has(p_, "||")) return false;
      p_ += 2;
      return true;
    });
  }

  bool and_() {
    return chain(Rule::and_, &Reader::rel, [this] {
      if (!has(p_, "&&")) return false;
      p_ += 2;
      return true;
    });
  }

  bool add() {
    return chain(Rule::add, &Reader::mult, [this] {
      const unsigned char c = cur();
      if (c != '+' && c != '-') return false;
      leaf(Rule::add_op, p_, p_ + 1);
      ++p_;
      return true;
    });
  }

  bool mult() {
    return chain(Rule::mult, &Reader::unary, [this] {
      const unsigned char c = cur();
      if (c != '*' && c != '/' && c != '%') return false;
      leaf(Rule::mult_op, p_, p_ + 1);
      ++p_;
      return true;
    });
  }

  // rel_op at p_, with its node; false (nothing consumed) when none matches.
  bool rel_op() {
    const unsigned char c = cur();
    const unsigned char d = at(p_ + 1);
    std::size_t len = 0;
    if (c == '<' || c == '>') {
      len = d == '=' ? 2 : 1;
    } else if (c == '!' || c == '=') {
      len = d == '=' ? 2 : c == '=' ? 1 : 0;
    } else if (word_is("in")) {
      const Open o = open();
      keyword(Rule::kw_in, "in");
      close(Rule::rel_op, o);
      return true;
    }
    if (len == 0) return false;
    leaf(Rule::rel_op, p_, p_ + len);
    p_ += len;
    return true;
  }

  bool rel() {
    const Open o = open();
    if (!add()) return false;
    skip();
    const std::string_view w = word_at(p_);
    if (w == "has") {
      const Open tail = open();
      keyword(Rule::kw_has, "has");
      skip();
      const Open rhs = open();
      if (word_is("if")) {
        const Open if_rhs = open();
        keyword(Rule::kw_if, "if");
        skip();
        if (!accesses()) return false;
        close(Rule::has_if_rhs, if_rhs);
      } else if (!add()) {
        return false;
      }
      close(Rule::has_rhs, rhs);
      close(Rule::has_tail, tail);
    } else if (w == "like") {
      const Open tail = open();
      keyword(Rule::kw_like, "like");
      skip();
      if (!add()) return false;
      close(Rule::like_tail, tail);
    } else if (w == "is") {
      const Open tail = open();
      keyword(Rule::kw_is, "is");
      skip();
      if (!add()) return false;
      skip();
      if (word_is("in")) {
        keyword(Rule::kw_in, "in");
        skip();
        if (!add()) return false;
      }
      close(Rule::is_tail, tail);
    } else {
      const Open tail = open();
      if (rel_op()) {
        skip();
        if (!add()) return false;
        skip();
        for (bool first = true;; first = false) {
          const std::size_t save = p_;
          if (!first) skip();
          if (!rel_op()) {
            p_ = save;
            break;
          }
          skip();
          if (!add()) return false;
        }
        close(Rule::rel_op_tail, tail);
      }
    }
    close(Rule::rel, o);
    return true;
  }

  bool unary() {
    const Open o = open();
    const unsigned char c = cur();
    if (c == '!' || c == '-') {
      const Open run = open();
      ++p_;
      skip();
      for (bool first = true;; first = false) {
        const std::size_t save = p_;
        if (!first) skip();
        if (cur() != c) {
          p_ = save;
          break;
        }
        ++p_;
      }
      close(c == '!' ? Rule::bang_run : Rule::dash_run, run);
    }
    skip();
    if (!member()) return false;
    close(Rule::unary, o);
    return true;
  }

  bool member() {
    const Open o = open();
    if (!primary()) return false;
    skip();
    if (!accesses()) return false;
    close(Rule::member, o);
    return true;
  }

  // star(mem_access), the caller having skipped before it.
  bool accesses() {
    for (bool first = true;; first = false) {
      const std::size_t save = p_;
      if (!first) skip();
      const unsigned char c = cur();
      if (c != '.' && c != '(' && c != '[') {
        p_ = save;
        break;
      }
      const Open access = open();
      const Open inner = open();
      ++p_;
      skip();
      if (c == '.') {
        if (!is_ident_start(cur())) return false;
        any_ident();
        close(Rule::access_field, inner);
      } else if (c == '(') {
        if (!enter()) return false;
        if (!expr_list(')')) return false;
        close(Rule::access_call, inner);
        leave();
      } else {
        if (!enter()) return false;
        if (!expr()) return false;
        skip();
        if (!lit(']')) return false;
        close(Rule::access_index, inner);
        leave();
      }
      close(Rule::mem_access, access);
    }
    return true;
  }

  // After an opening bracket and its skip: opt(e ("," e)*) ","? close.
  bool expr_list(char close_char) { return comma_list(&Reader::expr, starts_expr, close_char); }

  template <typename Element, typename Starts>
  bool comma_list(Element element, Starts starts, char close_char) {
    if (starts(cur())) {
      if (!(this->*element)()) return false;
      skip();
      for (bool first = true;; first = false) {
        const std::size_t save = p_;
        if (!first) skip();
        if (cur() != ',') {
          p_ = save;
          break;
        }
        ++p_;
        skip();
        if (!starts(cur())) {
          p_ = save;
          break;
        }
        if (!(this->*element)()) return false;
      }
    }
    skip();
    lit(',');
    skip();
    return lit(close_char);
  }

  bool primary() {
    const Open o = open();
    const unsigned char c = cur();
    if (is_ident_start(c)) {
      const std::string_view w = word_at(p_);
      if (w == "temporal" && at(skip_from(p_ + w.size())) == '{') {
        if (!extension_marker()) return false;
      } else if (w == "true" || w == "false") {
        const Open l = open();
        keyword(w == "true" ? Rule::kw_true : Rule::kw_false, w);
        close(Rule::literal, l);
      } else {
        // ref_ (a name, "::", then a string or an entity record), else the name.
        const Open ref = open();
        if (!name()) return false;
        const std::size_t colons = skip_from(p_);
        if (has(colons, "::")) {
          const unsigned char next = at(skip_from(colons + 2));
          if (next == '"' || next == '{') {
            p_ = skip_from(colons + 2);
            if (next == '"') {
              if (!string()) return false;
            } else if (!ref_record()) {
              return false;
            }
            close(Rule::ref_, ref);
          }
        }
      }
    } else if (is_digit(c)) {
      const Open l = open();
      const std::size_t start = p_;
      while (is_digit(cur())) ++p_;
      leaf(Rule::number, start, p_);
      close(Rule::literal, l);
    } else if (c == '"') {
      const Open l = open();
      if (!string()) return false;
      close(Rule::literal, l);
    } else if (c == '?') {
      const Open s = open();
      if (has(p_, "?principal") && !is_ident_cont(at(p_ + 10))) {
        leaf(Rule::slot_principal, p_, p_ + 10);
        p_ += 10;
      } else if (has(p_, "?resource") && !is_ident_cont(at(p_ + 9))) {
        leaf(Rule::slot_resource, p_, p_ + 9);
        p_ += 9;
      } else if (is_ident_start(at(p_ + 1))) {
        const std::size_t end = word_end(p_ + 1);
        leaf(Rule::slot_other, p_, end);
        p_ = end;
      } else {
        return false;
      }
      close(Rule::slot, s);
    } else if (c == '(' || c == '[' || c == '{') {
      if (!enter()) return false;
      const Open inner = open();
      ++p_;
      skip();
      if (c == '(') {
        if (!expr()) return false;
        skip();
        if (!lit(')')) return false;
        close(Rule::paren_expr, inner);
      } else if (c == '[') {
        if (!expr_list(']')) return false;
        close(Rule::list, inner);
      } else {
        if (!comma_list(&Reader::rec_init, starts_expr, '}')) return false;
        close(Rule::record, inner);
      }
      leave();
    } else {
      return false;
    }
    close(Rule::primary, o);
    return true;
  }

  // name: any_ident "::" any_ident ("::" any_ident)*, else common_ident.
  bool name() {
    const Open o = open();
    const std::size_t colons = skip_from(p_ + word_at(p_).size());
    if (has(colons, "::") && is_ident_start(at(skip_from(colons + 2)))) {
      any_ident();
      p_ = skip_from(colons + 2);
      any_ident();
      skip();
      for (bool first = true;; first = false) {
        const std::size_t save = p_;
        if (!first) skip();
        if (!has(p_, "::")) {
          p_ = save;
          break;
        }
        const std::size_t next = skip_from(p_ + 2);
        if (!is_ident_start(at(next))) {
          p_ = save;
          break;
        }
        p_ = next;
        any_ident();
      }
    } else if (!common_ident()) {
      return false;
    }
    close(Rule::name, o);
    return true;
  }

  bool ref_record() {
    if (!enter()) return false;
    const Open o = open();
    ++p_;  // '{'
    skip();
    if (!comma_list(&Reader::ref_init, is_ident_start, '}')) return false;
    close(Rule::ref_record, o);
    leave();
    return true;
  }

  bool ref_init() {
    const Open o = open();
    any_ident();
    skip();
    if (!lit(':')) return false;
    skip();
    const Open l = open();
    const std::string_view w = word_at(p_);
    if (w == "true" || w == "false") {
      keyword(w == "true" ? Rule::kw_true : Rule::kw_false, w);
    } else if (is_digit(cur())) {
      const std::size_t start = p_;
      while (is_digit(cur())) ++p_;
      leaf(Rule::number, start, p_);
    } else if (!string()) {
      return false;
    }
    close(Rule::literal, l);
    close(Rule::ref_init, o);
    return true;
  }

  bool rec_init() {
    const Open o = open();
    if (word_is("if") && at(skip_from(p_ + 2)) == ':') {
      const Open inner = open();
      keyword(Rule::kw_if, "if");
      skip();
      ++p_;  // ':'
      skip();
      if (!expr()) return false;
      close(Rule::rec_init_if, inner);
    } else {
      const Open inner = open();
      if (!expr()) return false;
      skip();
      if (!lit(':')) return false;
      skip();
      if (!expr()) return false;
      close(Rule::rec_init_expr, inner);
    }
    close(Rule::rec_init, o);
    return true;
  }

  const char* s_;
  std::size_t n_;
  std::string_view text_;
  std::size_t p_ = 0;
  std::size_t depth_ = 0;
  peg::TreeBuilder& tree_;
};

}  // namespace

std::optional<peg::ParseTree> fast_read(Rule start, std::string_view text) {
  const peg::ThreadLease<peg::TreeBuilder> tree;
  return Reader(text, *tree).read(start);
}

bool fast_read_items(std::string_view text, const std::function<void(const peg::ParseTree&)>& each) {
  // A consumer that reads a macro body reads with a builder of its own.
  const peg::ThreadLease<peg::TreeBuilder> tree;
  return Reader(text, *tree).read_items(each);
}

}  // namespace quorrel::parser
