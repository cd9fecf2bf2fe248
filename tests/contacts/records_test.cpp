/*
 * Pins down how contact records, relay answers and the cache file are read from JSON, and how the
 * cache is written back. Much of the input goes through two paths: the raw text, where a refusal
 * carries line and column, and a value already parsed by nlohmann::json, where no position is left
 * to report. Error texts are compared word for word, so their wording and columns count as
 * behaviour. The cache tests close the circle by writing a Buch, reading it back and comparing the
 * two. The tests share helpers and constants but no mutable state, so they can run in any order.
 */
#include "contacts/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include "base/json.hpp"
#include <random>

namespace {

using friends::Blockiert;
using friends::Buch;
using friends::Einladung;
using friends::Friend;
using friends::FriendDevice;
using friends::Request;
using friends::Richtung;

// Picks the reader in the table tests, since readers with different result types can't sit in one
// table column. A new kind also needs a case in outcome().
enum class Rec { Friend, Device, Request, Blockiert, Einladung };

// Reads `text` as one record of `kind` from text or from the parsed value;
// "" on success, else the error text.
std::string outcome(Rec kind, const std::string& text, bool from_text) {
  // Generic so that the argument type selects the reader's overload: a string_view takes the text
  // path, a json object the value path. Both record types and results vary per call, and only the
  // error text comes out.
  auto go = [&](auto&& reader) -> std::string {
    if (from_text) {
      auto r = reader(std::string_view(text));
      return r ? "" : r.error().text();
    }
    // nlohmann::json::parse throws on malformed text, so input passed with from_text false must be
    // valid JSON; syntax errors are tested through the text path alone.
    auto r = reader(nlohmann::json::parse(text));
    return r ? "" : r.error().text();
  };
  switch (kind) {
    case Rec::Friend: return go([](auto&& src) { return friends::read_friend(src); });
    case Rec::Device: return go([](auto&& src) { return friends::read_device(src); });
    case Rec::Request: return go([](auto&& src) { return friends::read_request(src); });
    case Rec::Blockiert: return go([](auto&& src) { return friends::read_blockiert(src); });
    case Rec::Einladung: return go([](auto&& src) { return friends::read_einladung(src); });
  }
  // Reached only for a kind outside the enumerators. "?" is neither "" nor one of the expected
  // error texts, so such a call can't pass as a success.
  return "?";
}

// Feeds the same documents through both paths and expects equal records, covering object form,
// array form and the defaults for fields left out.
TEST(ContactRecords, DefaultsAndBothForms) {
  for (bool from_text : {true, false}) {
    SCOPED_TRACE(from_text ? "text" : "value");
    auto parse = [&](auto reader, const char* t) {
      // Both branches of the conditional have to agree on a type, so this also ties the two
      // overloads of a reader to a common result type.
      auto r = from_text ? reader(std::string_view(t)) : reader(nlohmann::json::parse(t));
      EXPECT_TRUE(r.has_value()) << t << ": " << (r ? "" : r.error().text());
      using T = std::remove_cvref_t<decltype(*r)>;
      // A failed read has already been recorded by the EXPECT above; returning an empty record
      // avoids dereferencing a result without a value and lets the remaining checks run.
      return r ? *r : T{};
    };
    auto rf = [](auto&& s) { return friends::read_friend(s); };
    auto rr = [](auto&& s) { return friends::read_request(s); };
    auto rb = [](auto&& s) { return friends::read_blockiert(s); };
    auto re = [](auto&& s) { return friends::read_einladung(s); };

    // An empty vnid is accepted as long as the key is there; leaving the key out is refused, as
    // RefusalsNameTheFault shows.
    EXPECT_EQ(parse(rf, R"({"vnid":""})"), Friend{});
    // Array elements fill the fields by position, and a short array leaves the rest at their
    // defaults. For Friend one element is enough, because only the first is required.
    EXPECT_EQ(parse(rf, R"(["123456789"])"), Friend{.vnid = "123456789"});
    // The initializer order is also the order of the array form: vnid, name, seit, online,
    // gesehen, person, handle, geraete, quelle. Reordering the struct's fields would break both.
    // 18446744073709551615 is 2^64 - 1, the largest u64, and would lose digits if it passed
    // through a double.
    Friend full{"123456789", "Ana", 7, true, 18446744073709551615ull, "p1", "ana", {{"987654321", "Büro", true, 3}}, "suche"};
    // Keys may come in any order and unknown ones are skipped with all their nesting. "Vnid"
    // counts as unknown because case matters; taken for vnid, its number 5 would be refused. The
    // device is in array form inside an object here, and the other way round in the next check, so
    // the two forms mix freely.
    EXPECT_EQ(parse(rf, R"({"quelle":"suche","geraete":[["987654321","Büro",true,3]],"handle":"ana","person":"p1",
                "gesehen":18446744073709551615,"online":true,"seit":7,"name":"Ana","vnid":"123456789","Vnid":5,
                "x":{"a":[[1,{"b":[]}],null]}})"),
              full);
    EXPECT_EQ(parse(rf, R"(["123456789","Ana",7,true,18446744073709551615,"p1","ana",[{"vnid":"987654321","label":"Büro","online":true,"gesehen":3}],"suche"])"),
              full);

    // richtung has no default and is fourth in the array form, so the shortest accepted array has
    // four elements, with name and wann filled in ahead of it.
    Request in{.vnid = "123456789", .richtung = Richtung::Eingehend};
    EXPECT_EQ(parse(rr, R"({"vnid":"123456789","richtung":"eingehend"})"), in);
    EXPECT_EQ(parse(rr, R"(["123456789","",0,"eingehend"])"), in);
    Request out{.vnid = "123456789", .richtung = Richtung::Ausgehend};
    // von_vnid is a second spelling of vnid and fills the same field.
    EXPECT_EQ(parse(rr, R"({"von_vnid":"123456789","richtung":"ausgehend"})"), out);
    // A direction may also be written as an object whose single key is the variant name and whose
    // value is null.
    EXPECT_EQ(parse(rr, R"({"vnid":"123456789","richtung":{"ausgehend":null}})"), out);
    // The extra parentheses around the expected record are needed: the preprocessor doesn't treat
    // braces as grouping, so the commas inside would otherwise split the macro's arguments.
    EXPECT_EQ(parse(rr, R"(["1","n",18446744073709551615,"ausgehend","m",true,"p","h","q"])"),
              (Request{"1", "n", 18446744073709551615ull, Richtung::Ausgehend, "m", true, "p", "h", "q"}));

    // Unlike Friend and Request, Blockiert and Einladung have no required field, so an empty
    // object and an empty array both read as the default record.
    EXPECT_EQ(parse(rb, "{}"), Blockiert{});
    EXPECT_EQ(parse(rb, "[]"), Blockiert{});
    EXPECT_EQ(parse(rb, R"(["123456789"])"), Blockiert{.vnid = "123456789"});
    EXPECT_EQ(parse(rb, R"(["123456789",5,"p","h","n"])"), (Blockiert{"123456789", 5, "p", "h", "n"}));

    Einladung inv{"a1", "123456789", "", "Review", "L", 5, true};
    EXPECT_EQ(parse(re, R"({"id":"a1","vnid":"123456789","titel":"Review","link":"L","wann":5,"online":true})"), inv);
    EXPECT_EQ(parse(re, R"(["a1","123456789","","Review","L",5,true])"), inv);
    EXPECT_EQ(parse(re, "{}"), Einladung{});
    EXPECT_EQ(parse(re, "[]"), Einladung{});
  }
}

