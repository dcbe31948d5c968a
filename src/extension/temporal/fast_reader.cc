// The reader transcribes the grammar rule by rule:
// - a sequence skips blanks and comments before each element but the first;
//   that skip stays consumed even when the element is an optional part that
//   matches nothing, so it can end up inside the rule's span;
// - a repetition skips before each iteration but the first and gives the
//   skip back when the iteration does not match; an option or a failed
//   alternative gives back everything it read;
// - a node spans from where its rule was called to where its body ended, over
//   the nodes made since the call (peg::TreeBuilder, where giving back is a
//   truncation).
#include "src/extension/temporal/fast_reader.h"

#include <cstdint>
#include <string_view>

#include "platform/peg/tree_builder.h"

namespace quorrel::extension::temporal {
namespace {

// Rule calls the reader may make per byte of text (plus a constant) before it
// gives up; ordinary conditions take a few.
constexpr std::size_t kCallsPerByte = 16;
// The budget grows with the text: a 100-byte text allows 2000 + 16 * 100 = 3600 rule calls before
// the reader stops.
constexpr std::size_t kCallsBase = 2000;

// Identifier bytes are ASCII only, so a byte of a multi-byte character ends an identifier.
constexpr bool is_ident_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
constexpr bool is_ident_char(unsigned char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Each grammar rule is a method that returns whether it matched, moves p_ forward and appends
// nodes to tree_; a failing method leaves p_ and the tree as it found them, so the caller can try
// its next alternative from the same place.
class Reader {
 public:
  Reader(std::string_view text, peg::TreeBuilder& tree)
      : s_(text.data()), n_(text.size()), text_(text), budget_(kCallsBase + kCallsPerByte * text.size()), tree_(tree) {}

  // Only the two entry rules are handled; any other start leaves ok false and yields no tree. A
  // set stop_ also yields no tree, because it means the call budget or the nesting limit was hit.
  std::optional<peg::ParseTree> read(Rule start) {
    bool ok = false;
    if (start == Rule::condition_entry) {
      ok = entry(Rule::condition_entry, [this] { return condition(); });
    } else if (start == Rule::temporal_macro_body_entry) {
      // agg_expr is tried first; if it fails, its rule restores position and nodes, so condition
      // starts from the same place.
      ok = entry(Rule::temporal_macro_body_entry, [this] { return agg_expr() || condition(); });
    }
    if (!ok || stop_) return std::nullopt;
    return tree_.finish(text_);
  }

 private:
  // A position and a node count, so that restoring rewinds the text and the tree together.
  struct Mark {
    std::size_t p;
    std::size_t nodes;
  };

  Mark mark() const { return Mark{p_, tree_.size()}; }
  void restore(Mark m) {
    p_ = m.p;
    tree_.truncate(m.nodes);
  }
  // The node spans from the mark's position to the current one and takes as children the nodes
  // appended after m.nodes.
  void close(Rule r, Mark m) { tree_.close(peg::rule_id(r), m.p, p_, m.nodes); }
  void leaf(Rule r, std::size_t start, std::size_t end) { tree_.leaf(peg::rule_id(r), start, end); }

  // Past the end this returns 0, which no character test accepts, so lookahead near the end needs
  // no bounds check of its own.
  unsigned char at(std::size_t i) const { return i < n_ ? static_cast<unsigned char>(s_[i]) : 0; }
  unsigned char cur() const { return at(p_); }

  // A rule call: counted against the budget; false once the reader gave up.
  bool call() {
    if (stop_) return false;
    if (++calls_ > budget_) {
      stop_ = true;
      return false;
    }
    return true;
  }

  template <typename Body>
  bool rule(Rule r, Body body) {
    // The mark is taken after the budget check; on failure restore drops any nodes the body had
    // already appended.
    if (!call()) return false;
    const Mark m = mark();
    if (!body()) {
      restore(m);
      return false;
    }
    close(r, m);
    return true;
  }

  // A rule that opens a level of written nesting. Levels are counted as the
  // grammar counts them: calls open at one position are one level, and a call
  // at the position of the innermost open one joins its level. Where the
  // grammar would refuse the call, the reader gives up.
  template <typename Body>
  bool nesting(Rule r, Body body) {
    // A call joins when it starts where the innermost open nesting call started, as agg_expr does
    // when its call alternative begins at its own position. A new level is refused once levels_
    // reaches kFastReaderNesting, and refusal sets stop_ instead of failing only this alternative.
    const bool joins = open_calls_ > 0 && innermost_start_ == p_;
    if (levels_ - (joins ? 1 : 0) >= kFastReaderNesting) {
      stop_ = true;
      return false;
    }
    // The outer start and both counters are put back whether or not the body matched, so a later
    // sibling call is measured against the enclosing level.
    const std::size_t outer_start = innermost_start_;
    ++open_calls_;
    levels_ += joins ? 0 : 1;
    innermost_start_ = p_;
    const bool ok = rule(r, body);
    --open_calls_;
    levels_ -= joins ? 0 : 1;
    innermost_start_ = outer_start;
    return ok;
  }

  // An alternative or an option's body: gives back what it read on failure.
  template <typename Body>
  bool attempt(Body body) {
    // attempt restores even though a rule inside would have restored too, because the body may be
    // several steps with no rule of its own around them.
    const Mark m = mark();
    if (body()) return true;
    restore(m);
    return false;
  }
  template <typename Body>
  bool opt(Body body) {
    // The option always succeeds; only its reading is given back when the body fails.
    attempt(body);
    return true;
  }
  template <typename Body>
  bool star(Body iteration) {
    // The mark is taken before the skip, so a failed iteration gives back the blanks as well. An
    // iteration that matched but consumed nothing also ends the loop and is discarded, which keeps
    // empty matches from looping forever.
    for (bool first = true;; first = false) {
      const Mark m = mark();
      if (!first) skip();
      if (!iteration() || p_ == m.p) {
        restore(m);
        return true;
      }
    }
  }

  // Blanks and // comments alternate until neither is next. A comment runs up to a line break,
  // which the next pass of the blank loop then consumes. sk always returns true, so it can sit in
  // && chains.
  bool sk() {
    for (;;) {
      while (p_ < n_ && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\r' || s_[p_] == '\n')) ++p_;
      if (p_ + 1 < n_ && s_[p_] == '/' && s_[p_ + 1] == '/') {
        p_ += 2;
        while (p_ < n_ && s_[p_] != '\n' && s_[p_] != '\r') ++p_;
        continue;
      }
      return true;
    }
  }
  void skip() { sk(); }

  // lit makes no node. Unlike word it does not look at the byte after the match. n_ - p_ cannot
  // underflow because p_ never passes n_.
  bool lit(std::string_view w) {
    if (n_ - p_ < w.size() || std::string_view(s_ + p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  std::size_t word_end(std::size_t i) const {
    while (i < n_ && is_ident_char(static_cast<unsigned char>(s_[i]))) ++i;
    return i;
  }

  // --- Atomic rules: one node, nothing inside -----------------------------

  bool atomic(Rule r, std::size_t end) {
    if (!call()) return false;
    leaf(r, p_, end);
    p_ = end;
    return true;
  }

  bool ident() { return is_ident_start(cur()) && atomic(Rule::ident, word_end(p_ + 1)); }

  // A lone minus fails; for "-12x" the leaf covers "-12" and p_ stops before 'x'.
  bool integer() {
    std::size_t i = p_;
    if (at(i) == '-') ++i;
    if (!is_digit(at(i))) return false;
    while (is_digit(at(i))) ++i;
    return atomic(Rule::integer, i);
  }

  // A multi-byte character never holds an ASCII byte, so reading bytes finds
  // the grammar's end: '"' ('\' any | !'"' !'\' any)* '"'.
  bool string() {
    if (cur() != '"') return false;
    std::size_t i = p_ + 1;
    for (;;) {
      if (i >= n_) return false;
      if (s_[i] == '"') break;
      if (s_[i] == '\\') {
        if (i + 1 >= n_) return false;
        i += 2;
      } else {
        ++i;
      }
    }
    return atomic(Rule::string, i + 1);
  }

  // The byte after the word must not be an identifier byte, so "trueish" is not read as kw_true.
  bool word(Rule r, std::string_view w) {
    if (n_ - p_ < w.size() || std::string_view(s_ + p_, w.size()) != w || is_ident_char(at(p_ + w.size()))) {
      return false;
    }
    return atomic(r, p_ + w.size());
  }

  // The leaf includes the sigil: "?x1" gives a three-byte param_ref, while "?1" fails.
  bool sigil_ref(Rule r, char sigil) {
    if (cur() != static_cast<unsigned char>(sigil) || !is_ident_start(at(p_ + 1))) return false;
    return atomic(r, word_end(p_ + 1));
  }
  bool param_ref() { return sigil_ref(Rule::param_ref, '?'); }
  bool binder_ref() { return sigil_ref(Rule::binder_ref, '$'); }

  // A root followed by an identifier byte, such as "principals", fails outright.
  bool scope_root() {
    for (std::string_view w : {std::string_view("principal"), std::string_view("resource")}) {
      if (n_ - p_ >= w.size() && std::string_view(s_ + p_, w.size()) == w) {
        if (is_ident_char(at(p_ + w.size()))) return false;
        return atomic(Rule::scope_root, p_ + w.size());
      }
    }
    return false;
  }

  // --- Entries and conditions ---------------------------------------------

  template <typename Body>
  bool entry(Rule r, Body body) {
    // Blanks are allowed before and after the body, but it must reach the end of the text. The
    // comma expression appends the zero-length EOI leaf at the end and still yields true.
    return rule(r, [&] { return sk() && body() && sk() && p_ == n_ && (leaf(Rule::EOI, p_, p_), true); });
  }

  bool binder_slot() {
    // Sigil references are tried before a bare identifier.
    return rule(Rule::binder_slot, [this] { return param_ref() || binder_ref() || ident(); });
  }

  bool condition() {
    return rule(Rule::condition, [this] {
      return conjunct_or_since() && sk() && star([this] { return lit("&&") && sk() && conjunct_or_since(); });
    });
  }

  bool conjunct_or_since() {
    return rule(Rule::conjunct_or_since, [this] {
      // The since tail is optional and needs its within window.
      return neg_conjunct() && sk() && opt([this] { return lit("since") && sk() && within() && sk() && atom(); });
    });
  }

  bool neg_conjunct() {
    return rule(Rule::neg_conjunct, [this] {
      // Every leading '!' becomes its own bang node, so "!!a" carries two.
      return star([this] { return rule(Rule::bang, [this] { return lit("!"); }); }) && sk() && conjunct();
    });
  }

  bool conjunct() {
    return rule(Rule::conjunct, [this] {
      // Order decides which reading wins: comparison comes first, so a term followed by an
      // operator is a comparison before any other reading is tried. Each failed alternative has
      // already been restored by its own rule.
      return comparison() || parenthesized() || temporal_op() || exists_op() || tp_op() || call_rule() || refinable();
    });
  }

  bool refinable() {
    return rule(Rule::refinable, [this] {
      // Either head may be followed by any number of field blocks, each as a child node.
      return (predicate() || rule(Rule::sigil_cond, [this] { return param_ref(); })) && sk() &&
             star([this] { return field_block(); });
    });
  }

  bool field_block() {
    // Empty braces match, because the argument list is optional.
    return rule(Rule::field_block,
                [this] { return lit("{") && sk() && opt([this] { return named_arg_list(); }) && sk() && lit("}"); });
  }

  bool parenthesized() {
    // Each parenthesis opens a nesting level, so deep parentheses reach the limit and stop the
    // reader.
    return nesting(Rule::parenthesized, [this] { return lit("(") && sk() && condition() && sk() && lit(")"); });
  }

  bool tp_op() {
    return rule(Rule::tp_op,
                [this] { return lit("tp") && sk() && lit("(") && sk() && binder_slot() && sk() && lit(")"); });
  }

  bool exists_op() {
    return nesting(Rule::exists_op, [this] {
      // The inner condition extends as far as it can, so the exists body takes the rest of a
      // following && chain.
      return lit("exists") && sk() && typed_binder() && sk() && lit(".") && sk() && condition();
    });
  }

  bool temporal_op() {
    return rule(Rule::temporal_op, [this] {
      // Both operators require a within window before their atom.
      return rule(Rule::once_op, [this] { return lit("formerly") && sk() && within() && sk() && atom(); }) ||
             rule(Rule::previous_op, [this] { return lit("previous") && sk() && within() && sk() && atom(); });
    });
  }

  bool atom() {
    return nesting(Rule::atom, [this] {
      // The bracketed form here makes no parenthesized node; the atom as a whole counts as the
      // nesting level.
      return attempt([this] { return lit("(") && sk() && condition() && sk() && lit(")"); }) || tp_op() ||
             call_rule() || refinable() || comparison();
    });
  }

  // --- Event predicates and field bindings ---------------------------------

  // ident ("::" ident)* "::" string: the shape of qualified actions and entities.
  bool path_then_string() {
    // For A::B::"x" the star takes ::B, then fails on the quote after the next "::" and gives it
    // back, and that "::" is read again before the string.
    return ident() && sk() && star([this] { return lit("::") && sk() && ident(); }) && sk() && lit("::") && sk() &&
           string();
  }

  bool predicate() {
    return rule(Rule::predicate, [this] {
      // The qualified action, the "::" and the event kind come before the braced arguments.
      return rule(Rule::qualified_action, [this] { return path_then_string(); }) && sk() && lit("::") && sk() &&
             rule(Rule::event_kind, [this] { return ident(); }) && sk() && lit("{") && sk() &&
             opt([this] { return named_arg_list(); }) && sk() && lit("}");
    });
  }

  bool named_arg_list() {
    return rule(Rule::named_arg_list,
                [this] { return named_arg() && sk() && star([this] { return lit(",") && sk() && named_arg(); }); });
  }

  bool named_arg() {
    return rule(Rule::named_arg, [this] {
      // A field path is one or more identifiers joined by dots.
      return rule(Rule::field_path,
                  [this] { return ident() && sk() && star([this] { return lit(".") && sk() && ident(); }); }) &&
             sk() && lit(":") && sk() && term();
    });
  }

  // --- Comparisons, aggregations, windows, calls ---------------------------

  bool comparison() {
    return rule(Rule::comparison, [this] { return term() && sk() && cmp_op() && sk() && term(); });
  }

  bool cmp_op() {
    // Two-byte operators come first, so "<=" is not read as "<" followed by a stray '='.
    return rule(Rule::cmp_op,
                [this] { return lit("<=") || lit(">=") || lit("!=") || lit("==") || lit("<") || lit(">"); });
  }

  bool agg_expr() {
    return nesting(Rule::agg_expr, [this] {
      return rule(Rule::sum_expr,
                  [this] {
                    // sum names the summed binder before its binders; count names only the
                    // binders.
                    return lit("sum") && sk() && binder_slot() && sk() && for_binders() && sk() && lit("where") &&
                           sk() && condition();
                  }) ||
             rule(Rule::count_expr,
                  [this] {
                    return lit("count") && sk() && for_binders() && sk() && lit("where") && sk() && condition();
                  }) ||
             call_rule();
    });
  }

  bool for_binders() {
    return rule(Rule::for_binders, [this] {
      // The binder list needs at least one typed binder and ends with '.'.
      return lit("for") && sk() && typed_binder() && sk() &&
             star([this] { return lit(",") && sk() && typed_binder(); }) && sk() && lit(".");
    });
  }

  bool typed_binder() {
    return rule(Rule::typed_binder, [this] {
      // The type is an identifier path joined by "::".
      return lit("(") && sk() && binder_slot() && sk() && lit(":") && sk() &&
             rule(Rule::type_expr,
                  [this] { return ident() && sk() && star([this] { return lit("::") && sk() && ident(); }); }) &&
             sk() && lit(")");
    });
  }

  bool within() {
    return rule(Rule::within, [this] {
      return lit("within") && sk() && rule(Rule::within_payload, [this] {
               // If no time unit follows the integer, attempt gives the integer back.
               return param_ref() || attempt([this] { return integer() && sk() && time_unit(); });
             });
    });
  }

  bool time_unit() {
    return rule(Rule::time_unit, [this] { return lit("s") || lit("m") || lit("h") || lit("d"); });
  }

  bool call_rule() {
    return nesting(Rule::call, [this] {
      // The argument list is optional, so "f()" matches with no call_arg_list node.
      return ident() && sk() && lit("(") && sk() && opt([this] {
               return rule(Rule::call_arg_list, [this] {
                 return call_arg() && sk() && star([this] { return lit(",") && sk() && call_arg(); });
               });
             }) &&
             sk() && lit(")");
    });
  }

  bool call_arg() {
    return rule(Rule::call_arg, [this] {
      // An interval literal is tried first, then a whole condition; a plain term is reached only
      // when both fail.
      return rule(Rule::interval_lit, [this] { return integer() && sk() && time_unit(); }) || condition() || term();
    });
  }

  // --- Values ---------------------------------------------------------------

  bool term() {
    // entity comes before ident because both begin with an identifier; true and false are tried as
    // keywords before the final ident fallback.
    return rule(Rule::term, [this] {
      return rule(Rule::entity, [this] { return path_then_string(); }) ||
             rule(Rule::decimal_lit,
                  [this] { return lit("decimal") && sk() && lit("(") && sk() && string() && sk() && lit(")"); }) ||
             nesting(Rule::paren_agg, [this] { return lit("(") && sk() && agg_expr() && sk() && lit(")"); }) ||
             agg_expr() || integer() || string() || word(Rule::kw_true, "true") || word(Rule::kw_false, "false") ||
             nesting(Rule::array,
                     [this] {
                       return lit("[") && sk() && opt([this] {
                                return term() && sk() && star([this] { return lit(",") && sk() && term(); });
                              }) &&
                              sk() && lit("]");
                     }) ||
             rule(Rule::context_field,
                  [this] {
                    return lit("context") && sk() && lit(".") && sk() && ident() && sk() &&
                           star([this] { return lit(".") && sk() && ident(); });
                  }) ||
             rule(Rule::scope_field,
                  [this] { return scope_root() && sk() && star([this] { return lit(".") && sk() && ident(); }); }) ||
             rule(Rule::wildcard, [this] { return lit("*"); }) || param_ref() || binder_ref() || ident();
    });
  }

  // s_ and n_ view the same bytes as text_; p_ is the current byte position and never exceeds n_.
  const char* s_;
  std::size_t n_;
  std::string_view text_;
  std::size_t p_ = 0;
  std::size_t open_calls_ = 0;  // open calls of nesting rules
  std::size_t levels_ = 0;      // distinct start positions among them
  // Start position of the innermost open nesting call, used to decide joining.
  std::size_t innermost_start_ = 0;
  std::size_t calls_ = 0;
  const std::size_t budget_;
  bool stop_ = false;
  peg::TreeBuilder& tree_;
};

}  // namespace

// The builder comes from peg::ThreadLease, and the Reader keeps only a reference to it for the
// duration of this call.
std::optional<peg::ParseTree> fast_read(Rule start, std::string_view text) {
  const peg::ThreadLease<peg::TreeBuilder> tree;
  return Reader(text, *tree).read(start);
}

}  // namespace quorrel::extension::temporal
