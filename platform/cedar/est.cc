// Writing a policy as EST JSON. The writer mirrors the text printer: a node
// expands into text pieces and child nodes on one explicit stack, so deep and
// long trees are written without recursion. Each node is an object with one
// key naming its kind (`==`, `&&`, `.`, `Value`, `Var`, an extension
// function's name, ...) and its operands inside. Strings go through the JSON
// library's escaper with invalid UTF-8 replaced, never by hand, so the output
// always reads back.
#include "platform/cedar/est.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base/tag.h"
#include "platform/cedar/utf8.h"

namespace cedar {
namespace {

using nlohmann::json;

// Serializes through nlohmann::json compactly (indent -1) with ensure_ascii off, so non-ASCII text
// stays UTF-8. The replace error handler turns invalid UTF-8 bytes into U+FFFD instead of
// throwing. The result includes the surrounding quotes, so callers never add their own.
std::string json_string(std::string_view s) {
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The doubled braces are fmt escapes for literal braces. Type and id both go through
// `json_string`, so a quote inside an id cannot end the string early.
std::string uid_json(const EntityUID& uid) {
  return fmt::format(R"({{"type":{},"id":{}}})", json_string(uid.type().to_string()), json_string(uid.eid().view()));
}

// Booleans and integers are written bare and strings quoted. An entity uid is wrapped in
// `__entity`, a form the reader's `read_uid` accepts with or without the wrapper.
std::string literal_json(const Literal& lit) {
  struct Visitor {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t n) const { return fmt::format("{}", n); }
    std::string operator()(const Str& s) const { return json_string(s.view()); }
    std::string operator()(const EntityUIDRef& uid) const { return R"({"__entity":)" + uid_json(*uid) + "}"; }
  };
  return std::visit(Visitor{}, lit);
}

std::string_view unary_key(UnaryOp op) {
  switch (op) {
    case UnaryOp::Not: return "!";
    case UnaryOp::Neg: return "neg";
    case UnaryOp::IsEmpty: return "isEmpty";
  }
  return "";
}

// Iterative writer: a stack of text pieces and nodes still to write.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  // Each loop pops one item. Text is appended to `out_`, while a node is replaced by its pieces.
  // Because `expand` pushes those pieces reversed, the next pop is the node's first piece, so the
  // output follows listing order. Example: for `a && b`, the opening text is written, then `a` is
  // fully expanded, before `,"right":` is popped. The tree's depth costs stack entries, not call
  // frames.
  void write(const Expr& root) {
    stack_.push_back(Item{{}, &root});
    while (!stack_.empty()) {
      // The item is moved into a local before popping, so `expand` can push onto `stack_` (and
      // reallocate it) without touching the item being expanded.
      Item item = std::move(stack_.back());
      stack_.pop_back();
      if (item.node) {
        expand(*item.node);
      } else {
        out_ += item.text;
      }
    }
  }

 private:
  // Either literal text (node null) or a pointer into the tree given to `write`, which must
  // outlive the call.
  struct Item {
    std::string text;
    const Expr* node = nullptr;
  };
  static Item t(std::string s) { return Item{std::move(s), nullptr}; }
  static Item n(const Expr& e) { return Item{{}, &e}; }

  // Shared shape for `&&`, `||` and every binary operator: {"key":{"left":L,"right":R}}. The key
  // is escaped with its quotes, and the closing "}}" ends both objects.
  static void binary(std::vector<Item>& seq, std::string_view key, const Expr& l, const Expr& r) {
    seq.push_back(t(fmt::format(R"({{{}:{{"left":)", json_string(key))));
    seq.push_back(n(l));
    seq.push_back(t(R"(,"right":)"));
    seq.push_back(n(r));
    seq.push_back(t("}}"));
  }
  // Comma-separated array of child nodes; an empty vector gives "[]".
  static void array(std::vector<Item>& seq, const std::vector<Expr>& elems) {
    seq.push_back(t("["));
    for (std::size_t i = 0; i < elems.size(); ++i) {
      if (i > 0) seq.push_back(t(","));
      seq.push_back(n(elems[i]));
    }
    seq.push_back(t("]"));
  }

