// The typechecker: the type of a policy's expression in one request
// environment, with the findings of its errors.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/cedar/expr.h"
#include "platform/cedar/printer.h"
#include "platform/cedar/schema/validator_schema.h"
#include "platform/cedar/validator/request_env_internal.h"
#include "platform/cedar/validator/types.h"
#include "platform/cedar/validator/types_internal.h"
#include "platform/cedar/validator/validator.h"
#include "platform/cedar/validator/validator_internal.h"

namespace cedar::validation {

// Hint kinds a finding can carry. A `HelpFn` picks one from the actual type of a mismatched
// expression, and `help_text` turns it into the finding's help text.
enum class Help {
  None,
  TryUsingEqEmpty,
  TryUsingIs,
  TryUsingIn,
  TryUsingHas,
  TryUsingLike,
  TryUsingContains,
  TryUsingSingleContains,
  TypeTestNotSupported,
  Concat,
  SetOps
};

// The help text of a finding; none for `Help::None`.
std::optional<std::string> help_text(Help h);

using HelpFn = Help (*)(const ValidatorType&);
// Default `HelpFn` for `expect` and `expect_one_of`: it ignores the type and asks for no help
// text.
inline Help no_help(const ValidatorType&) { return Help::None; }

// Checks the expressions of one policy in the environment last set, adding
// its findings to `sink`.
class Checker {
 public:
  // `schema`, `pid` and `sink` are held by reference, so each must outlive the Checker.
  Checker(const ValidatorSchema& schema, const std::string& pid, Sink& sink)
      : schema_(schema), pid_(pid), sink_(sink) {}

  // Stores a pointer to `env`, which must outlive the checks that follow; `env_` stays null until
  // this is first called. The cached receiver types depend on the environment, so they are dropped
  // here, while `printed_` is kept because an expression's printed text does not depend on it.
  void set_env(const Env& env) {
    env_ = &env;
    receiver_types_.clear();
  }

  Ans check(const Expr& e, const Caps& prior);
  Ans expect(const Expr& e, const Caps& prior, const ValidatorType& expected, HelpFn help = no_help);
  Ans expect_one_of(const Expr& e, const Caps& prior, const std::vector<ValidatorType>& expected,
                    HelpFn help = no_help);
  // `left && right` where `left` is already checked.
  Ans and_step(Ans left, const Expr& right, const Caps& prior);
  // `left && right` from the answers of both sides.
  static Ans and_result(Ans left, Ans r);

 private:
  // Every finding is tagged with this policy's id and labelled from `loc`, then appended to the
  // shared sink.
  void error(FindingKind kind, std::string message, std::optional<std::string> help, const std::optional<Loc>& loc) {
    sink_.add(Finding{kind, pid_, std::move(message), std::move(help), labels_of(loc)});
  }
  // Builds a message such as "for policy `p`, unexpected type: expected Long but saw String",
  // located at `e`'s source location.
  void unexpected(const Expr& e, const std::string& expected, const ValidatorType& actual, Help help) {
    error(FindingKind::UnexpectedType,
          fmt::format("for policy `{}`, unexpected type: expected {} but saw {}", pid_, expected, display_type(actual)),
          help_text(help), e.loc);
  }
  void incompatible(const std::optional<Loc>& loc, std::vector<ValidatorType> types, LubHint hint,
                    std::string_view context);

  // Memoizes `print_expr` per node address, so each node is printed at most once for the Checker's
  // life. The returned reference stays valid as the map grows, because `unordered_map` never moves
  // its elements.
  const std::string& text_of(const Expr& e) {
    auto it = printed_.find(&e);
    if (it == printed_.end()) it = printed_.emplace(&e, print_expr(e)).first;
    return it->second;
  }
  // Capability key for an attribute. A receiver printed as `principal` with attribute `age` gives
  // "aprincipal", a NUL byte, then "age". The leading "a" keeps attribute keys apart from tag
  // keys, and the NUL separates the receiver text from the name.
  std::string attr_cap(const Expr& e, std::string_view attr) { return "a" + text_of(e) + '\0' + std::string(attr); }
  // Capability key for a tag: it is built like `attr_cap`, but with a leading "t" and the printed
  // tag expression in place of an attribute name.
  std::string tag_cap(const Expr& e, const Expr& tag) { return "t" + text_of(e) + '\0' + text_of(tag); }

  Ans check_node(const Expr& e, const Caps& prior);
  [[gnu::noinline]] Ans check_lit(const Expr& e, const Caps& prior);
  [[gnu::noinline]] Ans check_var(const Expr& e, const Caps& prior);
  [[gnu::noinline]] Ans check_slot(const Expr& e, const Caps& prior);
  [[gnu::noinline]] Ans check_if(const Expr& e, const Caps& prior);
  [[gnu::noinline]] Ans check_unary(const Expr& e, const Caps& prior);
  [[gnu::noinline]] Ans check_like(const Expr& e, const Caps& prior);
  [[gnu::noinline]] Ans check_is(const Expr& e, const Caps& prior);
  [[gnu::noinline]] Ans check_set(const Expr& e, const Caps& prior);
  [[gnu::noinline]] Ans check_record(const Expr& e, const Caps& prior);
  [[gnu::noinline]] Ans check_chain(const Expr& e, const Caps& prior);
  [[gnu::noinline]] Ans or_step(Ans left, const Expr& right, const Caps& prior);
  [[gnu::noinline]] Ans arith_step(const Expr& e, BinaryOp op, Ans left, const Expr& left_expr, const Expr& right,
                                   const Caps& prior);
  [[gnu::noinline]] Ans check_binary(const Expr& e, const expr::BinaryApp& b, const Caps& prior);
  [[gnu::noinline]] Ans check_in(const Expr& e, const expr::BinaryApp& b, const Caps& prior);
  [[gnu::noinline]] Ans check_get_attr(const Expr& e, const expr::GetAttr& g, const Caps& prior);
  [[gnu::noinline]] Ans check_has_attr(const Expr& e, const expr::HasAttr& h, const Caps& prior);
  [[gnu::noinline]] Ans check_ext_call(const Expr& e, const expr::ExtensionFunctionApp& f, const Caps& prior);
  ValidatorType equality_type(const Expr& l, const TypeRef& lt, const Expr& r, const TypeRef& rt);
  std::optional<ValidatorType> in_type(const Expr& l, const ValidatorType& lt, const Expr& r, const ValidatorType& rt);
  std::string attribute_access(const Expr& receiver, std::string_view attr, bool& on_context);
  const ValidatorAttributes* entity_attrs(const ValidatorType& t);
  std::optional<EntityUIDRef> uid_of(const Expr& e);

  const ValidatorSchema& schema_;
  const std::string& pid_;
  Sink& sink_;
  const Env* env_ = nullptr;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  // Cache used by `text_of`, keyed by node address.
  std::unordered_map<const Expr*, std::string> printed_;
  // Receiver types kept per node; `set_env` empties this map because the types depend on the
  // environment.
  std::unordered_map<const Expr*, TypeRef> receiver_types_;
  std::string last_guard_;
};

}  // namespace cedar::validation
