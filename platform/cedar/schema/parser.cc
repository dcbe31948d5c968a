// Cedar schema text parser.
//
// Three stages, mirroring where Cedar detects each kind of problem, so that
// the first error of an input is the one Cedar reports:
//   1. Lexing and recursive-descent parsing into a small syntax tree. A
//      syntax error stops the parse; reserved identifiers, bad escapes and
//      duplicate annotations are recorded and parsing goes on (so an earlier
//      one of these wins over a later syntax error). Where Cedar finds one of
//      them decides which wins when a syntax error follows closely: a
//      reserved word used as a name is refused if the next token may follow
//      a name (`may_follow_name`); duplicate annotations only once their
//      declaration is complete (`defer`); other problems only if the next
//      token fits.
//   2. Namespace by namespace (named namespaces in source order, then the
//      unnamed one): a namespace name with a `__cedar` segment, then
//      duplicate declarations (entity types, actions, common types); then
//      duplicate namespace names.
//   3. Conversion into the fragment, in the same namespace order: entity
//      types named `__cedar`, actions (their `appliesTo` checks), then common
//      types (reserved names, `__cedar` among them); then, over all
//      namespaces, an entity type named `Action`.
// Nesting of records and sets is bounded by quorrel::kMaxNesting.
#include "platform/cedar/schema/parser.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/base/limits.h"
#include "platform/base/text.h"
#include "platform/base/try.h"
#include "platform/base/utf8.h"
#include "platform/cedar/escape.h"
#include "platform/cedar/id.h"