// Covers the one kind of input where the two paths may rightly disagree: a repeated key is refused
// in text but has vanished from a parsed value.
TEST(ContactRecords, RepeatedKeysDifferBySource) {
  // Text sees every repeated key; a parsed value keeps the last one.
  struct Case {
    Rec kind;
    const char* json;
    // The column is that of the closing quote of the second key. In the first case the brace, key,
    // colon, 11-character value and comma take columns 1 to 20, and the second "vnid" spans 21 to
    // 26.
    const char* text_error;
    const char* value_error;  // "" = read
  };
  // The vnid and von_vnid pair is refused on both paths: they are different keys to the JSON
  // parser, so both survive in the parsed value and meet only when mapped to the same field. The
  // message names the field, vnid, not the spelling used.
  const Case cases[] = {
      {Rec::Blockiert, R"({"vnid":"123456789","vnid":"987654321"})", "duplicate field `vnid` at line 1 column 26", ""},
      {Rec::Request, R"({"vnid":"1","vnid":"2","richtung":"eingehend"})", "duplicate field `vnid` at line 1 column 18", ""},
      {Rec::Request, R"({"vnid":"1","von_vnid":"2","richtung":"eingehend"})", "duplicate field `vnid` at line 1 column 22",
       "duplicate field `vnid`"},
      {Rec::Einladung, R"({"id":"a1","id":"a2"})", "duplicate field `id` at line 1 column 15", ""},
      {Rec::Friend, R"({"vnid":"1","name":"a","name":"b"})", "duplicate field `name` at line 1 column 29", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.kind, c.json, true), c.text_error) << c.json;
    EXPECT_EQ(outcome(c.kind, c.json, false), c.value_error) << c.json;
  }
  // The table shows only that the value path reads these documents; here the content is checked
  // too, to prove that the later of the two values is the one kept.
  auto b = friends::read_blockiert(nlohmann::json::parse(R"({"vnid":"123456789","vnid":"987654321"})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->vnid, "987654321");
  auto e = friends::read_einladung(nlohmann::json::parse(R"({"id":"a1","id":"a2"})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "a2");
}

// Each row gives one document that is valid JSON but not a valid record, with the exact refusal
// for both paths.
TEST(ContactRecords, RefusalsNameTheFault) {
  struct Case {
    Rec kind;
    const char* json;
    // The position is where reading stopped. A missing field is noticed at the closing brace, so
    // {"VNID":"1"} reports column 12, its last character. A wrong scalar is reported at its last
    // character: the number in {"vnid":123456789} fills columns 9 to 17, giving 17.
    const char* text_error;
    // The same message without a position, except for over-long arrays. Text stops at the first
    // surplus element, while a parsed array knows its full size: a Friend with ten elements gives
    // column 31, where the extra 7 stands, in text and "invalid length 10" as a value.
    const char* value_error;
  };
  // In "invalid length N", N is the index of the first required element that is absent, not the
  // size of the array. A Request of one element gives 3, since name and wann at 1 and 2 fall back
  // to defaults and richtung at index 3 can't. For numbers, -1 is an integer out of range and so
  // an invalid value, whereas 1.5, 1e3 and 2^64 count as floating point and are an invalid type,
  // even where the amount is whole. An explicit null never stands for a default.
  const Case cases[] = {
      // required fields
      {Rec::Friend, R"({"name":"a","handle":"h"})", "missing field `vnid` at line 1 column 25", "missing field `vnid`"},
      {Rec::Friend, R"({"VNID":"1"})", "missing field `vnid` at line 1 column 12", "missing field `vnid`"},
      {Rec::Request, R"({"vnid":"1"})", "missing field `richtung` at line 1 column 12", "missing field `richtung`"},
      {Rec::Request, R"({"handle":"h","richtung":"eingehend"})", "missing field `vnid` at line 1 column 37",
       "missing field `vnid`"},
      {Rec::Device, R"({"label":"x"})", "missing field `vnid` at line 1 column 13", "missing field `vnid`"},
      // array lengths
      {Rec::Friend, "[]", "invalid length 0, expected struct Friend with 9 elements at line 1 column 2",
       "invalid length 0, expected struct Friend with 9 elements"},
      {Rec::Device, "[]", "invalid length 0, expected struct FriendDevice with 4 elements at line 1 column 2",
       "invalid length 0, expected struct FriendDevice with 4 elements"},
      {Rec::Request, R"(["123456789"])", "invalid length 3, expected struct Request with 9 elements at line 1 column 13",
       "invalid length 3, expected struct Request with 9 elements"},
      {Rec::Request, "[]", "invalid length 0, expected struct Request with 9 elements at line 1 column 2",
       "invalid length 0, expected struct Request with 9 elements"},
      {Rec::Friend, R"(["1","",0,false,0,"","",[],"",7])", "trailing characters at line 1 column 31",
       "invalid length 10, expected fewer elements in array"},
      {Rec::Request, R"(["1","",0,"eingehend","",false,"","","",7])", "trailing characters at line 1 column 41",
       "invalid length 10, expected fewer elements in array"},
      {Rec::Blockiert, R"(["1",0,"","","",""])", "trailing characters at line 1 column 17",
       "invalid length 6, expected fewer elements in array"},
      {Rec::Einladung, R"(["a","","","","",0,false,1])", "trailing characters at line 1 column 26",
       "invalid length 8, expected fewer elements in array"},
      // value types
      {Rec::Friend, R"({"vnid":123456789})", "invalid type: integer `123456789`, expected a string at line 1 column 17",
       "invalid type: integer `123456789`, expected a string"},
      {Rec::Friend, R"({"vnid":"1","name":null})", "invalid type: null, expected a string at line 1 column 23",
       "invalid type: null, expected a string"},
      {Rec::Friend, R"({"vnid":"1","online":1})", "invalid type: integer `1`, expected a boolean at line 1 column 22",
       "invalid type: integer `1`, expected a boolean"},
      {Rec::Friend, R"({"vnid":"1","online":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 27", "invalid type: string \"true\", expected a boolean"},
      {Rec::Friend, R"({"vnid":"1","gesehen":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 42",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {Rec::Friend, R"({"vnid":"1","gesehen":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 24",
       "invalid value: integer `-1`, expected u64"},
      {Rec::Friend, R"({"vnid":"1","gesehen":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 25",
       "invalid type: floating point `1.5`, expected u64"},
      {Rec::Friend, R"({"vnid":"1","gesehen":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 25",
       "invalid type: floating point `1000.0`, expected u64"},
      {Rec::Friend, R"({"vnid":"1","seit":"17"})", "invalid type: string \"17\", expected u64 at line 1 column 23",
       "invalid type: string \"17\", expected u64"},
      {Rec::Friend, R"({"vnid":"1","geraete":null})", "invalid type: null, expected a sequence at line 1 column 26",
       "invalid type: null, expected a sequence"},
      {Rec::Friend, R"({"vnid":"1","geraete":[{"vnid":"2","online":0}]})",
       "invalid type: integer `0`, expected a boolean at line 1 column 45", "invalid type: integer `0`, expected a boolean"},
      {Rec::Friend, R"("abc")", "invalid type: string \"abc\", expected struct Friend at line 1 column 5",
       "invalid type: string \"abc\", expected struct Friend"},
      {Rec::Blockiert, "7", "invalid type: integer `7`, expected struct Blockiert at line 1 column 1",
       "invalid type: integer `7`, expected struct Blockiert"},
      {Rec::Einladung, R"({"online":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 15",
       "invalid type: string \"yes\", expected a boolean"},
      {Rec::Einladung, R"({"wann":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 10",
       "invalid value: integer `-1`, expected u64"},
      {Rec::Einladung, R"({"link":null})", "invalid type: null, expected a string at line 1 column 12",
       "invalid type: null, expected a string"},
      {Rec::Blockiert, R"({"seit":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 11",
       "invalid type: string \"5\", expected u64"},
      // richtung
      {Rec::Request, R"({"vnid":"1","richtung":"Eingehend"})",
       "unknown variant `Eingehend`, expected `eingehend` or `ausgehend` at line 1 column 34",
       "unknown variant `Eingehend`, expected `eingehend` or `ausgehend`"},
      {Rec::Request, R"({"vnid":"1","richtung":{"ausgehend":1}})",
       "invalid type: integer `1`, expected unit variant at line 1 column 37", "invalid type: integer `1`, expected unit variant"},
      {Rec::Request, R"({"vnid":"1","richtung":{"seitwaerts":null}})",
       "unknown variant `seitwaerts`, expected `eingehend` or `ausgehend` at line 1 column 36",
       "unknown variant `seitwaerts`, expected `eingehend` or `ausgehend`"},
      {Rec::Request, R"({"vnid":"1","richtung":{}})", "invalid value: map, expected map with a single key at line 1 column 25",
       "invalid value: map, expected map with a single key"},
      {Rec::Request, R"({"vnid":"1","richtung":1})", "invalid type: integer `1`, expected enum Richtung at line 1 column 24",
       "invalid type: integer `1`, expected enum Richtung"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.kind, c.json, true), c.text_error) << c.json;
    EXPECT_EQ(outcome(c.kind, c.json, false), c.value_error) << c.json;
  }
}

// Syntax errors, through the text path only, because the value path would throw in nlohmann::json
// before a reader was called.
TEST(ContactRecords, MalformedTextNamesLineAndColumn) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{\"vnid\":\"1\",\n \"x\": [1, }", "expected value at line 2 column 11"},
      {"{\"vnid\":\"1\",\"x\":tru}", "expected ident at line 1 column 20"},
      {"{\"vnid\":\"1\"", "EOF while parsing an object at line 1 column 11"},
      {"{\"vnid\":\"1\",}", "trailing comma at line 1 column 13"},
      {"{\"vnid\":\"1\" \"name\":\"\"}", "expected `,` or `}` at line 1 column 13"},
      {"{vnid:\"1\"}", "key must be a string at line 1 column 2"},
      {"{\"vnid\" \"1\"}", "expected `:` at line 1 column 9"},
      {"{\"vnid\":\"1\"} x", "trailing characters at line 1 column 14"},
      {"\xEF\xBB\xBF{\"vnid\":\"1\"}", "expected value at line 1 column 1"},
      {"{\"vnid\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"vnid\":\"\xC3\x28\"}", "invalid unicode code point at line 1 column 10"},
      {"{\"vnid\":\"\\q\"}", "invalid escape at line 1 column 11"},
      {"{\"vnid\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 15"},
      {"{\"vnid\":\"1\",\"x\":01}", "invalid number at line 1 column 18"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = friends::read_friend(std::string_view(c.text));
    // ASSERT rather than EXPECT, because the next line reads error(), which makes sense only on a
    // failed result.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  // Escapes and surrogate pairs decode; white space around the document is fine.
  auto r = friends::read_friend(std::string_view(" \n{\"vnid\":\"\\u00e4\\ud83d\\ude00\\n\\\"\"}\r\n\t"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->vnid, "ä\xF0\x9F\x98\x80\n\"");
}

// The nested arrays sit under the unknown key x, so the depth limit has to hold for skipped
// content as well as for fields that are read.
TEST(ContactRecords, DeepNestingIsRefusedNotOverflowed) {
  for (int depth : {127, 200000}) {
    // The part before the brackets is 16 characters long, so bracket number n stands in column 16
    // + n.
    std::string deep = "{\"vnid\":\"1\",\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    auto r = friends::read_friend(std::string_view(deep));
    if (depth < friends::kMaxJsonDepth) {
      EXPECT_TRUE(r) << depth;
    } else {
      ASSERT_FALSE(r);
      // Column 144 is the 128th bracket (16 + 128), so reading stops there however many follow.
      // The number is written out and doesn't follow kMaxJsonDepth; a different limit means
      // working it out again.
      EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 144");
    }
  }
}

// One bad element refuses the entire list, so a caller never gets part of one.
TEST(ContactRecords, ListsAreTakenWholeOrNotAtAll) {
  // Object and array form may alternate within a list, and entries with the same vnid are not
  // merged.
  auto ok = friends::read_friends(std::string_view(R"([{"vnid":"1"},["2"],{"vnid":"1"}])"));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[1].vnid, "2");
  EXPECT_EQ((*ok)[2].vnid, "1");  // same ID kept, order kept

  // The empty object is a device without vnid, two levels down in the second friend; it takes the
  // valid first friend with it.
  EXPECT_FALSE(friends::read_friends(std::string_view(R"([{"vnid":"1"},{"vnid":"2","geraete":[{"vnid":"3"},{}]}])")));
  // A default-constructed json is null. It is refused rather than read as an empty list, so an
  // absent list can't be mistaken for one without entries.
  auto null_list = friends::read_requests(nlohmann::json());
  ASSERT_FALSE(null_list);
  EXPECT_EQ(null_list.error().text(), "invalid type: null, expected a sequence");
  auto inv = friends::read_einladungen(nlohmann::json::parse(R"([{"id":"a"},{"vnid":1}])"));
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().text(), "invalid type: integer `1`, expected a string");
  auto bl = friends::read_blockiert_list(std::string_view("[]"));
  ASSERT_TRUE(bl);
  EXPECT_TRUE(bl->empty());
  // The message names the element type, not the list, and column 5 is the last letter of true.
  auto not_obj = friends::read_blockiert_list(std::string_view("[true]"));
  ASSERT_FALSE(not_obj);
  EXPECT_EQ(not_obj.error().text(), "invalid type: boolean `true`, expected struct Blockiert at line 1 column 5");
}

// The relay's answers follow the record rules: both forms, unknown keys skipped, lists of records
// nested inside.
TEST(RelayAnswers, StandAndInvitationsAnswers) {
  // Uses the least each list accepts: a friend with just a vnid, a request array of four elements
  // ending in its direction, and an empty object for a blocked entry.
  const std::string stand = R"({"ok":true,"vnid":"444555666","konto":"@me","freunde":[{"vnid":"1"}],
    "eingehend":[{"vnid":"2","richtung":"eingehend"}],"ausgehend":[["3","",0,"ausgehend"]],
    "blockiert":[{}],"error":"","neu":{"x":[1]}})";
  for (bool from_text : {true, false}) {
    auto r = from_text ? friends::read_stand(std::string_view(stand)) : friends::read_stand(nlohmann::json::parse(stand));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->vnid, "444555666");
    ASSERT_EQ(r->ausgehend.size(), 1u);
    EXPECT_EQ(r->ausgehend[0].vnid, "3");
    EXPECT_EQ(r->blockiert.size(), 1u);
  }
  // The array form has eight positions: ok, vnid, konto, the four lists freunde, eingehend,
  // ausgehend and blockiert, then error.
  auto arr = friends::read_stand(nlohmann::json::parse(R"([false,"1","k",[],[],[],[],"e"])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->error, "e");

  struct Case {
    const char* json;
    const char* text_error;
  };
  // An error inside a nested record keeps its own position: the missing richtung is reported at
  // column 26, the brace closing the request, not at the end of the answer.
  const Case bad[] = {
      {R"({"vnid":"1","vnid":"2"})", "duplicate field `vnid` at line 1 column 18"},
      {R"({"freunde":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"eingehend":[{"vnid":"1"}]})", "missing field `richtung` at line 1 column 26"},
      {R"({"ok":"ja"})", "invalid type: string \"ja\", expected a boolean at line 1 column 10"},
      {R"("")", "invalid type: string \"\", expected struct Stand at line 1 column 2"},
      {R"([false,"","",[],[],[],[],"",1])", "trailing characters at line 1 column 29"},
  };
  for (const auto& c : bad) {
    auto r = friends::read_stand(std::string_view(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text(), c.text_error) << c.json;
  }

  auto inv = friends::read_einladungen_antwort(nlohmann::json::parse(R"({"einladungen":[{"id":"a"}],"x":1})"));
  ASSERT_TRUE(inv);
  ASSERT_EQ(inv->einladungen.size(), 1u);
  // The answer has a single field, so its array form is a list within a list: the outer brackets
  // are the answer, the inner ones its einladungen.
  auto inv_arr = friends::read_einladungen_antwort(std::string_view(R"([[{"id":"b"}]])"));
  ASSERT_TRUE(inv_arr);
  EXPECT_EQ(inv_arr->einladungen[0].id, "b");
  // The list may be left out altogether, although a null in its place would be a different matter,
  // as the Stand cases show for freunde.
  EXPECT_TRUE(friends::read_einladungen_antwort(std::string_view("{}")));
  auto inv_bad = friends::read_einladungen_antwort(nlohmann::json::parse(R"({"einladungen":[{"wann":1.5}]})"));
  ASSERT_FALSE(inv_bad);
  EXPECT_EQ(inv_bad.error().text(), "invalid type: floating point `1.5`, expected u64");
}

const char* const kCacheFixture = R"({
  "version": 1,
  "freunde": [
    {
      "vnid": "123456789",
      "name": "Jörg \"J\" \\ \u0001",
      "seit": 1700000000,
      "online": false,
      "gesehen": 18446744073709551615,
      "person": "",
      "handle": "joerg",
      "geraete": [
        {
          "vnid": "987654321",
          "label": "Büro",
          "online": true,
          "gesehen": 0
        }
      ],
      "quelle": ""
    },
    {
      "vnid": "",
      "name": "",
      "seit": 0,
      "online": false,
      "gesehen": 0,
      "person": "k1",
      "handle": "",
      "geraete": [],
      "quelle": "konto"
    }
  ],
  "anfragen": [
    {
      "vnid": "555666777",
      "name": "",
      "wann": 5,
      "richtung": "ausgehend",
      "nachricht": "hallo",
      "online": false,
      "person": "",
      "handle": "",
      "quelle": ""
    }
  ],
  "blockiert": [
    {
      "vnid": "111222333",
      "seit": 9,
      "person": "",
      "handle": "",
      "name": ""
    }
  ],
  "vnid": "444555666",
  "konto": "@me",
  "stand": 1700000001
})";

