// Warnings for text that may not read as it runs: string literals and
// `like` patterns (as printed), and identifiers (attribute names, record
// keys, entity ids) that hold a BIDI control character, or else (identifiers
// only) a character outside printable ASCII and the General Security Profile
// for Identifiers, or else characters of more than one script. Each text gets
// at most one of these warnings, the first that applies; the profile warning
// names the first offending character only. A text is of one script when the
// scripts of its characters (their Script_Extensions, with Han widened to the
// Han-based writing systems and Common and Inherited counting as every
// script) have a script in common; a character of no script (unassigned,
// private use) has none in common with anything. Which characters the
// profile allows and which have no script come from tables read off the
// engine (lint_tables.h); the scripts themselves from ICU.
#include "platform/cedar/validator/lints_internal.h"

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <unicode/uscript.h>

#include "platform/base/utf8.h"
#include "platform/cedar/escape.h"
#include "platform/cedar/validator/lint_tables.h"
#include "platform/cedar/validator/validator_internal.h"

namespace cedar::validation {

namespace {

bool is_bidi_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

bool has_bidi(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (is_bidi_control(quorrel::decode_utf8(s, i))) return true;
  }
  return false;
}

bool in_ranges(std::span<const detail::CodePointRange> ranges, char32_t c) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const detail::CodePointRange& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

bool allowed_in_identifier(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c <= 0x7E;  // printable ASCII, without the table
  return in_ranges(identifier_allowed_ranges(), c);
}

// The first character of `s` an identifier should not hold.
std::optional<char32_t> first_disallowed(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = quorrel::decode_utf8(s, i);
    if (!allowed_in_identifier(c)) return c;
  }
  return std::nullopt;
}

bool single_script(std::string_view s) {
  std::optional<std::set<int>> common;  // absent: every script
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = quorrel::decode_utf8(s, i);
    // A character of no script shares none with anything (every ASCII
    // character has one).
    if (c >= 0x80 && in_ranges(scriptless_ranges(), c)) return false;
    UScriptCode codes[64];
    UErrorCode status = U_ZERO_ERROR;
    int n = uscript_getScriptExtensions(static_cast<UChar32>(c), codes, 64, &status);
    if (U_FAILURE(status) || n <= 0) continue;
    std::set<int> scripts;
    for (int k = 0; k < n; ++k) {
      int code = codes[k];
      // Unknown here is a character newer than ICU's data (the engine gives
      // it a script we cannot look up): it is left out, like Common.
      if (code == USCRIPT_COMMON || code == USCRIPT_INHERITED || code == USCRIPT_UNKNOWN) {
        scripts.clear();
        break;
      }
      scripts.insert(code);
      if (code == USCRIPT_HAN) scripts.insert({USCRIPT_HAN_WITH_BOPOMOFO, USCRIPT_JAPANESE, USCRIPT_KOREAN});
      if (code == USCRIPT_HIRAGANA || code == USCRIPT_KATAKANA) scripts.insert(USCRIPT_JAPANESE);
      if (code == USCRIPT_HANGUL) scripts.insert(USCRIPT_KOREAN);
      if (code == USCRIPT_BOPOMOFO) scripts.insert(USCRIPT_HAN_WITH_BOPOMOFO);
    }
    if (scripts.empty()) continue;
    if (!common) {
      common = std::move(scripts);
    } else {
      std::set<int> both;
      for (int x : *common) {
        if (scripts.contains(x)) both.insert(x);
      }
      common = std::move(both);
      if (common->empty()) return false;
    }
  }
  return true;
}

