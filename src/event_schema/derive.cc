// Queries over derived events: finding the event a predicate names, listing
// an event's leaf fields and declared paths, and the decision kinds.
#include "src/event_schema/derive.h"

#include <algorithm>
#include <utility>

namespace quorrel::event_schema {

const FieldMap* DerivedFieldNode::record() const {
  const Record* r = get_if<Record>();
  return r == nullptr ? nullptr : r->fields.get();
}

namespace {

using LeafList = std::vector<std::pair<std::vector<std::string>, FieldType>>;

// Depth first, each map in name order. Field trees are at most a few hundred
// levels deep (record nesting of the event schema plus the Cedar depth limit).
void collect_typed_leaves(const FieldMap& fields, std::vector<std::string>& path, LeafList& out) {
  for (const auto& [name, node] : fields) {
    path.push_back(name);
    if (const FieldMap* record = node.record()) {
      collect_typed_leaves(*record, path, out);
    } else if (const auto* leaf = node.get_if<DerivedFieldNode::Leaf>()) {
      out.emplace_back(path, FieldType{FieldType::Type{leaf->type}});
    } else if (const auto* types = node.get_if<DerivedFieldNode::EntityTypes>()) {
      out.emplace_back(path, FieldType{FieldType::EntityTypes{types->names}});
    }
    path.pop_back();
  }
}

void collect_paths(const FieldMap& fields, const std::string& prefix,
                   std::vector<std::string>& out) {
  for (const auto& [name, node] : fields) {
    std::string path = prefix.empty() ? name : prefix + "." + name;
    if (const FieldMap* record = node.record()) {
      collect_paths(*record, path, out);
    } else {
      out.push_back(std::move(path));
    }
  }
}

std::string join_dotted(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    out += path[i];
  }
  return out;
}

}  // namespace

LeafList DerivedEvent::leaf_fields() const {
  LeafList leaves;
  std::vector<std::string> path;
  collect_typed_leaves(fields, path, leaves);
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(leaves.size());
  for (std::size_t i = 0; i < leaves.size(); ++i) keys.emplace_back(join_dotted(leaves[i].first), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  LeafList sorted;
  sorted.reserve(leaves.size());
  for (const auto& key : keys) sorted.push_back(std::move(leaves[key.second]));
  return sorted;
}

std::vector<std::string> DerivedEvent::declared_paths() const {
  std::vector<std::string> paths;
  collect_paths(fields, "", paths);
  std::sort(paths.begin(), paths.end());
  return paths;
}

const DerivedEvent* DerivedEventSchema::get(const std::vector<std::string>& action_path,
                                            std::string_view action,
                                            std::string_view kind) const {
  for (const DerivedEvent& event : events) {
    if (event.action == action && event.kind == kind && event.action_path == action_path) {
      return &event;
    }
  }
  return nullptr;
}

std::vector<std::string> DerivedEventSchema::decision_kinds() const {
  std::vector<std::string> kinds;
  for (const DerivedEvent& event : events) {
    if (event.decision) kinds.push_back(event.kind);
  }
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  return kinds;
}

}  // namespace quorrel::event_schema