  // Lists this node's pieces in order in a local vector, then hands them to `stack_` reversed.
  // Children are only referenced here, never visited, so one call costs work proportional to this
  // node alone.
  void expand(const Expr& e) {
    std::vector<Item> seq;
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, expr::Lit>) {
            seq.push_back(t(R"({"Value":)" + literal_json(k.value) + "}"));
          } else if constexpr (std::is_same_v<K, expr::VarRef>) {
            seq.push_back(t(fmt::format(R"({{"Var":"{}"}})", var_name(k.var))));
          } else if constexpr (std::is_same_v<K, expr::SlotRef>) {
            seq.push_back(t(fmt::format(R"({{"Slot":"{}"}})", slot_name(k.slot))));
          } else if constexpr (std::is_same_v<K, expr::If>) {
            seq.push_back(t(R"({"if-then-else":{"if":)"));
            seq.push_back(n(*k.cond));
            seq.push_back(t(R"(,"then":)"));
            seq.push_back(n(*k.then_expr));
            seq.push_back(t(R"(,"else":)"));
            seq.push_back(n(*k.else_expr));
            seq.push_back(t("}}"));
          } else if constexpr (std::is_same_v<K, expr::And>) {
            binary(seq, "&&", *k.left, *k.right);
          } else if constexpr (std::is_same_v<K, expr::Or>) {
            binary(seq, "||", *k.left, *k.right);
          } else if constexpr (std::is_same_v<K, expr::UnaryApp>) {
            seq.push_back(t(fmt::format(R"({{{}:{{"arg":)", json_string(unary_key(k.op)))));
            seq.push_back(n(*k.arg));
            seq.push_back(t("}}"));
          } else if constexpr (std::is_same_v<K, expr::BinaryApp>) {
            binary(seq, binary_op_name(k.op), *k.left, *k.right);
          } else if constexpr (std::is_same_v<K, expr::ExtensionFunctionApp>) {
            seq.push_back(t("{" + json_string(k.fn.to_string()) + ":"));
            array(seq, k.args);
            seq.push_back(t("}"));
          } else if constexpr (std::is_same_v<K, expr::GetAttr> || std::is_same_v<K, expr::HasAttr>) {
            // Attribute access and `has` share one shape and differ only in the key. The attribute
            // name is escaped text, not a child node.
            constexpr std::string_view key = std::is_same_v<K, expr::GetAttr> ? "." : "has";
            seq.push_back(t(fmt::format(R"({{"{}":{{"left":)", key)));
            seq.push_back(n(*k.expr));
            seq.push_back(t(R"(,"attr":)" + json_string(k.attr.view()) + "}}"));
          } else if constexpr (std::is_same_v<K, expr::Like>) {
            seq.push_back(t(R"({"like":{"left":)"));
            seq.push_back(n(*k.expr));
            // The pattern is built here as one text piece. A wildcard is the string "Wildcard",
            // and each literal character is re-encoded as UTF-8 in its own object, so `a*` gives
            // [{"Literal":"a"},"Wildcard"].
            std::string pattern = R"(,"pattern":[)";
            bool first = true;
            for (const PatternElem& el : k.pattern.elems()) {
              if (!first) pattern += ",";
              first = false;
              if (el.is_wildcard()) {
                pattern += R"("Wildcard")";
              } else {
                std::string c;
                append_utf8(c, el.ch);
                pattern += R"({"Literal":)" + json_string(c) + "}";
              }
            }
            seq.push_back(t(pattern + "]}}"));
          } else if constexpr (std::is_same_v<K, expr::Is>) {
            seq.push_back(t(R"({"is":{"left":)"));
            seq.push_back(n(*k.expr));
            seq.push_back(t(R"(,"entity_type":)" + json_string(k.type.to_string()) + "}}"));
          } else if constexpr (std::is_same_v<K, expr::Set>) {
            seq.push_back(t(R"({"Set":)"));
            array(seq, k.elems);
            seq.push_back(t("}"));
          } else if constexpr (std::is_same_v<K, expr::Record>) {
            seq.push_back(t(R"({"Record":{)"));
            for (std::size_t i = 0; i < k.entries.size(); ++i) {
              // Entries keep the vector's order. Each key is escaped, and every key after the
              // first is preceded by a comma.
              seq.push_back(t((i > 0 ? "," : "") + json_string(k.entries[i].first.view()) + ":"));
              seq.push_back(n(k.entries[i].second));
            }
            seq.push_back(t("}}"));
          } else {
            static_assert(quorrel::unhandled<K>);
          }
        },
        e.kind);
    // Reversed so that seq.front() ends on top of the stack.
    for (auto it = seq.rbegin(); it != seq.rend(); ++it) stack_.push_back(std::move(*it));
  }

  std::string& out_;
  std::vector<Item> stack_;
};

