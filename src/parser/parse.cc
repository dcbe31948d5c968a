// The outer structure of the policy language: the sequence of policies and
// macro definitions, annotations, effects, condition clauses, and the bodies
// of definitions, parsed again on their own (`def cedar` with the expression
// entry of the policy grammar, `def temporal` by the temporal language).
#include "src/parser/parse.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/base/assert.h"
#include "platform/base/try.h"
#include "src/extension/temporal/parse.h"
#include "src/parser/build_expr_internal.h"
#include "src/parser/errors_internal.h"
#include "src/parser/fast_reader.h"
#include "src/parser/grammar.h"
#include "src/parser/helpers_internal.h"
#include "src/parser/scope_internal.h"
#include "src/parser/string_literal_internal.h"

namespace quorrel::parser {
namespace {

using ast::CondKind;
using ast::Effect;

// The error covers the whole node, from its first byte to its end.
RawParseError at(std::string message, peg::NodeRef node) {
  return RawParseError{std::move(message), node.start(), node.end()};
}

// The error of a failed run at position p: [p, p + 1).
RawParseError syntax_error(const peg::Failure& failure, std::string_view text) {
  // A failed run knows only a position, so the error covers the single byte there. The message is
  // built from the failure and the text.
  return RawParseError{format_parse_error(failure, text), failure.pos, failure.pos + 1};
}

[[nodiscard]] std::expected<ast::Cond, RawParseError> build_cond(peg::NodeRef node) {
  std::optional<CondKind> kind;
  std::optional<ast::Expr> body;
  for (peg::NodeRef child : node.children()) {
    // The keyword is judged by its text: words such as `guardrails` or `whenever` reach this point
    // and are refused, located at the keyword itself.
    if (child.is(Rule::cond_kw)) {
      const std::string_view word = child.text();
      if (word == "when") {
        kind = CondKind::When;
      } else if (word == "unless") {
        kind = CondKind::Unless;
      } else {
        return std::unexpected(
            at(fmt::format("condition keyword must be `when` or `unless`, found `{}`", word), child));
      }
    } else if (child.is(Rule::extension_marker)) {
      // A failed build of the body ends the condition with that error, so a condition reports only
      // its first error.
      auto built = QUORREL_TRY(build_extension_marker(child));
      body = std::move(built);
    } else if (child.is(Rule::expr)) {
      auto built = QUORREL_TRY(build_expr(child));
      body = std::move(built);
    }
  }
  // Kind and body are checked only after all children are seen; a missing one is reported over the
  // whole condition node.
  if (!kind) return std::unexpected(at("condition is missing when/unless", node));
  if (!body) return std::unexpected(at("condition is missing a body", node));
  return ast::Cond{*kind, std::move(*body), Span{node.start(), node.end()}};
}

[[nodiscard]] std::expected<ast::Policy, RawParseError> build_policy(peg::NodeRef node,
                                                                     const cedar::SourceText& source) {
  ast::Policy policy;
  // Capacities come from child counts taken before the walk, so the vectors hold every annotation
  // and condition without growing.
  policy.annotations.reserve(node.count_children(Rule::annotation));
  policy.conds.reserve(node.count_children(Rule::cond));
  std::optional<Effect> effect;
  std::optional<ast::Scope> scope;
  for (peg::NodeRef child : node.children()) {
    if (child.is(Rule::annotation)) {
      ast::Annotation annotation;
      // The key is read as any identifier, so reserved words such as `if` are accepted as keys.
      // Annotations keep source order, duplicates included.
      if (auto key = child.first_child(Rule::any_ident)) annotation.key = std::string(key->text());
      // When there is no string child, the value stays unset, which is how `@a` with no argument
      // differs from `@b("")`.
      if (auto value = child.first_child(Rule::string)) annotation.value = decode_string(value->text());
      policy.annotations.push_back(std::move(annotation));
    } else if (child.is(Rule::effect)) {
      const std::string_view word = child.text();
      if (word == "permit") {
        effect = Effect::Permit;
      } else if (word == "forbid") {
        effect = Effect::Forbid;
      } else {
        return std::unexpected(at(fmt::format("policy effect must be `permit` or `forbid`, found `{}`", word), child));
      }
    } else if (child.is(Rule::scope)) {
      // The scope is built with the shared source, which the header says is the text that scope
      // uid locations hold.
      auto built = QUORREL_TRY(build_scope(child, source));
      scope = std::move(built);
    } else if (child.is(Rule::cond)) {
      auto cond = QUORREL_TRY(build_cond(child));
      policy.conds.push_back(std::move(cond));
    }
  }
  // Effect and scope are required. Their absence is reported over the whole policy, and only after
  // every child has been built.
  if (!effect) return std::unexpected(at("policy is missing an effect", node));
  if (!scope) return std::unexpected(at("policy is missing a scope", node));
  policy.effect = *effect;
  policy.scope = std::move(*scope);
  // The span is the whole policy node, from the first annotation to the closing `;`.
  policy.span = Span{node.start(), node.end()};
  return policy;
}

// A `def cedar` body: its own parse with the expression entry. Errors, of the
// parse or of the build, are shifted into the outer text and prefixed.
[[nodiscard]] std::expected<ast::MacroBody, RawParseError> build_cedar_body(peg::NodeRef body) {
  const std::string_view text = body.text();
  // The body text is parsed alone, so its offsets start at 0. Adding the body's outer start moves
  // an error at body offset 3 in a body at 100 to 103..104.
  const std::uint64_t base = body.start();
  auto prefixed = [&](const RawParseError& e) {
    return RawParseError{fmt::format("in `def cedar` body: {}", e.message), e.start + base, e.end + base};
  };
  auto tree = QuorrelParser::parse(Rule::expr_entry, text);
  // A syntax error in the body is located in the body's own text, then shifted and prefixed.
  if (!tree) return std::unexpected(prefixed(syntax_error(tree.error(), text)));
  QUORREL_ASSERT(tree->roots().size() == 1, "expr_entry yields one pair");
  const std::optional<peg::NodeRef> expr = tree->root().first_child(Rule::expr);
  // This error uses the body's outer span directly and carries no `def cedar` prefix.
  if (!expr) return std::unexpected(at("empty `def cedar` body", body));
  auto built = build_expr(*expr);
  // Build errors are shifted the same way, but spans inside a successfully built body stay
  // relative to the body.
  if (!built) return std::unexpected(prefixed(built.error()));
  return ast::MacroBody{std::move(*built)};
}

[[nodiscard]] std::expected<ast::MacroDef, RawParseError> build_def(peg::NodeRef node) {
  enum class Kind { Cedar, Temporal };
  std::string name;
  std::vector<ast::MacroParam> params;
  std::optional<Kind> kind;
  std::optional<peg::NodeRef> body;
  // During the walk the body is only kept as a node. It is parsed after the walk, once the kind is
  // known, whatever order the children come in.
  for (peg::NodeRef child : node.children()) {
    if (child.is(Rule::ident)) {
      name = std::string(child.text());
    } else if (child.is(Rule::def_kind)) {
      // An unknown keyword under def_kind is treated as a broken internal invariant rather than as
      // a user error.
      QUORREL_ASSERT(child.child_count() >= 1, "def_kind has a keyword child");
      const peg::NodeRef keyword = child.child(0);
      if (keyword.is(Rule::kw_def_cedar)) {
        kind = Kind::Cedar;
      } else if (keyword.is(Rule::kw_def_temporal)) {
        kind = Kind::Temporal;
      } else {
        invariant_failed(fmt::format("internal error: entered unreachable code: unexpected def_kind child: {}",
                                     rule_name(keyword.rule<Rule>())));
      }
    } else if (child.is(Rule::param_list)) {
      for (peg::NodeRef param : child.children()) {
        // Children of the parameter list other than `param` nodes are skipped.
        if (!param.is(Rule::param)) continue;
        const std::optional<peg::NodeRef> ident = param.first_child(Rule::ident);
        if (!ident) return std::unexpected(at("macro parameter missing a name", param));
        // The name is the identifier's text, without the `?`, while the span covers the whole
        // parameter: `?p` at 19..21 in the tests.
        params.push_back(ast::MacroParam{std::string(ident->text()), Span{param.start(), param.end()}});
      }
    } else if (child.is(Rule::block_inner)) {
      body = child;
    }
  }
  if (!kind) return std::unexpected(at("macro definition missing a kind", node));
  if (!body) return std::unexpected(at("macro definition missing a body", node));
  std::optional<ast::MacroBody> built_body;
  if (*kind == Kind::Cedar) {
    auto built = QUORREL_TRY(build_cedar_body(*body));
    built_body = std::move(built);
  } else {
    auto built = extension::temporal::parse_macro_body(body->text());
    if (!built) return std::unexpected(at(fmt::format("in `def temporal` body: {}", built.error().message), *body));
    built_body = ast::MacroBody::from_temporal(std::move(*built));
  }
  return ast::MacroDef{std::move(name), std::move(params), std::move(*built_body), Span{node.start(), node.end()}};
}

}  // namespace

cedar::SourceText shared_source(std::string_view text) {
  // Only one mark is removed: a second mark stays in the text and fails to parse. A text shorter
  // than three bytes, such as two mark bytes, is kept as it is.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return cedar::make_source(std::string(text));
}

[[nodiscard]] ParseResult parse_shared_policies(const cedar::SourceText& source) {
  // A null source is rejected.
  QUORREL_ASSERT(source != nullptr, "the shared policy text is set");
  const std::string_view text = *source;
  ast::PolicySet set;
  std::vector<RawParseError> errors;
  // Failures are collected rather than stopping the loop, so every top-level definition or policy
  // contributes at most its first error, in source order. Any other child is ignored.
  auto take = [&](peg::NodeRef child) {
    if (child.is(Rule::def_decl)) {
      auto def = build_def(child);
      if (def) {
        set.macros.push_back(std::move(*def));
      } else {
        errors.push_back(std::move(def.error()));
      }
    } else if (child.is(Rule::policy)) {
      auto policy = build_policy(child, source);
      if (policy) {
        set.policies.push_back(std::move(*policy));
      } else {
        errors.push_back(std::move(policy.error()));
      }
    }
  };

  // The hand-written reader gives the grammar's tree item by item; where it
  // gives up, the grammar reads the whole text again: first without building
  // a tree, which is all a text with a syntax error needs, then, when the text
  // turns out to parse (nesting the reader leaves to the grammar), with it.
  if (!fast_read_items(text, [&](const peg::ParseTree& item) { take(item.root()); })) {
    // Items the fast reader handed over before it gave up are dropped here, so no item is counted
    // twice when the full tree is walked.
    set = ast::PolicySet{};
    errors.clear();
    const peg::Options options = QuorrelParser::default_options(text);
    // A text with a syntax error is refused here as exactly one error, before any tree is built.
    if (auto checked = peg::recognize(policy_grammar(), Rule::policies, text, options); !checked) {
      return std::unexpected(std::vector<RawParseError>{syntax_error(checked.error(), text)});
    }
    // The same options are reused for the second run, so it reads the text exactly as the
    // recognizer did.
    auto tree = QuorrelParser::parse(Rule::policies, text, options);
    if (!tree) return std::unexpected(std::vector<RawParseError>{syntax_error(tree.error(), text)});
    QUORREL_ASSERT(tree->roots().size() == 1, "policies rule always yields one pair");
    for (peg::NodeRef child : tree->root().children()) take(child);
  }
  // A single build error makes the result the error list, and every policy that did build is
  // discarded.
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return set;
}

[[nodiscard]] ParseResult parse_policies(std::string_view text) { return parse_shared_policies(shared_source(text)); }

}  // namespace quorrel::parser