void lint_text(const std::string& pid, std::string_view text, bool identifier, const std::optional<Loc>& loc,
               std::vector<Finding>& out) {
  std::string what = identifier ? fmt::format("identifier `{}`", text) : fmt::format("string `\"{}\"`", text);
  if (has_bidi(text)) {
    out.push_back(Finding{FindingKind::BidiCharacters, pid,
                          fmt::format("for policy `{}`, {} contains BIDI control characters", pid, what), std::nullopt,
                          labels_of(loc)});
  } else if (auto bad = identifier ? first_disallowed(text) : std::nullopt) {
    // Both texts as Rust's escape_debug writes them: the identifier as a
    // string, the character alone (a combining mark escaped too).
    std::string c;
    append_escaped_char(c, *bad, /*at_start=*/true);
    out.push_back(Finding{FindingKind::NonIdentifierCharacter, pid,
                          fmt::format("for policy `{}`, identifier `{}` contains the character `{}` which is not a "
                                      "printable ASCII character and falls outside of the General Security Profile "
                                      "for Identifiers",
                                      pid, escape_debug(text), c),
                          std::nullopt, labels_of(loc)});
  } else if (!single_script(text)) {
    out.push_back(Finding{FindingKind::MixedScripts, pid,
                          fmt::format("for policy `{}`, {} contains mixed scripts", pid, what), std::nullopt,
                          labels_of(loc)});
  }
}

}  // namespace

void lint_policy(const Template& policy, std::vector<Finding>& out) {
  const std::string& pid = policy.id;
  auto scope_uid = [&](const EntityReference& r) {
    if (const auto* u = std::get_if<EntityUIDRef>(&r)) lint_text(pid, (*u)->eid().view(), true, (*u)->loc(), out);
  };
  for (const EntityVarConstraint* c : {&policy.principal, &policy.resource}) {
    if (const auto* in = std::get_if<scope::In>(c)) scope_uid(in->ref);
    if (const auto* eq = std::get_if<scope::Eq>(c)) scope_uid(eq->ref);
    if (const auto* ii = std::get_if<scope::IsIn>(c)) scope_uid(ii->ref);
  }
  if (const auto* eq = std::get_if<scope::ActionEq>(&policy.action))
    lint_text(pid, eq->uid->eid().view(), true, eq->uid->loc(), out);
  if (const auto* in = std::get_if<scope::ActionIn>(&policy.action)) {
    for (const auto& u : in->uids) lint_text(pid, u->eid().view(), true, u->loc(), out);
  }
  std::vector<const Expr*> stack{&policy.condition};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    switch (e->tag()) {
      case Expr::Tag::Lit: {
        const Literal& v = e->as<expr::Lit>()->value;
        switch (tag_of(v)) {
          case LiteralTag::Bool:
          case LiteralTag::Long: break;
          case LiteralTag::String: lint_text(pid, std::get<Str>(v).view(), false, e->loc, out); break;
          case LiteralTag::EntityUid: lint_text(pid, std::get<EntityUIDRef>(v)->eid().view(), true, e->loc, out); break;
        }
        break;
      }
      case Expr::Tag::GetAttr: lint_text(pid, e->as<expr::GetAttr>()->attr.view(), true, e->loc, out); break;
      case Expr::Tag::HasAttr: lint_text(pid, e->as<expr::HasAttr>()->attr.view(), true, e->loc, out); break;
      case Expr::Tag::Record:
        for (const auto& [key, value] : e->as<expr::Record>()->entries) lint_text(pid, key.view(), true, e->loc, out);
        break;
      case Expr::Tag::Like: lint_text(pid, e->as<expr::Like>()->pattern.to_string(), false, e->loc, out); break;
      // Kinds with no text the lints read.
      case Expr::Tag::VarRef:
      case Expr::Tag::SlotRef:
      case Expr::Tag::If:
      case Expr::Tag::And:
      case Expr::Tag::Or:
      case Expr::Tag::UnaryApp:
      case Expr::Tag::BinaryApp:
      case Expr::Tag::ExtensionFunctionApp:
      case Expr::Tag::Is:
      case Expr::Tag::Set: break;
    }
    std::vector<const Expr*> kids;
    for_each_child(*e, [&](const Expr& c) { kids.push_back(&c); });
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
}

}  // namespace cedar::validation
