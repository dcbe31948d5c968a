/*
 * Tests the runtime values and events declared in value.h, together with the uid parser from
 * value_internal.h. They cover Value's two equalities, Cedar decimal parsing, the uid text form
 * and its inverse, and NameMap's ordering, editing and bulk build at small and large sizes,
 * including past the intern table. They also cover how EventBuilder splits action text and fills
 * scope and fields, path and entity-attribute lookups, shared action heads, and the copy-on-write
 * independence of copies. Most tests are tables of cases run in a loop, each failure tagged with
 * its input.
 */
#include "src/interpreter/value.h"
#include "src/interpreter/value_internal.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "src/interpreter/testing.h"

namespace quorrel::interpreter {
namespace {

// Keeps the text exactly as written, so "1.50" and "1.5" stay distinct values that only dom_eq can
// equate.
Value dec(const char* text) { return Value::decimal(text); }
Value lng(std::int64_t n) { return Value::long_value(n); }
Value str(const char* text) { return Value::string(text); }

// Each case states both equalities. For example, 1.50 and 1.5 both parse to 15000 ten-thousandths,
// so dom_eq holds while their texts differ. 1.00000 has five fractional digits, is no Cedar
// decimal, and so compares as text. 1.5e0 against itself is unparsable yet equal byte for byte.
TEST(ValueTest, DomainAndStructuralEquality) {
  struct Case {
    Value a, b;
    bool dom_eq, structural;
  };
  // Sets compare position by position with duplicates kept, so {1,2} vs {2,1} and {1,1} vs {1}
  // differ under both equalities.
  const Case cases[] = {
      {dec("1.50"), dec("1.5"), true, false},
      {dec("-0.5"), dec("-0.50"), true, false},
      {dec("1.00000"), dec("1.0"), false, false},
      {dec("1.5e0"), dec("1.5e0"), true, true},
      {dec("1e5"), dec("1e5"), true, true},
      {dec("2.0"), lng(2), false, false},
      {lng(2), dec("2.0"), false, false},
      {Value::set({lng(1), lng(2)}), Value::set({lng(2), lng(1)}), false, false},
      {Value::set({lng(1), lng(1)}), Value::set({lng(1)}), false, false},
      {Value::set({dec("1.0")}), Value::set({dec("1.00")}), true, false},
      {Value::record({{"a", dec("1.0")}}), Value::record({{"a", dec("1.00")}}), true, false},
      {Value::record({{"a", lng(1)}}), Value::record({{"b", lng(1)}}), false, false},
      {Value::record({{"a", lng(1)}}), Value::record({{"a", lng(1)}, {"b", lng(1)}}), false, false},
      {Value::set({}), Value::record({}), false, false},
      {Value::entity("T", "a"), Value::entity("T", "a"), true, true},
      {Value::entity("T", "a"), Value::entity("U", "a"), false, false},
      {str("1.5"), dec("1.5"), false, false},
      {Value::null(), Value::null(), true, true},
      {Value::boolean(false), Value::boolean(true), false, false},
  };
  for (const Case& c : cases) {
    // Labels any failure below with the pair that produced it.
    SCOPED_TRACE(debug_string(c.a) + " vs " + debug_string(c.b));
    EXPECT_EQ(c.a.dom_eq(c.b), c.dom_eq);
    EXPECT_EQ(c.a == c.b, c.structural);
  }
}

// Values are in ten-thousandths: "0.0001" gives 1 and "007.5" gives 75000, since leading zeros are
// accepted. "922337203685477.5807" is exactly INT64_MAX and one more overflows. The negative side
// reaches .5808 because INT64_MIN's magnitude is one larger. Signs other than a single "-",
// missing digits on either side of the point, five fractional digits and exponents all give none.
TEST(ValueTest, CedarDecimalValue) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"1.5", 15000},
      {"-1.5", -15000},
      {"-0.5", -5000},
      {"-0.25", -2500},
      {"0.0001", 1},
      {"007.5", 75000},
      {"922337203685477.5807", std::numeric_limits<std::int64_t>::max()},
      {"922337203685477.5808", std::nullopt},
      {"-922337203685477.5808", std::numeric_limits<std::int64_t>::min()},
      {"-922337203685477.5809", std::nullopt},
      {"99999999999999999999.0", std::nullopt},
      {"1", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"-.5", std::nullopt},
      {"+1.5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.23456", std::nullopt},
      {"1e5", std::nullopt},
      {"1.5e3", std::nullopt},
      {"--1.5", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value::cedar_decimal_value(c.text), c.value) << c.text;
  }
}