// Yields only the member pair, without braces: `"entity":{...}` for a fixed uid, or `"slot":"..."`
// named by the slot's id. The caller places it inside the constraint object.
std::string reference_json(const EntityReference& ref) {
  if (const auto* uid = std::get_if<EntityUIDRef>(&ref)) return R"("entity":)" + uid_json(**uid);
  return fmt::format(R"("slot":"{}")", slot_name(std::get<Slot>(ref).id));
}

// Any is written as All; In and Eq carry a reference; Is carries a type. The remaining alternative
// adds the reference inside an `in` object.
std::string entity_constraint_json(const EntityVarConstraint& c) {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, scope::Any>) {
          return R"({"op":"All"})";
        } else if constexpr (std::is_same_v<K, scope::In>) {
          return R"({"op":"in",)" + reference_json(k.ref) + "}";
        } else if constexpr (std::is_same_v<K, scope::Eq>) {
          return R"({"op":"==",)" + reference_json(k.ref) + "}";
        } else if constexpr (std::is_same_v<K, scope::Is>) {
          return R"({"op":"is","entity_type":)" + json_string(k.type->to_string()) + "}";
        } else {
          return R"({"op":"is","entity_type":)" + json_string(k.type->to_string()) + R"(,"in":{)" +
                 reference_json(k.ref) + "}}";
        }
      },
      c);
}

// With exactly one uid, `in` uses the single `entity` member; with more it uses an `entities`
// array, e.g. {"op":"in","entities":[A,B]}. Any other alternative is written as All.
std::string action_constraint_json(const ActionVarConstraint& c) {
  if (const auto* eq = std::get_if<scope::ActionEq>(&c)) return R"({"op":"==","entity":)" + uid_json(*eq->uid) + "}";
  if (const auto* in = std::get_if<scope::ActionIn>(&c)) {
    if (in->uids.size() == 1) return R"({"op":"in","entity":)" + uid_json(*in->uids[0]) + "}";
    std::string out = R"({"op":"in","entities":[)";
    for (std::size_t i = 0; i < in->uids.size(); ++i) {
      if (i > 0) out += ",";
      out += uid_json(*in->uids[i]);
    }
    return out + "]}";
  }
  return R"({"op":"All"})";
}

}  // namespace

std::string expr_to_est(const Expr& e) {
  std::string out;
  Writer(out).write(e);
  return out;
}

// Members are written in a fixed order: effect, principal, action, resource, conditions, and
// annotations last.
std::string policy_to_est(const Template& policy) {
  std::string out = R"({"effect":)";
  out += policy.effect == Effect::Permit ? R"("permit")" : R"("forbid")";
  out += R"(,"principal":)" + entity_constraint_json(policy.principal);
  out += R"(,"action":)" + action_constraint_json(policy.action);
  out += R"(,"resource":)" + entity_constraint_json(policy.resource);
  out += R"(,"conditions":[{"kind":"when","body":)";
  // The condition goes straight into `out` after the text already built, so it lands as the `when`
  // body.
  Writer(out).write(policy.condition);
  out += "}]";
  if (!policy.annotations.empty()) {
    out += R"(,"annotations":{)";
    bool first = true;
    for (const auto& [key, annotation] : policy.annotations) {
      if (!first) out += ",";
      first = false;
      // Only each annotation's value is written, with both key and value escaped.
      out += json_string(key.view()) + ":" + json_string(annotation.value.view());
    }
    out += "}";
  }
  out += "}";
  return out;
}

}  // namespace cedar