// The in-memory twin of kCacheFixture. Fields not named in the initializers keep their defaults
// and still appear in the written text, as "" or 0 or false.
Buch fixture_book() {
  Buch b;
  b.version = 1;
  b.freunde.push_back({"123456789", "Jörg \"J\" \\ \x01", 1700000000, false, 18446744073709551615ull, "", "joerg",
                       {{"987654321", "Büro", true, 0}}, ""});
  b.freunde.push_back({.vnid = "", .person = "k1", .quelle = "konto"});
  b.anfragen.push_back({.vnid = "555666777", .wann = 5, .richtung = Richtung::Ausgehend, .nachricht = "hallo"});
  b.blockiert.push_back({.vnid = "111222333", .seit = 9});
  b.vnid = "444555666";
  b.konto = "@me";
  b.stand = 1700000001;
  return b;
}

// Checks writer and reader separately against the fixed text, since a round trip alone would miss
// a change made to both sides alike.
TEST(ContactCache, WrittenByteExactAndReadBack) {
  EXPECT_EQ(friends::cache_text(fixture_book()), kCacheFixture);
  auto back = friends::parse_cache(kCacheFixture);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, fixture_book());
  // An empty book still writes all its keys, with version 0 and not a current number filled in by
  // the writer.
  EXPECT_EQ(friends::cache_text(Buch{}),
            "{\n  \"version\": 0,\n  \"freunde\": [],\n  \"anfragen\": [],\n  \"blockiert\": [],\n  \"vnid\": \"\",\n"
            "  \"konto\": \"\",\n  \"stand\": 0\n}");
}