namespace cedar {
namespace {

// Prepended to every message built by `parse_error`. Errors built directly as `SchemaError` lack
// it: the `missing field` error and the `Action` entity-type error.
constexpr std::string_view kParsePrefix = "error parsing schema: ";
// Shared help text for an appliesTo list written as `[]` and for a missing `principal` or
// `resource`.
constexpr std::string_view kAppliesToHelp =
    "Every action must define both `principal` and `resource` targets, and the `principal` and `resource` "
    "lists must not be `[]`.";

// `Ident` also covers keywords such as `entity` or `in`, which the parser tells apart by text.
// `Punct` is one character or `::`. `End` is produced at end of text, with an empty span.
enum class Tok { Ident, Str, Number, Punct, End };

// `start` and `end` are byte offsets into the source, with `end` exclusive. `text` views the
// source itself, so the source must outlive every token. For `Str`, `text` keeps both quotes.
struct Token {
  Tok kind = Tok::End;
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view text;
};

// An owned copy of a name with its byte span, kept after the token is gone so errors can label
// where the name was written.
struct Located {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
};

struct AnnotationAst {
  Located key;
  std::string value;
};

struct PathAst {
  std::vector<std::string> segments;
  std::size_t start = 0;
  std::size_t end = 0;
  // Joins segments with `::`, so {"A", "B"} gives "A::B" and an empty path gives "".
  std::string joined() const {
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (i) out += "::";
      out += segments[i];
    }
    return out;
  }
};

// One declaration `entity A, B ...` gives one entry with several names. When `enum_ids` is set,
// the other clauses stay empty, because `parse_entity` returns right after the enum list.
struct EntityAst {
  SchemaAnnotations annotations;
  std::vector<Located> names;
  std::vector<PathAst> member_of;
  std::optional<SchemaType> shape;
  std::optional<SchemaType> tags;
  std::optional<std::vector<std::string>> enum_ids;
};

// One `principal: ...`, `resource: ...` or `context: ...` of an appliesTo,
// in source order; duplicates and empty lists are refused on conversion.
struct AppliesToItem {
  // Holds the keyword as written: "principal", "resource" or "context". Anything else is refused
  // by `parse_applies_to`.
  std::string which;
  std::vector<PathAst> types;
  // Set only for a `context` item; `types` is filled only for the other two.
  std::optional<SchemaType> context;
  // The span runs from the keyword to the end of its value (`last_end_`). It labels duplicates and
  // empty lists.
  std::size_t start = 0;
  std::size_t end = 0;
};

struct AppliesToAst {
  std::vector<AppliesToItem> items;
};

// `parents` is nullopt without an `in` clause. `applies_to` is nullopt without `appliesTo`, and
// `convert` then stores a default `AppliesTo`.
struct ActionAst {
  SchemaAnnotations annotations;
  std::vector<Located> names;
  std::optional<std::vector<ActionRef>> parents;
  std::optional<AppliesToAst> applies_to;
};

struct CommonAst {
  SchemaAnnotations annotations;
  Located name;
  SchemaType type;
};

// `name` is nullopt for the unnamed namespace, which collects every top-level declaration wherever
// it sits in the text. `annotations` are those written before `namespace`; the unnamed one has
// none.
struct NamespaceAst {
  std::optional<PathAst> name;
  SchemaAnnotations annotations;
  std::vector<EntityAst> entities;
  std::vector<ActionAst> actions;
  std::vector<CommonAst> common_types;
};

// Builds an error with a single label. The invalid-token error passes start == end, giving an
// empty span at the offending byte.
SchemaError parse_error(std::string message, std::size_t start, std::size_t end,
                        std::optional<std::string> label = std::nullopt,
                        std::optional<std::string> help = std::nullopt) {
  return SchemaError{std::string(kParsePrefix) + message, std::move(help), {SchemaLabel{start, end, std::move(label)}}};
}

// Produces tokens on demand for the parser, one at a time and without lookahead.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The next token, or nullopt with the position of an invalid token.
  std::optional<Token> next(std::size_t& error_pos) {
    // Runs before the start is taken, so a token's span never includes white space or comments.
    skip_space();
    Token t;
    t.start = pos_;
    if (pos_ >= text_.size()) {
      t.kind = Tok::End;
      t.end = pos_;
      return t;
    }
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    // Identifiers are ASCII only: a letter or underscore, then letters, digits and underscores.
    if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      std::size_t p = pos_ + 1;
      while (p < text_.size() && is_ident_char(static_cast<unsigned char>(text_[p]))) ++p;
      return take(Tok::Ident, p);
    }
    // The parser below has no rule that accepts a `Number`, so one always ends as an
    // unexpected-token error.
    if (c >= '0' && c <= '9') {
      std::size_t p = pos_ + 1;
      while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') ++p;
      return take(Tok::Number, p);
    }
    // A backslash skips the byte after it, so `\"` does not end the string. Escapes are checked
    // later, in `Parser::decode`. With no closing quote, the error points at the opening quote.
    if (c == '"') {
      std::size_t p = pos_ + 1;
      while (p < text_.size() && text_[p] != '"') {
        // A backslash as the last byte pushes `p` past the end; the check below then treats the
        // string as unterminated.
        if (text_[p] == '\\') ++p;
        ++p;
      }
      if (p >= text_.size()) {
        error_pos = pos_;
        return std::nullopt;
      }
      return take(Tok::Str, p + 1);
    }
    // Tested before the single-character set, which also contains `:`.
    if (c == ':' && pos_ + 1 < text_.size() && text_[pos_ + 1] == ':') return take(Tok::Punct, pos_ + 2);
    static constexpr std::string_view kPunct = "@(){}[]<>,;:=?";
    if (kPunct.find(static_cast<char>(c)) != std::string_view::npos) return take(Tok::Punct, pos_ + 1);
    // Any other byte, including a non-ASCII one that is not white space, is an invalid token at
    // its own offset.
    error_pos = pos_;
    return std::nullopt;
  }

 private:
  static bool is_ident_char(unsigned char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }

  // Builds a token from the current position up to `end`, then moves past it.
  Token take(Tok kind, std::size_t end) {
    Token t{kind, pos_, end, text_.substr(pos_, end - pos_)};
    pos_ = end;
    return t;
  }

  // Alternates between `//` comments and white space until neither applies. White space is decoded
  // as UTF-8, so non-ASCII spaces are skipped too.
  void skip_space() {
    while (pos_ < text_.size()) {
      if (text_[pos_] == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
        // A comment ends at a line feed or a bare carriage return.
        while (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != '\r') ++pos_;
        continue;
      }
      char32_t cp = 0;
      const std::size_t len = quorrel::decode_utf8_at(text_, pos_, cp);
      // A length of 0 means the bytes did not decode. Skipping stops there, and `next` reports an
      // invalid token.
      if (len != 0 && quorrel::is_white_space(cp)) {
        pos_ += len;
        continue;
      }
      break;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Whether the text, after leading white space, opens with `{` (JSON).
bool starts_with_brace(std::string_view text) {
  const std::string_view rest = quorrel::trim_start(text);
  return !rest.empty() && rest.front() == '{';
}

// Recursive-descent parser with a single current token `cur_`. Each parse method returns false or
// nullopt only after a syntax error has been pushed onto `errors_` (by `advance`, `unexpected` or
// `too_deep`). Callers therefore just return on failure, and `parse` reports the first recorded
// error. Non-fatal problems are recorded with the index of their token, so a later syntax error
// can remove them.
class Parser {
 public:
  // What a problem recorded in a token is, where it matters which token
  // comes next (see `unexpected`).
  enum class Pending { Other, ReservedWord, BadEscape };

  explicit Parser(std::string_view text) : text_(text), lexer_(text) {}

  [[nodiscard]] std::expected<std::vector<NamespaceAst>, SchemaError> parse() {
    std::vector<NamespaceAst> out;
    // Reads the first token into `cur_`.
    if (!advance()) return std::unexpected(first_error());
    NamespaceAst top;
    while (cur_.kind != Tok::End) {
      // Opens a deferred frame for the annotations in front of this declaration or namespace. For
      // a namespace, that frame stays open until its closing `}` has been seen.
      begin_deferred();
      auto annotations = parse_annotations();
      if (!annotations) return std::unexpected(first_error());
      if (is_word("namespace")) {
        if (!advance()) return std::unexpected(first_error());
        NamespaceAst ns;
        ns.annotations = std::move(*annotations);
        auto path = parse_path();
        if (!path) return std::unexpected(first_error());
        ns.name = std::move(*path);
        if (!expect("{", "expected `{`")) return std::unexpected(first_error());
        // An end of input inside the body reaches `parse_decl`, which reports `unexpected end of
        // input`.
        while (!is_punct("}")) {
          begin_deferred();
          auto inner = parse_annotations();
          if (!inner) return std::unexpected(first_error());
          if (!parse_decl(ns, std::move(*inner), "expected `@`, `}`, `action`, `entity`, or `type`")) {
            return std::unexpected(first_error());
          }
          end_deferred();
        }
        // Closes the namespace's own frame only once `}` is current. Duplicate annotations before
        // `namespace` are therefore kept only if the whole body parsed.
        end_deferred();
        // Consumes the `}`.
        if (!advance()) return std::unexpected(first_error());
        out.push_back(std::move(ns));
      } else {
        if (!parse_decl(top, std::move(*annotations), "expected `@`, `action`, `entity`, `namespace`, or `type`")) {
          return std::unexpected(first_error());
        }
        end_deferred();
      }
    }
    // With no syntax error, the earliest recorded problem fails the parse: a reserved word, a bad
    // escape or a duplicate annotation.
    if (!errors_.empty()) return std::unexpected(errors_.front().error);
    // The unnamed namespace comes last: Cedar checks the named ones first.
    bool has_top = !top.entities.empty() || !top.actions.empty() || !top.common_types.empty();
    if (has_top) out.push_back(std::move(top));
    return out;
  }

 private:
  // Precondition: `errors_` is not empty, which holds after any failed parse step.
  SchemaError first_error() const { return errors_.front().error; }

  // Consumes `cur_` and reads the next token. `last_end_` keeps the end of the consumed token.
  // `token_index_` counts tokens read, starting at 1, so the token just consumed has index
  // `token_index_ - 1` afterwards.
  bool advance() {
    last_end_ = cur_.end;
    ++token_index_;
    std::size_t bad = 0;
    auto t = lexer_.next(bad);
    if (!t) {
      // Cedar's lexer fails before its parser acts on the token just read,
      // so a problem found in that token is never reported.
      while (!errors_.empty() && errors_.back().token + 1 == token_index_) errors_.pop_back();
      // Recorded at the new index, after any problem of the earlier token was removed, so it
      // becomes the last entry.
      errors_.push_back({parse_error("invalid token", bad, bad), token_index_});
      return false;
    }
    cur_ = *t;
    return true;
  }

  bool is_punct(std::string_view p) const { return cur_.kind == Tok::Punct && cur_.text == p; }
  bool is_word(std::string_view w) const { return cur_.kind == Tok::Ident && cur_.text == w; }

  // A problem found in a token that has been read. Cedar notices it only once
  // the token after it fits the grammar, so a syntax error at that next token
  // takes its place (see `unexpected`).
  void semantic_error(SchemaError e, Pending pending = Pending::Other) {
    // Records against `token_index_ - 1`, the token already consumed. Callers invoke this after
    // `advance`, so `cur_` is the following token that `may_follow` judges.
    errors_.push_back({std::move(e), token_index_ - 1, pending});
  }

  // Cedar refuses a reserved word used as a name as soon as it reads the
  // next token, if that token may follow a name anywhere in its grammar
  // (its parser tables decide on that token alone, whatever the position):
  // then the refusal wins over a syntax error at that token.
  bool may_follow(Pending pending) const {
    switch (pending) {
      case Pending::ReservedWord: return may_follow_name();
      case Pending::BadEscape: return may_follow_string();
      case Pending::Other: return false;
    }
    return false;
  }

  // The tokens that may come after a name: the punctuation in this list, plus the keywords `in`,
  // `tags`, `enum` and `appliesTo`.
  bool may_follow_name() const {
    if (cur_.kind == Tok::Punct) {
      static constexpr std::array<std::string_view, 10> kPunct = {"}", "]", "::", ";", ">", "{", "=", "?", ":", ","};
      return std::find(kPunct.begin(), kPunct.end(), cur_.text) != kPunct.end();
    }
    return cur_.kind == Tok::Ident &&
           (cur_.text == "in" || cur_.text == "tags" || cur_.text == "enum" || cur_.text == "appliesTo");
  }

  // The same for an invalid escape in a string literal: Cedar decodes the
  // string as soon as it reads a token that may follow a string anywhere.
  bool may_follow_string() const {
    if (cur_.kind == Tok::Punct) {
      static constexpr std::array<std::string_view, 6> kPunct = {"]", ";", "?", ":", ",", ")"};
      return std::find(kPunct.begin(), kPunct.end(), cur_.text) != kPunct.end();
    }
    return cur_.kind == Tok::Ident && (cur_.text == "in" || cur_.text == "appliesTo");
  }

  // Problems Cedar finds only once the declaration (namespace, attribute)
  // they are in is complete: duplicate annotations. A syntax error before
  // that ends the parse, and they are never reported.
  void begin_deferred() { deferred_.emplace_back(); }
  // With no open frame, the problem is recorded at once, like any other.
  void defer(SchemaError e) {
    if (deferred_.empty()) return semantic_error(std::move(e));
    // The index of the last consumed token, the annotation key or the `)` of its value.
    deferred_.back().push_back({std::move(e), token_index_ - 1});
  }
  // Moves the innermost frame's problems, in order, onto `errors_`. Precondition: a frame is open.
  void end_deferred() {
    for (auto& r : deferred_.back()) errors_.push_back(std::move(r));
    deferred_.pop_back();
  }

  // Records a syntax error at `cur_` and returns false, so callers can `return unexpected(...)`.
  // It first empties every open frame, because a syntax error stops Cedar before those checks.
  bool unexpected(std::string_view label) {
    for (auto& frame : deferred_) frame.clear();
    // Only problems from the token just before `cur_` are weighed; earlier ones are kept. Example:
    // a reserved identifier followed by `(` loses its error to `unexpected token`, since `(`
    // cannot follow a name. Followed by `;`, it keeps its error, and that error stays ahead of the
    // syntax error.
    while (!errors_.empty() && errors_.back().token + 1 == token_index_ && !may_follow(errors_.back().pending)) {
      errors_.pop_back();
    }
    if (cur_.kind == Tok::End) {
      errors_.push_back(
          {parse_error("unexpected end of input", cur_.start, cur_.end, std::string(label)), token_index_});
    } else {
      SchemaError e =
          parse_error(fmt::format("unexpected token `{}`", cur_.text), cur_.start, cur_.end, std::string(label));
      // Cedar's hints for a misplaced brace: JSON given to the text parser,
      // or a brace where a name (or `appliesTo`) was expected.
      if (cur_.text == "{") {
        // The JSON hint is chosen by the whole text's first non-space character, not by where the
        // brace sits.
        if (starts_with_brace(text_)) {
          e.help =
              "this API was expecting a schema in the Cedar schema format; did you mean to use a different "
              "function, which expects a JSON-format Cedar schema";
        } else if (label.find("identifier") != std::string_view::npos ||
                   label.find("appliesTo") != std::string_view::npos) {
          e.help = "action declarations require `appliesTo` before the `{ ... }` block";
        }
      }
      errors_.push_back({std::move(e), token_index_});
    }
    return false;
  }

  // Consumes the punctuation if it matches; otherwise records a syntax error labelled `label`.
  bool expect(std::string_view p, std::string_view label) {
    if (!is_punct(p)) return unexpected(label);
    return advance();
  }

  // The error is tagged `ReservedWord`, so `unexpected` keeps it only when the next token may
  // follow a name.
  void check_reserved(const Located& id) {
    if (is_reserved_id(id.text)) {
      semantic_error(parse_error(fmt::format("`{}` is a reserved identifier", id.text), id.start, id.end),
                     Pending::ReservedWord);
    }
  }

  // An identifier that may not be reserved.
  std::optional<Located> parse_ident(std::string_view label) {
    if (cur_.kind != Tok::Ident) {
      unexpected(label);
      return std::nullopt;
    }
    Located id{std::string(cur_.text), cur_.start, cur_.end};
    // Advancing first makes the recorded index that of the identifier, and puts the following
    // token in `cur_` for `may_follow_name`.
    if (!advance()) return std::nullopt;
    check_reserved(id);
    return id;
  }

  // Called while the string is still `cur_`, so its problem is recorded at `token_index_`, the
  // same index `semantic_error` gives after advancing. On a bad escape it returns an empty string
  // and parsing goes on. It never returns nullopt, which is why callers dereference its result
  // directly.
  std::optional<std::string> decode(const Token& t) {
    // Drops the two quotes that the lexer keeps in the token text.
    auto s = unescape(t.text.substr(1, t.text.size() - 2));
    if (!s) {
      errors_.push_back({parse_error("Invalid escape codes", t.start, t.end), token_index_, Pending::BadEscape});
      return std::string();
    }
    return *s;
  }

  // Every segment goes through `parse_ident`, so each is checked for reserved words. A trailing
  // `::` fails with `expected identifier`.
  std::optional<PathAst> parse_path() {
    PathAst path;
    auto first = parse_ident("expected identifier");
    if (!first) return std::nullopt;
    path.start = first->start;
    path.end = first->end;
    path.segments.push_back(first->text);
    while (is_punct("::")) {
      if (!advance()) return std::nullopt;
      auto seg = parse_ident("expected identifier");
      if (!seg) return std::nullopt;
      path.end = seg->end;
      path.segments.push_back(seg->text);
    }
    return path;
  }

  // Reads `@key` or `@key("value")`; a key without a value gets an empty string. Keys are not
  // checked for reserved words. A repeated key keeps the first value and defers an error.
  std::optional<SchemaAnnotations> parse_annotations() {
    SchemaAnnotations out;
    std::map<std::string, std::size_t> seen;
    while (is_punct("@")) {
      if (!advance()) return std::nullopt;
      if (cur_.kind != Tok::Ident) {
        unexpected("expected identifier");
        return std::nullopt;
      }
      Located key{std::string(cur_.text), cur_.start, cur_.end};
      if (!advance()) return std::nullopt;
      std::string value;
      if (is_punct("(")) {
        if (!advance()) return std::nullopt;
        if (cur_.kind != Tok::Str) {
          unexpected("expected string literal");
          return std::nullopt;
        }
        value = *decode(cur_);
        if (!advance()) return std::nullopt;
        if (!expect(")", "expected `)`")) return std::nullopt;
      }
      if (auto it = seen.find(key.text); it != seen.end()) {
        // The first key's end is its start plus its length, since both keys share the same text.
        // The primary label marks the first key and the extra label the second.
        SchemaError e =
            parse_error(fmt::format("duplicate annotations: `{}`", key.text), it->second, it->second + key.text.size());
        e.labels.push_back(SchemaLabel{key.start, key.end, std::nullopt});
        defer(std::move(e));
      } else {
        seen.emplace(key.text, key.start);
        out.emplace(key.text, std::move(value));
      }
    }
    return out;
  }

  // Dispatches on the keyword. The caller passes the label so the error lists what may appear at
  // that place.
  bool parse_decl(NamespaceAst& ns, SchemaAnnotations annotations, std::string_view label) {
    if (is_word("entity")) return parse_entity(ns, std::move(annotations));
    if (is_word("action")) return parse_action(ns, std::move(annotations));
    if (is_word("type")) return parse_common(ns, std::move(annotations));
    return unexpected(label);
  }

  // A declared name: an identifier that is not reserved. The name
  // `__cedar` is refused only once the whole text is read (`convert`).
  std::optional<Located> parse_decl_name() { return parse_ident("expected identifier"); }

  // Grammar: `entity N, M` followed either by `enum [...] ;` or by optional `in T`, optional `=
  // {...}` or `{...}`, optional `tags T`, then `;`.
  bool parse_entity(NamespaceAst& ns, SchemaAnnotations annotations) {
    if (!advance()) return false;
    EntityAst e;
    e.annotations = std::move(annotations);
    auto first = parse_decl_name();
    if (!first) return false;
    e.names.push_back(*first);
    while (is_punct(",")) {
      if (!advance()) return false;
      auto n = parse_decl_name();
      if (!n) return false;
      e.names.push_back(*n);
    }
    // The enum form finishes with its own `;`, so no `in`, shape or `tags` may follow it.
    if (is_word("enum")) {
      if (!advance()) return false;
      if (!expect("[", "expected `[`")) return false;
      std::vector<std::string> ids;
      // Needs at least one string. `enum []` and a trailing comma both fail with `expected string
      // literal`.
      while (true) {
        if (cur_.kind != Tok::Str) return unexpected("expected string literal");
        ids.push_back(*decode(cur_));
        if (!advance()) return false;
        if (!is_punct(",")) break;
        if (!advance()) return false;
      }
      if (!expect("]", "expected `,` or `]`")) return false;
      e.enum_ids = std::move(ids);
      if (!expect(";", "expected `;`")) return false;
      ns.entities.push_back(std::move(e));
      return true;
    }
    if (is_word("in")) {
      if (!advance()) return false;
      auto parents = parse_entity_types();
      if (!parents) return false;
      e.member_of = std::move(*parents);
    }
    // The `=` is optional, but if present it must be followed by a record.
    if (is_punct("=") || is_punct("{")) {
      if (is_punct("=")) {
        if (!advance()) return false;
        if (!is_punct("{")) return unexpected("expected `{`");
      }
      auto rec = parse_record(0);
      if (!rec) return false;
      e.shape = std::move(*rec);
    }
    if (is_word("tags")) {
      if (!advance()) return false;
      auto t = parse_type(0);
      if (!t) return false;
      e.tags = std::move(*t);
    }
    // The label lists only what could still come, given the clauses already read. For example,
    // after a shape only `;` or `tags` is valid.
    if (!is_punct(";")) {
      if (e.tags) return unexpected("expected `;`");
      if (e.shape) return unexpected("expected `;` or `tags`");
      if (!e.member_of.empty() || is_word("in")) return unexpected("expected `;`, `=`, `{`, or `tags`");
      return unexpected("expected `,`, `;`, `=`, `{`, `enum`, `in`, or `tags`");
    }
    if (!advance()) return false;
    ns.entities.push_back(std::move(e));
    return true;
  }

  // `Path` or `[Path, ...]` (possibly empty).
  std::optional<std::vector<PathAst>> parse_entity_types() {
    std::vector<PathAst> out;
    if (is_punct("[")) {
      if (!advance()) return std::nullopt;
      // Empty, or names separated by commas with none after the last.
      while (!is_punct("]") || !out.empty()) {
        auto p = parse_path();
        if (!p) return std::nullopt;
        out.push_back(std::move(*p));
        if (is_punct("]")) break;
        if (!is_punct(",")) {
          unexpected("expected `,`, `::`, or `]`");
          return std::nullopt;
        }
        if (!advance()) return std::nullopt;
      }
      // Consumes the closing `]`.
      if (!advance()) return std::nullopt;
      return out;
    }
    auto p = parse_path();
    if (!p) return std::nullopt;
    out.push_back(std::move(*p));
    return out;
  }

  // An action name: an identifier or a string literal.
  std::optional<Located> parse_name() {
    if (cur_.kind == Tok::Str) {
      Located n{*decode(cur_), cur_.start, cur_.end};
      if (!advance()) return std::nullopt;
      return n;
    }
    if (cur_.kind != Tok::Ident) {
      unexpected("expected identifier or string literal");
      return std::nullopt;
    }
    return parse_ident("expected identifier or string literal");
  }

  // Accepts `"id"`, `id` or `A::B::"id"`. A path must end in a string: `A::B` alone fails with
  // `expected `::``. For example, `Ns::Sub::"read"` gives {"read", "Ns::Sub"}, and `read` gives
  // {"read", nullopt}.
  std::optional<ActionRef> parse_action_ref() {
    if (cur_.kind == Tok::Str) {
      ActionRef r{*decode(cur_), std::nullopt};
      if (!advance()) return std::nullopt;
      return r;
    }
    auto first = parse_ident("expected identifier or string literal");
    if (!first) return std::nullopt;
    std::vector<std::string> segs{first->text};
    while (is_punct("::")) {
      if (!advance()) return std::nullopt;
      if (cur_.kind == Tok::Str) {
        std::string id = *decode(cur_);
        if (!advance()) return std::nullopt;
        // Built only to reuse `joined` for the namespace part.
        PathAst p;
        p.segments = std::move(segs);
        return ActionRef{std::move(id), p.joined()};
      }
      auto seg = parse_ident("expected identifier or string literal");
      if (!seg) return std::nullopt;
      segs.push_back(seg->text);
    }
    if (segs.size() > 1) {
      unexpected("expected `::`");
      return std::nullopt;
    }
    return ActionRef{first->text, std::nullopt};
  }

  bool parse_action(NamespaceAst& ns, SchemaAnnotations annotations) {
    if (!advance()) return false;
    ActionAst a;
    a.annotations = std::move(annotations);
    auto first = parse_name();
    if (!first) return false;
    a.names.push_back(*first);
    while (is_punct(",")) {
      if (!advance()) return false;
      auto n = parse_name();
      if (!n) return false;
      a.names.push_back(*n);
    }
    if (is_word("in")) {
      if (!advance()) return false;
      std::vector<ActionRef> refs;
      // `in []` fails, because `]` is neither a string nor an identifier.
      if (is_punct("[")) {
        if (!advance()) return false;
        while (true) {
          auto r = parse_action_ref();
          if (!r) return false;
          refs.push_back(std::move(*r));
          if (!is_punct(",")) break;
          if (!advance()) return false;
        }
        if (!expect("]", "expected `,` or `]`")) return false;
      } else {
        auto r = parse_action_ref();
        if (!r) return false;
        refs.push_back(std::move(*r));
      }
      a.parents = std::move(refs);
    }
    if (is_word("appliesTo")) {
      if (!advance()) return false;
      auto ap = parse_applies_to();
      if (!ap) return false;
      a.applies_to = std::move(*ap);
    }
    if (!expect(";", a.applies_to ? "expected `;`" : "expected `,`, `;`, `appliesTo`, or `in`")) return false;
    ns.actions.push_back(std::move(a));
    return true;
  }

  // Needs at least one item and allows a trailing comma. Repeated or missing items are accepted
  // here and checked in `convert`.
  std::optional<AppliesToAst> parse_applies_to() {
    AppliesToAst ap;
    if (!expect("{", "expected `{`")) return std::nullopt;
    while (true) {
      if (is_punct("}") && !ap.items.empty()) break;
      if (!(is_word("principal") || is_word("resource") || is_word("context"))) {
        unexpected(!ap.items.empty() ? "expected `}`, `context`, `principal`, or `resource`"
                                     : "expected `context`, `principal`, or `resource`");
        return std::nullopt;
      }
      AppliesToItem item;
      item.which = std::string(cur_.text);
      item.start = cur_.start;
      if (!advance()) return std::nullopt;
      if (!expect(":", "expected `:`")) return std::nullopt;
      if (item.which == "context") {
        if (is_punct("{")) {
          // Nullopt here means the error is already recorded; the check below returns.
          item.context = parse_record(0);
        } else {
          auto p = parse_path();
          // A named context always becomes a common-type reference, whatever the name refers to.
          // `convert` checks it against type keywords.
          if (p) item.context = make_named(SchemaTypeKind::CommonRef, p->joined());
        }
        if (!item.context) return std::nullopt;
      } else {
        auto types = parse_entity_types();
        if (!types) return std::nullopt;
        item.types = std::move(*types);
      }
      item.end = last_end_;
      ap.items.push_back(std::move(item));
      if (is_punct(",")) {
        if (!advance()) return std::nullopt;
        continue;
      }
      if (!is_punct("}")) {
        unexpected("expected `,`, `::`, or `}`");
        return std::nullopt;
      }
      break;
    }
    if (!advance()) return std::nullopt;
    return ap;
  }

  // Grammar: `type N = T;`.
  bool parse_common(NamespaceAst& ns, SchemaAnnotations annotations) {
    if (!advance()) return false;
    CommonAst c;
    c.annotations = std::move(annotations);
    auto name = parse_decl_name();
    if (!name) return false;
    c.name = *name;
    if (!expect("=", "expected `=`")) return false;
    auto t = parse_type(0);
    if (!t) return false;
    c.type = std::move(*t);
    if (!expect(";", "expected `;`")) return false;
    ns.common_types.push_back(std::move(c));
    return true;
  }

  // Depth counts the records and sets enclosing a type; a record opened by an entity, a common
  // type or a context starts at 0. The error is recorded at `cur_` without the dropping that
  // `unexpected` does.
  bool too_deep(std::size_t depth) {
    // The same bound as the JSON reader's, so every schema one form accepts
    // prints to a text the other accepts.
    if (depth <= quorrel::kMaxNesting) return false;
    errors_.push_back({parse_error(fmt::format("schema types nest deeper than {} levels", quorrel::kMaxNesting),
                                   cur_.start, cur_.end),
                       token_index_});
    return true;
  }

  std::optional<SchemaType> parse_type(std::size_t depth) {
    if (too_deep(depth)) return std::nullopt;
    if (is_punct("{")) return parse_record(depth);
    if (is_word("Set")) {
      // `Set` alone (or `Set::X`) is a name; `Set<...>` a set type.
      if (!advance()) return std::nullopt;
      if (is_punct("<")) {
        if (!advance()) return std::nullopt;
        auto element = parse_type(depth + 1);
        if (!element) return std::nullopt;
        if (!expect(">", "expected `>`")) return std::nullopt;
        return make_set(std::move(*element));
      }
      PathAst path;
      path.segments.push_back("Set");
      while (is_punct("::")) {
        if (!advance()) return std::nullopt;
        auto seg = parse_ident("expected identifier");
        if (!seg) return std::nullopt;
        path.segments.push_back(seg->text);
      }
      return make_named(SchemaTypeKind::EntityOrCommon, path.joined());
    }
    if (cur_.kind != Tok::Ident) {
      unexpected("expected `{`, identifier, or `Set`");
      return std::nullopt;
    }
    auto p = parse_path();
    if (!p) return std::nullopt;
    return make_named(SchemaTypeKind::EntityOrCommon, p->joined());
  }

  // Attribute names are identifiers, checked for reserved words, or strings; a `?` marks the
  // attribute optional. A later attribute with the same name replaces the earlier one.
  std::optional<SchemaType> parse_record(std::size_t depth) {
    if (too_deep(depth)) return std::nullopt;
    if (!expect("{", "expected `{`")) return std::nullopt;
    SchemaType rec = make_record();
    while (!is_punct("}")) {
      // Each attribute's duplicate annotations are kept only once the `,` or `}` after it has been
      // seen.
      begin_deferred();
      auto annotations = parse_annotations();
      if (!annotations) return std::nullopt;
      std::optional<std::string> name;
      if (cur_.kind == Tok::Str) {
        name = *decode(cur_);
        if (!advance()) return std::nullopt;
      } else if (cur_.kind == Tok::Ident) {
        auto id = parse_ident("expected identifier or string literal");
        if (!id) return std::nullopt;
        name = id->text;
      } else {
        unexpected(annotations->empty() ? "expected `@`, `}`, identifier, or string literal"
                                        : "expected `@`, identifier, or string literal");
        return std::nullopt;
      }
      bool required = true;
      if (is_punct("?")) {
        required = false;
        if (!advance()) return std::nullopt;
      }
      if (!expect(":", required ? "expected `:` or `?`" : "expected `:`")) return std::nullopt;
      auto t = parse_type(depth + 1);
      if (!t) return std::nullopt;
      rec.attributes.insert_or_assign(
          *name, SchemaAttribute{quorrel::Box<SchemaType>(std::move(*t)), required, std::move(*annotations)});
      // A trailing comma is allowed: after `,` the loop condition finds `}`.
      if (!is_punct(",") && !is_punct("}")) {
        unexpected("expected `,`, `::`, or `}`");
        return std::nullopt;
      }
      end_deferred();  // the attribute is complete
      // Consumes the comma; at `}` the loop ends.
      if (is_punct(",") && !advance()) return std::nullopt;
    }
    // Consumes the closing `}`.
    if (!advance()) return std::nullopt;
    return rec;
  }

  // The whole source, used only for the JSON hint in `unexpected`.
  std::string_view text_;
  Lexer lexer_;
  Token cur_;
  std::size_t last_end_ = 0;  // just past the last token consumed
  struct Recorded {
    SchemaError error;
    std::size_t token;  // index of the token the problem was found in
    Pending pending = Pending::Other;
  };
  // Recorded problems, mostly in source order. Deferred ones are appended when their frame closes,
  // and `unexpected` may remove the last ones.
  std::vector<Recorded> errors_;
  // The stack of open deferred frames; see `begin_deferred`.
  std::vector<std::vector<Recorded>> deferred_;
  std::size_t token_index_ = 0;
};

// Shared by reserved namespace names, entity names and common-type names.
SchemaError reserved_cedar(std::size_t start, std::size_t end) {
  return parse_error("use of the reserved `__cedar` namespace", start, end, std::nullopt,
                     "Names containing `__cedar` (for example: `__cedar::A`, `A::__cedar`, or "
                     "`A::__cedar::B`) are reserved");
}

std::vector<std::string> path_texts(const std::vector<PathAst>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.joined());
  return out;
}

// The primary label marks the first declaration and an extra label the second; both have the same
// text.
SchemaError twice(const Located& first, const Located& second) {
  SchemaError e = parse_error(fmt::format("`{}` is declared twice", second.text), first.start, first.end);
  e.labels.push_back(SchemaLabel{second.start, second.end, std::nullopt});
  return e;
}

// Entity names, action names and common-type names are three separate sets. The first repeat in
// declaration order is returned, and entities are checked before actions, then common types,
// whatever their source order. Action names compare by decoded text, so `"a"` and `a` collide. An
// entity and a common type with one name is only a warning (`add_warnings`).
std::optional<SchemaError> check_duplicates(const NamespaceAst& ns) {
  {
    std::map<std::string, Located> seen;
    for (const auto& e : ns.entities) {
      for (const auto& n : e.names) {
        auto [it, fresh] = seen.emplace(n.text, n);
        if (!fresh) return twice(it->second, n);
      }
    }
  }
  {
    std::map<std::string, Located> seen;
    for (const auto& a : ns.actions) {
      for (const auto& n : a.names) {
        auto [it, fresh] = seen.emplace(n.text, n);
        if (!fresh) return twice(it->second, n);
      }
    }
  }
  {
    std::map<std::string, Located> seen;
    for (const auto& c : ns.common_types) {
      auto [it, fresh] = seen.emplace(c.name.text, c.name);
      if (!fresh) return twice(it->second, c.name);
    }
  }
  return std::nullopt;
}

bool is_reserved_common_type_name(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames = {"Bool", "Boolean", "Entity", "Extension",
                                                             "Long", "Record",  "Set",    "String"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// The member a type keyword of the JSON form needs, when it needs one.
std::optional<std::string_view> keyword_member(std::string_view name) {
  if (name == "Set") return "element";
  if (name == "Record") return "attributes";
  if (name == "Entity" || name == "EntityOrCommon" || name == "Extension") return "name";
  return std::nullopt;
}

// `missing_member` receives the first context named by a type keyword: Cedar
// finds that only when it reads the JSON form, after every other problem of
// the text.
[[nodiscard]] std::expected<NamespaceDef, SchemaError> convert(const NamespaceAst& ns,
                                                               std::optional<SchemaError>& missing_member) {
  NamespaceDef def;
  def.annotations = ns.annotations;
  // Every entity name is checked before any entity is built, so a `__cedar` anywhere wins over
  // later checks.
  for (const auto& e : ns.entities) {
    for (const auto& n : e.names) {
      if (n.text == "__cedar") return std::unexpected(reserved_cedar(n.start, n.end));
    }
  }
  for (const auto& e : ns.entities) {
    EntityTypeDef et;
    et.annotations = e.annotations;
    if (e.enum_ids) {
      et.enum_ids = e.enum_ids;
    } else {
      et.member_of_types = path_texts(e.member_of);
      if (e.shape) et.shape = *e.shape;
      et.tags = e.tags;
    }
    // Each name of a shared declaration gets its own copy of the definition.
    for (const auto& n : e.names) def.entity_types.insert_or_assign(n.text, et);
  }
  for (const auto& a : ns.actions) {
    ActionDef ad;
    ad.annotations = a.annotations;
    ad.member_of = a.parents;
    AppliesTo applies;
    if (a.applies_to) {
      // Errors name the first of the declaration's action names, even when several were declared
      // together.
      const Located& name = a.names.front();
      const AppliesToItem* principal = nullptr;
      const AppliesToItem* resource = nullptr;
      const AppliesToItem* context = nullptr;
      for (const auto& item : a.applies_to->items) {
        // Binds `slot` to the pointer for this item's kind; any `which` other than principal or
        // resource means context.
        const AppliesToItem*& slot = item.which == "principal"  ? principal
                                     : item.which == "resource" ? resource
                                                                : context;
        if (slot) {
          std::string message = item.which == "context"
                                    ? fmt::format("duplicate context declaration in action `{}`", name.text)
                                    : fmt::format("duplicate `{}` declaration in action `{}`", item.which, name.text);
          std::string help =
              item.which == "context"
                  ? std::string("Try either deleting one of the declarations, or merging into a single declaration")
                  : fmt::format(
                        "Actions may only have a single {0} declaration, but a {0} declaration may specify "
                        "a list of entity types like `{0}: [X, Y, Z]`",
                        item.which);
          SchemaError err = parse_error(std::move(message), slot->start, slot->end, std::nullopt, std::move(help));
          err.labels.push_back(SchemaLabel{item.start, item.end, std::nullopt});
          return std::unexpected(std::move(err));
        }
        slot = &item;
        // Items are checked in source order. So `principal: [], principal: [A]` reports the empty
        // list, while `principal: [A], principal: []` reports the duplicate.
        if (item.which != "context" && item.types.empty()) {
          SchemaError err =
              parse_error(fmt::format("for action `{}`, `{}` is `[]`, which is invalid", name.text, item.which),
                          name.start, name.end, "for this action", std::string(kAppliesToHelp));
          err.labels.push_back(SchemaLabel{item.start, item.end, "must not be `[]`"});
          return std::unexpected(std::move(err));
        }
      }
      // When both are missing, `resource` is reported.
      if (!resource || !principal) {
        const char* which = !resource ? "resource" : "principal";
        return std::unexpected(parse_error(fmt::format("missing `{}` declaration for `{}`", which, name.text),
                                           name.start, name.end, std::nullopt, std::string(kAppliesToHelp)));
      }
      applies.principal_types = path_texts(principal->types);
      applies.resource_types = path_texts(resource->types);
      if (context) {
        // A context given by name is a common-type reference, written
        // `{"type": name}` in the JSON form, where a type keyword reads as
        // that type without its members: Cedar refuses it there.
        if (context->context->kind == SchemaTypeKind::CommonRef && !missing_member) {
          if (auto missing = keyword_member(context->context->name)) {
            missing_member = SchemaError{fmt::format("missing field `{}`", *missing),
                                         std::nullopt,
                                         {SchemaLabel{context->start, context->end, std::nullopt}}};
          }
        }
        // Always set, because `parse_applies_to` fails whenever a context value fails to parse.
        applies.context = *context->context;
      }
    }
    ad.applies_to = std::move(applies);
    for (const auto& n : a.names) def.actions.insert_or_assign(n.text, ad);
  }
  // Checked after all actions, so an appliesTo error in the same namespace is reported first.
  for (const auto& c : ns.common_types) {
    if (c.name.text == "__cedar") return std::unexpected(reserved_cedar(c.name.start, c.name.end));
    if (is_reserved_common_type_name(c.name.text)) {
      return std::unexpected(parse_error(fmt::format("this uses a reserved schema keyword: `{}`", c.name.text),
                                         c.name.start, c.name.end, std::nullopt,
                                         "Keywords such as `entity`, `extension`, `set` and `record` cannot be "
                                         "used as common type names"));
    }
    def.common_types.insert_or_assign(c.name.text, CommonTypeDef{c.type, c.annotations});
  }
  return def;
}

// Adds two kinds of warning. A common type sharing a name with an entity gets one warning per such
// entity name. A name shadowing a builtin gets at most one warning per builtin, labelled at the
// first entity name with it, else at the first common type. Entities are searched first regardless
// of source position.
void add_warnings(const NamespaceAst& ns, std::vector<SchemaWarning>& out) {
  // Entity names by text, each in declaration order, so that a schema of
  // many common and entity types is not compared pair by pair.
  std::map<std::string_view, std::vector<const Located*>> entity_names;
  for (const auto& e : ns.entities) {
    for (const auto& n : e.names) entity_names[n.text].push_back(&n);
  }
  for (const auto& c : ns.common_types) {
    auto same = entity_names.find(c.name.text);
    if (same == entity_names.end()) continue;
    for (const Located* n : same->second) {
      out.push_back(SchemaWarning{
          fmt::format("The common type name {} shadows an entity name", c.name.text),
          {SchemaLabel{n->start, n->end, std::nullopt}, SchemaLabel{c.name.start, c.name.end, std::nullopt}}});
    }
  }
  static constexpr std::array<std::string_view, 7> kBuiltins = {"Long",    "Bool",     "String",  "ipaddr",
                                                                "decimal", "datetime", "duration"};
  for (std::string_view builtin : kBuiltins) {
    std::optional<Located> where;
    for (const auto& e : ns.entities) {
      for (const auto& n : e.names) {
        if (n.text == builtin && !where) where = n;
      }
    }
    for (const auto& c : ns.common_types) {
      if (c.name.text == builtin && !where) where = c.name;
    }
    if (where) {
      out.push_back(SchemaWarning{
          fmt::format("The name `{0}` shadows a builtin Cedar name. You'll have to refer to the builtin as "
                      "`__cedar::{0}`.",
                      builtin),
          {SchemaLabel{where->start, where->end, std::nullopt}}});
    }
  }
}

}  // namespace

// Runs the second and third stages over the parsed namespaces. It also collects warnings and the
// entity types' source order.
[[nodiscard]] std::expected<ParsedSchema, SchemaError> parse_schema_text(std::string_view text) {
  Parser parser(text);
  auto namespaces = QUORREL_TRY(parser.parse());

  // Namespaces are handled one at a time, so a duplicate in an earlier namespace is reported
  // before a `__cedar` name in a later one.
  for (const auto& ns : namespaces) {
    if (ns.name &&
        std::find(ns.name->segments.begin(), ns.name->segments.end(), "__cedar") != ns.name->segments.end()) {
      return std::unexpected(reserved_cedar(ns.name->start, ns.name->end));
    }
    if (auto e = check_duplicates(ns)) return std::unexpected(*e);
  }
  // The unnamed namespace is skipped here; its declarations were already merged into one.
  std::map<std::string, const NamespaceAst*> by_name;
  for (const auto& ns : namespaces) {
    if (!ns.name) continue;
    auto [it, fresh] = by_name.emplace(ns.name->joined(), &ns);
    if (!fresh) {
      // The primary label marks the later namespace name, and an extra label the earlier one.
      SchemaError e =
          parse_error(fmt::format("duplicate namespace id: `{}`", ns.name->joined()), ns.name->start, ns.name->end);
      e.labels.push_back(SchemaLabel{it->second->name->start, it->second->name->end, std::nullopt});
      return std::unexpected(std::move(e));
    }
  }
  ParsedSchema out;
  std::optional<SchemaError> missing_member;
  // Entity declarations of the unnamed namespace may sit between namespaces:
  // declaration order is source position.
  std::vector<std::pair<std::size_t, std::string>> declared;
  for (const auto& ns : namespaces) {
    auto def = QUORREL_TRY(convert(ns, missing_member));
    // The unnamed namespace is stored under the empty key, and its entity names are left
    // unqualified.
    const std::string key = ns.name ? ns.name->joined() : std::string();
    for (const auto& e : ns.entities) {
      for (const auto& n : e.names) declared.emplace_back(n.start, key.empty() ? n.text : key + "::" + n.text);
    }
    // Keys are unique here, because duplicate namespace names were refused above.
    out.fragment.namespaces.insert_or_assign(key, std::move(def));
    add_warnings(ns, out.warnings);
  }
  // Runs after every namespace has converted, so any conversion error wins. Among `Action` names,
  // the first in namespace order is reported.
  for (const auto& ns : namespaces) {
    for (const auto& e : ns.entities) {
      for (const auto& n : e.names) {
        if (n.text == "Action") {
          return std::unexpected(SchemaError{"entity type `Action` declared in `entityTypes` list",
                                             std::nullopt,
                                             {SchemaLabel{n.start, n.end, std::nullopt}}});
        }
      }
    }
  }
  // Reported only when nothing else failed.
  if (missing_member) return std::unexpected(*missing_member);
  std::sort(declared.begin(), declared.end());
  for (auto& [start, name] : declared) out.fragment.entity_type_order.push_back(std::move(name));
  return out;
}

}  // namespace cedar