TEST(ValueTest, UidTextRoundTrip) {
  struct Case {
    std::string id;
    std::string text;
  };
  const Case cases[] = {
      {"alice", R"(User::"alice")"},
      {"say \"hi\"", R"(User::"say \"hi\"")"},
      {"it's", R"(User::"it\'s")"},
      {"a\\b", R"(User::"a\\b")"},
      {"a\tb\r\n", R"(User::"a\tb\r\n")"},
      {std::string("a\0b", 3), R"(User::"a\0b")"},
      {"\x01\x7f", R"(User::"\u{1}\u{7f}")"},
      {"a\u00a0b", R"(User::"a\u{a0}b")"},
      {"a\u200bb", R"(User::"a\u{200b}b")"},
      {"a\ue000b", R"(User::"a\u{e000}b")"},
      {"\u0301a", R"(User::"\u{301}a")"},
      {"a\u0301", "User::\"a\u0301\""},
      {"é日本", "User::\"é日本\""},
      {"\\u{41}", R"(User::"\\u{41}")"},
      {"", R"(User::"")"},
  };
  for (const Case& c : cases) {
    Value entity = Value::entity("User", c.id);
    std::optional<std::string> text = value::value_uid_string(entity);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(value::uid_to_value(*text), entity) << c.text;
  }
  // Bytes that are not UTF-8 are kept, so such ids still round-trip and
  // stay distinct.
  Value odd = Value::entity("T", "a\xff\xfe");
  EXPECT_EQ(value::uid_to_value(*value::value_uid_string(odd)), odd);
  EXPECT_EQ(value::value_uid_string(Value::entity("Ns::Doc", "a\"b")), R"(Ns::Doc::"a\"b")");
  // A string that merely looks like a uid is not an entity, so it has no uid text.
  EXPECT_EQ(value::value_uid_string(str("User::\"a\"")), std::nullopt);
}

// The type is cut at the first `::"` and the id ends at the last `"`, with inner quotes taken
// literally. So A::"b"::"c" gives type A and id b"::"c, while a missing closing quote gives none.
TEST(ValueTest, UidToValue) {
  struct Case {
    const char* text;
    std::optional<Value> value;
  };
  const Case cases[] = {
      {R"(::"x")", Value::entity("", "x")},
      {R"(User::"")", Value::entity("User", "")},
      {R"(User::")", std::nullopt},
      {R"(User::"abc)", std::nullopt},
      {R"(alice)", std::nullopt},
      {R"(User::"a\nb")", Value::entity("User", "a\nb")},
      {R"(A::"x"y")", Value::entity("A", "x\"y")},
      {R"(A::"b"::"c")", Value::entity("A", "b\"::\"c")},
      {R"(Ns::User::"a")", Value::entity("Ns::User", "a")},
  };
  for (const Case& c : cases) EXPECT_EQ(value::uid_to_value(c.text), c.value) << c.text;
}

// The copy first shares every node with outer. Each mutable_record call unshares only the record
// it is called on: first copy's top record, then its "in" record. So outer, its set element and
// the separate inner value all keep x = 1.
TEST(ValueTest, CopiesAreIndependent) {
  Value inner = Value::record({{"x", lng(1)}});
  Value outer = Value::record({{"in", inner}, {"s", Value::set({inner})}});
  Value copy = outer;
  copy.mutable_record()->insert_or_assign("y", lng(2));
  (*copy.mutable_record())["in"].mutable_record()->insert_or_assign("x", lng(9));
  EXPECT_EQ(outer.as_record()->size(), 2u);
  EXPECT_EQ(outer.as_record()->at("in"), inner);
  EXPECT_EQ(*copy.as_record()->at("in").as_record()->at("x").as_long(), 9);
  EXPECT_EQ(*inner.as_record()->at("x").as_long(), 1);
}

// The names of a map, in iteration order.
std::vector<std::string> names_of(const Fields& fields) {
  // Collects each name in the order the map iterates.
  std::vector<std::string> out;
  for (const auto& [name, value] : fields) out.push_back(name);
  return out;
}

