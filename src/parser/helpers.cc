/*
 * Reads spans, names and entity types out of the policy parse tree. The span functions measure
 * nodes, and the two searches find a rule below a node: one searches anywhere in pre-order, the
 * other only down a chain of single children. The segment functions split or join `::` names.
 * Entity types flow from extract_entity_type through name_entity_type, which looks first in a
 * per-thread store of recently read names, into make_entity_type, which hands the segments to the
 * Cedar name constructor and turns a refusal into an error located at the caller's range.
 */
#include "src/parser/helpers_internal.h"

#include <fmt/format.h>

#include "platform/base/text.h"

namespace quorrel::parser {

Span node_span(peg::NodeRef node) { return Span{node.start(), node.end()}; }

// The end is the start plus the length of the text with trailing blanks trimmed: "a + b   " at
// offset 0 has 8 bytes, trims to 5 and gives [0, 5).
Span chain_span(peg::NodeRef node) { return Span{node.start(), node.start() + trim_end(node.text()).size()}; }

std::optional<peg::NodeRef> find_descendant(peg::NodeRef node, Rule rule) {
  // Iterative pre-order: a stack of nodes still to visit, pushed in reverse.
  std::vector<peg::NodeRef> stack{node};
  // Children are pushed last to first, so child 0 is popped next and a whole left subtree is
  // searched before its right sibling.
  while (!stack.empty()) {
    const peg::NodeRef current = stack.back();
    stack.pop_back();
    if (current.is(rule)) return current;
    for (std::size_t i = current.child_count(); i > 0; --i) stack.push_back(current.child(i - 1));
  }
  return std::nullopt;
}

// The walk stops with nothing at the first node that is not the rule and has zero or several
// children. Because the tree is finite, the loop always ends.
std::optional<peg::NodeRef> sole_descendant(peg::NodeRef node, Rule rule) {
  while (true) {
    if (node.is(rule)) return node;
    if (node.child_count() != 1) return std::nullopt;
    node = node.child(0);
  }
}

std::string field_name(peg::NodeRef access_field) {
  // When there is no identifier child, leading dots and then blanks are dropped from the text, so
  // ". name" yields "name".
  if (auto ident = access_field.first_child(Rule::any_ident)) return std::string(ident->text());
  std::string_view text = access_field.text();
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  return std::string(trim(text));
}

std::vector<std::string> name_node_segments(peg::NodeRef name) {
  std::vector<std::string> out;
  // Each child gives one segment of its exact text. Only a childless name falls back to its
  // trimmed whole text, so the result always has at least one element.
  for (peg::NodeRef child : name.children()) out.emplace_back(child.text());
  if (out.empty()) out.emplace_back(trim(name.text()));
  return out;
}

std::vector<std::string> name_segments(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    // Consecutive separators give an empty piece: "a::::b" yields "a", "", "b". Text with no `::`,
    // including empty text, gives a single segment.
    const std::size_t cut = text.find("::");
    if (cut == std::string_view::npos) {
      out.emplace_back(trim(text));
      return out;
    }
    out.emplace_back(trim(text.substr(0, cut)));
    text.remove_prefix(cut + 2);
  }
}

std::string join_segments(const std::vector<std::string>& segments) {
  std::string out;
  for (const std::string& s : segments) {
    // Joining {"a", "", "b"} gives "a::::b", which is how a refused name is shown back in its
    // message.
    if (!out.empty()) out += "::";
    out += s;
  }
  return out;
}

[[nodiscard]] std::expected<cedar::EntityType, RawParseError> make_entity_type(const std::vector<std::string>& segments,
                                                                               std::uint64_t start, std::uint64_t end) {
  // An empty list has no base name, and calling back() on an empty vector is undefined, so it is
  // refused first.
  if (segments.empty()) return std::unexpected(RawParseError{"empty entity type name", start, end});
  // All segments but the last form the namespace path: {"Ns", "Photo"} gives path {"Ns"} and base
  // "Photo".
  const std::span<const std::string> path(segments.data(), segments.size() - 1);
  auto name = cedar::Name::from_segments(path, segments.back());
  if (!name) {
    return std::unexpected(RawParseError{
        fmt::format("invalid entity type `{}`: {}", join_segments(segments), name.error().message), start, end});
  }
  return cedar::EntityType(std::move(*name));
}

namespace {

// The entity types read last on this thread, by the text of their name.
// Bounded: a few entries of short names, replaced in turn.
struct CachedType {
  std::string text;
  cedar::EntityType type;
};
struct TypeCache {
  static constexpr std::size_t kEntries = 16;
  static constexpr std::size_t kLongestText = 128;
  std::vector<CachedType> entries;
  std::size_t next = 0;  // the entry replaced next once all are used
};

}  // namespace

[[nodiscard]] std::expected<cedar::EntityType, RawParseError> name_entity_type(peg::NodeRef name, std::uint64_t start,
                                                                               std::uint64_t end) {
  // thread_local gives each thread its own store, so lookups and replacements never touch another
  // thread's entries.
  thread_local TypeCache cache;
  const std::string_view text = name.text();
  // This is a linear scan over at most kEntries entries. The key is the raw node text, blanks and
  // comments included, so differently spaced spellings of one name are stored separately.
  for (const CachedType& entry : cache.entries) {
    if (entry.text == text) return entry.type;
  }
  auto type = make_entity_type(name_node_segments(name), start, end);
  // Only accepted types whose text is at most kLongestText bytes are stored. A refused name is
  // rebuilt on every call, so its error always carries the current start and end.
  if (type && text.size() <= TypeCache::kLongestText) {
    // The store fills to kEntries, then replaces in rotation: the 17th new name overwrites entry
    // 0, the 18th entry 1, and after entry 15 `next` wraps to 0.
    if (cache.entries.size() < TypeCache::kEntries) {
      cache.entries.push_back(CachedType{std::string(text), *type});
    } else {
      cache.entries[cache.next] = CachedType{std::string(text), *type};
      cache.next = (cache.next + 1) % TypeCache::kEntries;
    }
  }
  return type;
}

[[nodiscard]] std::expected<cedar::EntityType, RawParseError> extract_entity_type(peg::NodeRef node,
                                                                                  std::uint64_t start,
                                                                                  std::uint64_t end) {
  if (auto name = sole_descendant(node, Rule::name)) return name_entity_type(*name, start, end);
  // When the node is not a plain name, its whole trimmed text is split at `::` and passed to the
  // constructor unchanged.
  return make_entity_type(name_segments(trim(node.text())), start, end);
}

}  // namespace quorrel::parser