// A cache file is read leniently where keys are unknown or absent at the top level, but a wrong
// type, a repeated key or one bad entry refuses the whole file.
TEST(ContactCache, StrictFileRules) {
  // Accepted: unknown keys anywhere, von_vnid, any key order, trailing white space.
  auto ok = friends::parse_cache(
      "{\"stand\":3,\"neu\":{\"a\":[1,2,{\"b\":null}]},\"anfragen\":[{\"von_vnid\":\"7\",\"richtung\":\"eingehend\",\"z\":1}]}\n  ");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->stand, 3u);
  ASSERT_EQ(ok->anfragen.size(), 1u);
  EXPECT_EQ(ok->anfragen[0].vnid, "7");
  // The alias is accepted on reading but written back as vnid. The book's own vnid is empty here,
  // so a "7" under that key can come only from the request.
  EXPECT_NE(friends::cache_text(*ok).find("\"vnid\": \"7\""), std::string::npos);
  EXPECT_EQ(friends::cache_text(*ok).find("von_vnid"), std::string::npos);

  struct Case {
    const char* text;
    const char* error;
  };
  // version is narrower than the other numbers: 4294967296 is 2^32, one more than a u32 holds, and
  // is refused rather than wrapped to 0.
  const Case bad[] = {
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"stand\":1,\"stand\":2}", "duplicate field `stand` at line 1 column 18"},
      {"null", "invalid type: null, expected struct Buch at line 1 column 4"},
      {"{\"stand\":-4}", "invalid value: integer `-4`, expected u64 at line 1 column 11"},
      {"{\"version\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"{\"freunde\":[{\"name\":\"x\"}]}", "missing field `vnid` at line 1 column 24"},
      {"{\"anfragen\":[{\"vnid\":\"1\",\"richtung\":\"quer\"}]}",
       "unknown variant `quer`, expected `eingehend` or `ausgehend` at line 1 column 42"},
      {"{\"blockiert\":null}", "invalid type: null, expected a sequence at line 1 column 17"},
      {"{\"freunde\":[{\"vnid\":\"1\",\"seit\":2.5}]}", "invalid type: floating point `2.5`, expected u64 at line 1 column 34"},
  };
  for (const auto& c : bad) {
    auto r = friends::parse_cache(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

// Joins zero to seven pieces picked to strain the string escaping: quote, backslash, control
// characters up to 0x1f, 0x7f just outside that range, and characters of two, three and four
// bytes. Every piece is complete UTF-8, so the result is valid too; a split character would be
// refused on reading.
std::string random_text(std::mt19937_64& rng) {
  static const char* const pieces[] = {"a", "Z", "0", " ", "\"", "\\", "\n", "\x01", "\x1f", "\x7f", "ä", "€", "\xF0\x9F\x98\x80", "/", "{", "]"};
  std::string s;
  size_t n = rng() % 8;
  for (size_t i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
  return s;
}

// Returns 0 and the largest value about a quarter of the time each, because purely random 64-bit
// numbers would practically never hit either end.
uint64_t random_u64(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: return 0;
    case 1: return UINT64_MAX;
    default: return rng();
  }
}

// Writes 200 generated books and expects each back unchanged, reaching mixes of escapes, empty
// lists and extreme numbers that the fixture doesn't.
TEST(ContactCache, RandomBooksSurviveTheirWrittenForm) {
  // The fixed seed gives the same books on every run, so a failure can be repeated. This also
  // relies on braced initializers evaluating left to right; the same calls as ordinary function
  // arguments could draw in a different order per compiler.
  std::mt19937_64 rng(26);
  for (int round = 0; round < 200; ++round) {
    Buch b;
    b.version = static_cast<uint32_t>(rng());
    // n is drawn once in the loop's initializer; calling rng() in the condition would move the
    // limit on each pass.
    for (size_t i = 0, n = rng() % 4; i < n; ++i) {
      Friend f{random_text(rng), random_text(rng), random_u64(rng), rng() % 2 == 0, random_u64(rng),
               random_text(rng), random_text(rng), {}, random_text(rng)};
      for (size_t k = 0, m = rng() % 3; k < m; ++k)
        f.geraete.push_back({random_text(rng), random_text(rng), rng() % 2 == 0, random_u64(rng)});
      b.freunde.push_back(f);
    }
    for (size_t i = 0, n = rng() % 4; i < n; ++i)
      b.anfragen.push_back({random_text(rng), random_text(rng), random_u64(rng),
                            rng() % 2 ? Richtung::Eingehend : Richtung::Ausgehend, random_text(rng), rng() % 2 == 0,
                            random_text(rng), random_text(rng), random_text(rng)});
    for (size_t i = 0, n = rng() % 3; i < n; ++i)
      b.blockiert.push_back({random_text(rng), random_u64(rng), random_text(rng), random_text(rng), random_text(rng)});
    b.vnid = random_text(rng);
    b.konto = random_text(rng);
    b.stand = random_u64(rng);
    const std::string text = friends::cache_text(b);
    auto back = friends::parse_cache(text);
    // Prints the generated text along with the error, as the book that caused it exists nowhere
    // else.
    ASSERT_TRUE(back) << back.error().text() << "\n" << text;
    EXPECT_EQ(*back, b) << text;
    // The relay's parsed form of the same lists reads the same.
    auto parsed = nlohmann::json::parse(text);
    // Reads the written lists through the value path, so the largest u64 and the escaped strings
    // must also survive nlohmann's parser. Indexing with a key the writer had dropped would yield
    // null, which the list readers refuse.
    auto fr = friends::read_friends(parsed["freunde"]);
    ASSERT_TRUE(fr);
    EXPECT_EQ(*fr, b.freunde);
    auto rq = friends::read_requests(parsed["anfragen"]);
    ASSERT_TRUE(rq);
    EXPECT_EQ(*rq, b.anfragen);
  }
}

}  // namespace