// The sorted list shows unsigned byte order. The empty name comes first, "a\0b" lies between "a"
// and "aa", and 0x7f precedes the UTF-8 bytes of é, which precede 0xff. The three orders take the
// append-at-end path, insertion at the front each time, and shifts in the middle.
TEST(NameMapTest, IteratesInByteOrderWhateverTheInsertionOrder) {
  using Names = std::vector<std::string>;
  const Names sorted = {"", "a", std::string("a\0b", 3), "aa", "b", "\x7f", "\xc3\xa9", "\xff"};
  const Names orders[] = {
      sorted,
      {sorted.rbegin(), sorted.rend()},
      {"b", "\xff", "", "aa", "\xc3\xa9", "a", std::string("a\0b", 3), "\x7f"},
  };
  for (const Names& order : orders) {
    Fields inserted;
    std::vector<std::pair<std::string, Value>> entries;
    for (std::size_t i = 0; i < order.size(); ++i) {
      inserted.emplace(order[i], lng(static_cast<std::int64_t>(i)));
      entries.emplace_back(order[i], lng(static_cast<std::int64_t>(i)));
    }
    EXPECT_EQ(names_of(inserted), sorted);
    // The names are distinct, so the bulk build must match emplace whether it takes the ascending
    // path or the sorting one.
    EXPECT_EQ(Fields::from_entries(entries), inserted);
    for (std::size_t i = 0; i < order.size(); ++i) {
      ASSERT_TRUE(inserted.contains(order[i]));
      EXPECT_EQ(inserted.at(order[i]), lng(static_cast<std::int64_t>(i)));
    }
    // "ab" lands between "aa" and "b", and "\xfe" just before "\xff", so each lookup finds a
    // neighbour and must reject it.
    EXPECT_EQ(inserted.find("ab"), inserted.end());
    EXPECT_EQ(inserted.count("\xfe"), 0u);
  }
}

TEST(NameMapTest, InsertsUpdatesAndErases) {
  // The list constructor goes through emplace, so the later "b" with 3 is ignored, unlike
  // from_entries below.
  Fields f{{"b", lng(1)}, {"a", lng(2)}, {"b", lng(3)}};  // the first of a name is kept
  EXPECT_EQ(f, (Fields{{"a", lng(2)}, {"b", lng(1)}}));
  EXPECT_FALSE(f.emplace("a", lng(9)).second);
  EXPECT_EQ(f.at("a"), lng(2));
  auto [it, added] = f.insert_or_assign("a", lng(9));
  EXPECT_FALSE(added);
  EXPECT_EQ(it->first, "a");
  EXPECT_EQ(it->second, lng(9));
  EXPECT_TRUE(f.insert_or_assign("c", lng(4)).second);
  // "0" sorts before every letter; operator[] on the absent "d" inserts a null value.
  f["0"] = lng(5);
  EXPECT_EQ(f["d"], Value::null());
  EXPECT_EQ(names_of(f), (std::vector<std::string>{"0", "a", "b", "c", "d"}));
  EXPECT_EQ(f.erase("b"), 1u);
  EXPECT_EQ(f.erase("b"), 0u);
  EXPECT_EQ(f.erase("0"), 1u);
  EXPECT_EQ(f.erase("d"), 1u);
  EXPECT_EQ(f, (Fields{{"c", lng(4)}, {"a", lng(9)}}));
  // Binding by value copies the pair, but its second member is still a reference to the entry, so
  // the assignment changes the map.
  for (auto [name, value] : f) value = str(name.c_str());  // iteration writes through
  EXPECT_EQ(f, (Fields{{"a", str("a")}, {"c", str("c")}}));

  // The last of a repeated name wins in a bulk build.
  EXPECT_EQ(Fields::from_entries({{"x", lng(1)}, {"y", lng(2)}, {"x", lng(3)}}),
            (Fields{{"x", lng(3)}, {"y", lng(2)}}));

  // Copies are independent; emptied maps equal fresh ones.
  Fields copy = f;
  // The copy's writes and its clear must leave f untouched.
  copy.insert_or_assign("a", lng(0));
  copy.clear();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy, Fields{});
  EXPECT_EQ(f.at("a"), str("a"));
}

// 7919 shares no factor with 3000, so (i * 7919) % 3000 visits each of 0..2999 once in scrambled
// order. Zero padding makes byte order equal numeric order. Inserts therefore shift entries, and
// from_entries takes its sorting path.
TEST(NameMapTest, LargeMapsInAnyOrder) {
  constexpr int kCount = 3000;
  std::vector<std::string> names;
  for (int i = 0; i < kCount; ++i) names.push_back(fmt::format("n{:05}", (i * 7919) % kCount));
  Fields inserted;
  std::vector<std::pair<std::string, Value>> entries;
  for (const std::string& name : names) {
    inserted.emplace(name, str(name.c_str()));
    entries.emplace_back(name, str(name.c_str()));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names_of(inserted), names);
  EXPECT_EQ(Fields::from_entries(std::move(entries)), inserted);
  // Erasing every even-indexed name leaves exactly 1500 names, each still mapped to its own text.
  for (int i = 0; i < kCount; i += 2) inserted.erase(names[i]);
  ASSERT_EQ(inserted.size(), std::size_t{kCount / 2});
  for (int i = 1; i < kCount; i += 2) EXPECT_EQ(inserted.at(names[i]), str(names[i].c_str()));
}

TEST(NameMapTest, NamesPastTheInternTableStillWork) {
  // Long names, and (after some 65,000 distinct ones) every new name, are
  // kept privately by their maps instead of in the process-wide table.
  const std::string long_name(300, 'x');
  Fields f;
  // Names rise in order, so each emplace hits the end check and appends.
  for (int i = 0; i < 70000; ++i) f.emplace(fmt::format("name{:05}", i), lng(i));  // appends
  f.emplace(long_name, lng(-1));
  // The copy must duplicate the privately kept names as well; writing one value in it leaves f's
  // untouched.
  Fields copy = f;
  copy.insert_or_assign("name69999", lng(0));
  EXPECT_EQ(f.size(), 70001u);
  EXPECT_EQ(f.at("name69999"), lng(69999));
  EXPECT_EQ(copy.at("name69999"), lng(0));
  EXPECT_EQ(copy.at(long_name), lng(-1));
  EXPECT_EQ(copy.find(long_name)->first, long_name);
  // A moved-to map keeps every entry of its source.
  Fields moved = std::move(copy);
  EXPECT_EQ(moved.at("name69998"), lng(69998));
}

// Only the last "::" ends the path; the rest is split with empty segments kept. "::view" has one
// empty segment, quotes stay in the id, and "A::" has an empty id.
TEST(EventTest, BuilderSplitsTheActionText) {
  struct Case {
    const char* action;
    std::vector<std::string> path;
    const char* id;
  };
  const Case cases[] = {
      {"view", {}, "view"},
      {"Ns::Action::view", {"Ns", "Action"}, "view"},
      {"::view", {""}, "view"},
      {"A::::view", {"A", ""}, "view"},
      {"Action::\"view\"", {"Action"}, "\"view\""},
      {"A::", {"A"}, ""},
  };
  for (const Case& c : cases) {
    Event e = Event::builder(c.action, "request").build();
    EXPECT_EQ(e.data.action_path(), c.path) << c.action;
    EXPECT_EQ(e.data.action(), c.id) << c.action;
    EXPECT_EQ(e.data.kind(), "request");
    EXPECT_EQ(e.timestamp, 0);
  }
}

// A repeated group and name overwrites, so input.a ends as 2. The request context's "input" group
// is separate from the field of the same name.
TEST(EventTest, BuilderPrincipalResourceAndGroups) {
  Event e = Event::builder("Action::view", "request")
                .principal(R"(User::"alice")")
                .resource(R"(Doc::"d")")
                .field("input", "a", lng(1))
                .field("input", "a", lng(2))
                .request_context("input", "a", str("x"))
                .build();
  EXPECT_EQ(e.scope.principal, Value::entity("User", "alice"));
  EXPECT_EQ(e.scope.resource, Value::entity("Doc", "d"));
  EXPECT_EQ(*e.data.field("callerPrincipal"), Value::entity("User", "alice"));
  EXPECT_EQ(*e.data.field("callerResource"), Value::entity("Doc", "d"));
  EXPECT_EQ(*e.data.field("input"), Value::record({{"a", lng(2)}}));
  EXPECT_EQ(e.data.request_context.at("input"), Value::record({{"a", str("x")}}));

  // A text that is no uid clears the scope entry but keeps the field.
  EventBuilder b = Event::builder("view", "request");
  // The second call finds no uid and clears the scope principal, but callerPrincipal keeps the
  // alice entity from the first call.
  b.principal(R"(User::"alice")").principal("alice");
  b.field("g", "x", lng(1));
  b.field("callerPrincipal", "x", lng(1));  // not a record: dropped
  Event f = std::move(b).build();
  EXPECT_EQ(f.scope.principal, std::nullopt);
  EXPECT_EQ(*f.data.field("callerPrincipal"), Value::entity("User", "alice"));
  EXPECT_EQ(*f.data.field("g"), Value::record({{"x", lng(1)}}));

  // With no earlier valid principal, no callerPrincipal field is ever created.
  Event g = Event::builder("view", "request").principal("alice").build();
  EXPECT_EQ(g.scope.principal, std::nullopt);
  EXPECT_EQ(g.data.field("callerPrincipal"), nullptr);
}

TEST(EventTest, FieldPathAndEntityAttributes) {
  Event e = Event::from_action_parts({"A"}, "x", "k");
  e.data.fields.emplace("a", lng(1));
  e.data.fields.emplace("r", Value::record({{"b", Value::record({{"c", str("deep")}})}}));
  // The key is the uid text value_uid_string gives for id al"ice, so the escaped quote must match
  // for lookups to find the record.
  e.data.entities.emplace(
      R"(User::"al\"ice")",
      value::EntityRecord{
          {}, {{"dept", str("eng")}, {"type", str("override")}, {"geo", Value::record({{"c", str("fr")}})}}});
  using Path = std::vector<std::string>;
  EXPECT_EQ(*e.data.field_path(Path{"a"}), lng(1));
  EXPECT_EQ(e.data.field_path(Path{"a", "b"}), nullptr);
  EXPECT_EQ(*e.data.field_path(Path{"r", "b", "c"}), str("deep"));
  EXPECT_EQ(e.data.field_path(Path{"r", "x"}), nullptr);
  EXPECT_EQ(e.data.field_path(Path{}), nullptr);
  EXPECT_EQ(e.data.field_path(Path{"missing"}), nullptr);

  struct Case {
    const char* type;
    const char* id;
    Path path;
    std::optional<Value> value;
  };
  // For al"ice, the record's own "type" attribute wins over the built-in one, while "id" is absent
  // there and falls back to the entity's id. For bob, who has no record, only the one-segment
  // paths "type" and "id" give anything.
  const Case cases[] = {
      {"User", "al\"ice", {"dept"}, str("eng")},
      {"User", "al\"ice", {"geo", "c"}, str("fr")},
      {"User", "al\"ice", {"geo", "x"}, std::nullopt},
      {"User", "al\"ice", {"dept", "x"}, std::nullopt},
      {"User", "al\"ice", {"type"}, str("override")},
      {"User", "al\"ice", {"id"}, str("al\"ice")},
      {"User", "al\"ice", {"name"}, std::nullopt},
      {"User", "bob", {"type"}, str("User")},
      {"User", "bob", {"id"}, str("bob")},
      {"User", "bob", {"type", "x"}, std::nullopt},
      {"User", "bob", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(e.data.resolve_entity_attr(c.type, c.id, c.path), c.value)
        << c.id << " " << (c.path.empty() ? "" : c.path[0]);
  }
}

TEST(EventTest, HeadsAreSharedAndComparedByContent) {
  // Built by parts and by the builder, these heads are equal, so they must share one interned
  // copy, checked by address below.
  Event a = Event::from_action_parts({"Ns", "Action"}, "view", "request");
  Event b = Event::builder("Ns::Action::view", "request").build();
  EXPECT_EQ(a, b);
  EXPECT_EQ(&a.data.head(), &b.data.head());
  // set_kind interns a new head for b only; a keeps its "request" head and the two events no
  // longer compare equal.
  b.data.set_kind("response");
  EXPECT_EQ(b.data.kind(), "response");
  EXPECT_EQ(b.data.action_path(), (std::vector<std::string>{"Ns", "Action"}));
  EXPECT_EQ(a.data.kind(), "request");
  EXPECT_NE(a, b);
  // Parts are length-prefixed in the table: these heads differ.
  Event c = Event::from_action_parts({"Ns::Action"}, "view", "request");
  Event d = Event::from_action_parts({"Ns"}, "Action::view", "request");
  EXPECT_NE(c.data.head(), a.data.head());
  EXPECT_NE(d.data.head(), a.data.head());
  EXPECT_NE(c.data.head(), d.data.head());
  // A default event points at the empty head, so every part reads as empty.
  Event e;
  EXPECT_TRUE(e.data.action_path().empty());
  EXPECT_EQ(e.data.action(), "");
  EXPECT_EQ(e.data.kind(), "");
  // A head too long for the table is kept by the event itself.
  const std::string id(1000, 'v');
  Event f = Event::from_action_parts({"A"}, id, "k");
  // Copying an event whose head is owned copies the head, yet the copy must compare equal.
  Event g = f;
  EXPECT_EQ(g.data.action(), id);
  EXPECT_EQ(f, g);
}

TEST(EventTest, CopiesShareNothingVisible) {
  // The copy shares the "input" record until mutable_record unshares it, so e still sees a = 1.
  Event e = Event::builder("view", "request").field("input", "a", lng(1)).build();
  Event copy = e;
  copy.data.fields.at("input").mutable_record()->insert_or_assign("a", lng(2));
  EXPECT_EQ(*e.data.field("input"), Value::record({{"a", lng(1)}}));
  EXPECT_EQ(*copy.data.field("input"), Value::record({{"a", lng(2)}}));
}

}  // namespace
}  // namespace quorrel::interpreter
