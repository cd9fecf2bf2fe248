/*
 * Converts contact records between JSON and structs, driven by one table per record type.
 * RecordKeys lists a record's keys and members, and both read_record and write_record walk that
 * table, so the two directions agree. The readers are templates over their source: TextSource
 * works on raw text, ValueSource on a parsed JSON value, and both go through the same field rules.
 * Errors pass up as Result values, and the public functions at the end only choose source and
 * record type. parse_cache insists on an object, while elsewhere a record may also be an array of
 * values in table order.
 */
#include "contacts/records.hpp"

#include <array>
#include <optional>
#include <tuple>
#include <utility>

#include "base/json.hpp"
#include "contacts/json_source.hpp"

namespace friends {

using impl::Form;
using impl::TextSource;
using impl::ValueSource;

// These words must match the ones read_value accepts for Richtung, or a written record would not
// read back.
std::string_view richtung_name(Richtung r) { return r == Richtung::Eingehend ? "eingehend" : "ausgehend"; }

namespace {

// One key of a record and the member it fills.
template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
};
// Lets the tables write Field{"seit", &R::seit} and takes the record and member types from the
// pointer.
template <class R, class T>
Field(std::string_view, T R::*) -> Field<R, T>;

// Each record's name, keys in declared order (read and written alike), the
// fields it cannot do without and an optional second key for one field.
template <class R>
struct RecordKeys;

template <>
struct RecordKeys<FriendDevice> {
  using R = FriendDevice;
  static constexpr std::string_view kName = "FriendDevice";
  // The position in kFields carries meaning: it is the index used in kRequired, the bit set by
  // read_object and the element's place in the array form. Putting a field in the middle shifts
  // all three, so kRequired has to follow and positional data reads differently.
  static constexpr auto kFields = std::tuple{Field{"vnid", &R::vnid}, Field{"label", &R::label},
                                             Field{"online", &R::online}, Field{"gesehen", &R::gesehen}};
  static constexpr std::array<int, 1> kRequired = {0};
};

template <>
struct RecordKeys<Friend> {
  using R = Friend;
  static constexpr std::string_view kName = "Friend";
  static constexpr auto kFields =
      std::tuple{Field{"vnid", &R::vnid},     Field{"name", &R::name},       Field{"seit", &R::seit},
                 Field{"online", &R::online}, Field{"gesehen", &R::gesehen}, Field{"person", &R::person},
                 Field{"handle", &R::handle}, Field{"geraete", &R::geraete}, Field{"quelle", &R::quelle}};
  static constexpr std::array<int, 1> kRequired = {0};
};

template <>
struct RecordKeys<Request> {
  using R = Request;
  static constexpr std::string_view kName = "Request";
  static constexpr auto kFields =
      std::tuple{Field{"vnid", &R::vnid},         Field{"name", &R::name},           Field{"wann", &R::wann},
                 Field{"richtung", &R::richtung}, Field{"nachricht", &R::nachricht}, Field{"online", &R::online},
                 Field{"person", &R::person},     Field{"handle", &R::handle},       Field{"quelle", &R::quelle}};
  // Positions 0 and 3 are vnid and richtung, so the array form needs at least four elements.
  static constexpr std::array<int, 2> kRequired = {0, 3};
  // `von_vnid` fills field 0, vnid, as well. It is for reading only, since write_record takes its
  // keys from kFields. An object with both keys sets the same bit twice and is refused as a
  // duplicate.
  static constexpr std::pair<std::string_view, int> kAlias = {"von_vnid", 0};
};

template <>
struct RecordKeys<Blockiert> {
  using R = Blockiert;
  static constexpr std::string_view kName = "Blockiert";
  static constexpr auto kFields =
      std::tuple{Field{"vnid", &R::vnid}, Field{"seit", &R::seit}, Field{"person", &R::person},
                 Field{"handle", &R::handle}, Field{"name", &R::name}};
  // Nothing is required, so `{}` gives a record with its default values.
  static constexpr std::array<int, 0> kRequired = {};
};

template <>
struct RecordKeys<Einladung> {
  using R = Einladung;
  static constexpr std::string_view kName = "Einladung";
  static constexpr auto kFields = std::tuple{
      Field{"id", &R::id},     Field{"vnid", &R::vnid}, Field{"name", &R::name},    Field{"titel", &R::titel},
      Field{"link", &R::link}, Field{"wann", &R::wann}, Field{"online", &R::online}};
  static constexpr std::array<int, 0> kRequired = {};
};

template <>
struct RecordKeys<Buch> {
  using R = Buch;
  static constexpr std::string_view kName = "Buch";
  static constexpr auto kFields =
      std::tuple{Field{"version", &R::version},     Field{"freunde", &R::freunde}, Field{"anfragen", &R::anfragen},
                 Field{"blockiert", &R::blockiert}, Field{"vnid", &R::vnid},       Field{"konto", &R::konto},
                 Field{"stand", &R::stand}};
  static constexpr std::array<int, 0> kRequired = {};
};

template <>
struct RecordKeys<Stand> {
  using R = Stand;
  static constexpr std::string_view kName = "Stand";
  static constexpr auto kFields = std::tuple{Field{"ok", &R::ok},
                                             Field{"vnid", &R::vnid},
                                             Field{"konto", &R::konto},
                                             Field{"freunde", &R::freunde},
                                             Field{"eingehend", &R::eingehend},
                                             Field{"ausgehend", &R::ausgehend},
                                             Field{"blockiert", &R::blockiert},
                                             Field{"error", &R::error}};
  static constexpr std::array<int, 0> kRequired = {};
};

template <>
struct RecordKeys<EinladungenAntwort> {
  using R = EinladungenAntwort;
  static constexpr std::string_view kName = "EinladungenAntwort";
  static constexpr auto kFields = std::tuple{Field{"einladungen", &R::einladungen}};
  static constexpr std::array<int, 0> kRequired = {};
};

template <class R>
constexpr size_t field_count() {
  return std::tuple_size_v<std::remove_cv_t<decltype(RecordKeys<R>::kFields)>>;
}

// The key at position idx, for error texts; a field read through its alias is therefore reported
// under its table key. std::apply unpacks the tuple, the comma fold visits the fields from left to
// right while `i` counts, and the `, 0` gives both branches of the conditional the type int. An
// idx outside the table gives an empty key.
template <class R>
std::string_view field_key(int idx) {
  std::string_view key;
  std::apply(
      [&](const auto&... f) {
        int i = 0;
        ((i++ == idx ? (key = f.key, 0) : 0), ...);
      },
      RecordKeys<R>::kFields);
  return key;
}

// The position of a key, or -1 when the table lacks it, which read_object takes as a sign to skip
// the value. The requires test drops the alias step for records without kAlias. For Request,
// "richtung" gives 3 and "von_vnid" gives 0.
template <class R>
int field_index(std::string_view key) {
  if constexpr (requires { RecordKeys<R>::kAlias; })
    if (key == RecordKeys<R>::kAlias.first) return RecordKeys<R>::kAlias.second;
  int found = -1;
  std::apply(
      [&](const auto&... f) {
        int i = 0;
        ((found < 0 && f.key == key ? (found = i, 0) : 0, ++i), ...);
      },
      RecordKeys<R>::kFields);
  return found;
}

// The assign overloads move a value that was read into its member, or pass the error on and leave
// the member as it was.
inline Status assign(Result<std::string> v, std::string& out) {
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return base::ok();
}
inline Status assign(Result<uint64_t> v, uint64_t& out) {
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return base::ok();
}
inline Status assign(Result<bool> v, bool& out) {
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return base::ok();
}

// There is one read_value overload per member type, and read_field picks it by the type behind the
// member pointer. A member of a new type needs its own overload before its table compiles.
template <class S>
Status read_value(S& s, std::string& out) {
  return assign(s.text(), out);
}
template <class S>
Status read_value(S& s, uint64_t& out) {
  return assign(s.u64(), out);
}
template <class S>
Status read_value(S& s, bool& out) {
  return assign(s.flag(), out);
}

template <class S>
Status read_value(S& s, uint32_t& out) {
  auto v = s.u64("u32");
  if (!v) return std::unexpected(std::move(v.error()));
  // Checked before the cast, which would wrap: 4294967295 passes, while 4294967296 is refused
  // instead of turning into 0.
  if (*v > 0xFFFFFFFFull)
    return std::unexpected(s.error("invalid value: integer `" + std::to_string(*v) + "`, expected u32"));
  out = static_cast<uint32_t>(*v);
  return base::ok();
}

// Accepts the direction as a plain string or as an object with the word as its single key and null
// as its value: "eingehend" and {"eingehend": null} give the same result.
template <class S>
Status read_value(S& s, Richtung& out) {
  auto variant = [](std::string_view name) -> std::optional<Richtung> {
    if (name == "eingehend") return Richtung::Eingehend;
    if (name == "ausgehend") return Richtung::Ausgehend;
    return std::nullopt;
  };
  auto unknown = [](std::string_view name) {
    return "unknown variant `" + std::string(name) + "`, expected `eingehend` or `ausgehend`";
  };
  if (s.at_string()) {
    auto t = s.text();
    if (!t) return std::unexpected(std::move(t.error()));
    if (auto v = variant(*t)) {
      out = *v;
      return base::ok();
    }
    return std::unexpected(s.error(unknown(*t)));
  }
  if (s.form() == Form::Object) {
    std::optional<Richtung> got;
    auto st = s.object([&](std::string_view key) -> Status {
      // A second key is refused before its name is looked at, so the complaint is about the number
      // of keys even if that name is unknown.
      if (got) return std::unexpected(s.key_error("invalid value: map, expected map with a single key"));
      got = variant(key);
      if (!got) return std::unexpected(s.key_error(unknown(key)));
      return s.null_value("unit variant");
    });
    if (!st) return std::unexpected(std::move(st.error()));
    // Reached with `{}`: the callback never ran, so there is no direction to store.
    if (!got) return std::unexpected(s.error("invalid value: map, expected map with a single key"));
    out = *got;
    return base::ok();
  }
  return std::unexpected(s.type_error("enum Richtung"));
}

// Declared ahead because the readers call each other in a circle: a list member goes to read_list,
// which reads records, whose fields come back to read_value.
template <class R, class S>
Result<std::vector<R>> read_list(S& s);

template <class S, class R>
Status read_value(S& s, std::vector<R>& out) {
  auto l = read_list<R>(s);
  if (!l) return std::unexpected(std::move(l.error()));
  // The list replaces the member only once it has been read whole, so an error halfway leaves
  // `out` untouched.
  out = std::move(*l);
  return base::ok();
}

// Reads the value of field idx into its member.
template <class R, class S>
Status read_field(S& s, R& r, int idx) {
  Status st = base::ok();
  // idx is known only at run time while each member has its own type, so the fold compiles a read
  // for every field and runs the one whose position matches; idx 2 of a FriendDevice reads
  // `online`. An idx outside the table would consume nothing and still return ok, so callers check
  // the range first.
  std::apply(
      [&](const auto&... f) {
        int i = 0;
        ((i++ == idx ? (st = read_value(s, r.*(f.member)), 0) : 0), ...);
      },
      RecordKeys<R>::kFields);
  return st;
}

// The object form: unknown keys skipped, a key given twice refused; returns
// the fields seen as bits.
template <class R, class S>
Result<uint32_t> read_object(S& s, R& r) {
  uint32_t seen = 0;
  auto st = s.object([&](std::string_view key) -> Status {
    int idx = field_index<R>(key);
    if (idx < 0) return s.skip();
    // One bit per field, so index 3 gives 8. The uint32_t limits a table to 32 fields; the longest
    // here has nine.
    uint32_t bit = 1u << idx;
    if (seen & bit) return std::unexpected(s.key_error("duplicate field `" + std::string(field_key<R>(idx)) + "`"));
    seen |= bit;
    return read_field(s, r, idx);
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return seen;
}

// One record in object or array form.
template <class R, class S>
Result<R> read_record(S& s) {
  constexpr size_t kFields = field_count<R>();
  R r{};
  Form form = s.form();
  if (form == Form::Object) {
    auto seen = read_object(s, r);
    if (!seen) return std::unexpected(std::move(seen.error()));
    // Done after the whole object because keys may come in any order. A Request with nothing but
    // `vnid` has seen = 1 and fails on index 3, richtung.
    for (int req : RecordKeys<R>::kRequired)
      if (!(*seen & (1u << req)))
        return std::unexpected(s.error("missing field `" + std::string(field_key<R>(req)) + "`"));
    return r;
  }
  if (form == Form::Array) {
    size_t count = 0;
    auto st = s.array([&](size_t i) -> Status {
      // Ends as the number of elements seen; an empty array never runs the callback and leaves 0.
      count = i + 1;
      // Surplus elements: raw text fails at once, at the position of the first one. A parsed value
      // skips on so that `count` reaches the full length for the message below; six elements for
      // the four fields of a FriendDevice report 6.
      if (i >= kFields) {
        if constexpr (S::kText) return std::unexpected(s.error_at(s.value_start(), "trailing characters"));
        return s.skip();
      }
      return read_field(s, r, static_cast<int>(i));
    });
    if (!st) return std::unexpected(std::move(st.error()));
    if (count > kFields)
      return std::unexpected(s.error("invalid length " + std::to_string(count) + ", expected fewer elements in array"));
    // Elements fill the fields in table order, so a required field is there exactly when `count`
    // is greater than its index. A Request of three elements fails on richtung, one of four
    // passes, and the fields after that keep their defaults.
    for (int req : RecordKeys<R>::kRequired)
      if (count <= static_cast<size_t>(req))
        return std::unexpected(s.error("invalid length " + std::to_string(req) + ", expected struct " +
                                       std::string(RecordKeys<R>::kName) + " with " + std::to_string(kFields) +
                                       " elements"));
    return r;
  }
  return std::unexpected(s.type_error("struct " + std::string(RecordKeys<R>::kName)));
}

template <class R, class S>
Result<std::vector<R>> read_list(S& s) {
  if (s.form() != Form::Array) return std::unexpected(s.type_error("a sequence"));
  std::vector<R> out;
  auto st = s.array([&](size_t) -> Status {
    // One bad record refuses the whole list; no partial list is returned.
    auto r = read_record<R>(s);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
    return base::ok();
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

// Declared ahead for the vector overload of write_value, which write_record itself calls for list
// members.
template <class R>
void write_record(const R& r, nlohmann::ordered_json& out);

template <class T>
void write_value(const T& v, nlohmann::ordered_json& out) {
  out = v;
}
// Being no template, this wins over the general overload above, so the direction is written as its
// word and not as a number.
inline void write_value(Richtung v, nlohmann::ordered_json& out) { out = std::string(richtung_name(v)); }
template <class R>
void write_value(const std::vector<R>& list, nlohmann::ordered_json& out) {
  // Set to an array first, so an empty list is written as `[]` and not as null. Each emplace_back
  // then adds a null element and returns a reference to it, which write_record fills in place.
  out = nlohmann::ordered_json::array();
  for (const auto& r : list) write_record(r, out.emplace_back());
}

template <class R>
void write_record(const R& r, nlohmann::ordered_json& out) {
  out = nlohmann::ordered_json::object();
  // ordered_json keeps the order of insertion, so the keys come out in table order. Every field is
  // written, including those that still hold their default.
  std::apply([&](const auto&... f) { (write_value(r.*(f.member), out[std::string(f.key)]), ...); },
             RecordKeys<R>::kFields);
}

// A whole text document: the value, then nothing but white space.
template <class T, class F>
Result<T> whole_text(std::string_view text, F&& read) {
  TextSource s(text);
  auto r = read(s);
  // A read error is returned before finish is asked, so it takes precedence over trailing text.
  if (!r) return r;
  if (auto f = s.finish(); !f) return std::unexpected(std::move(f.error()));
  return r;
}

}  // namespace

// Defines two overloads per record. Raw text goes through whole_text, which also checks what
// follows the value; a parsed value has nothing after it and goes straight to read_record.
#define OD_RECORD_READERS(Name, R)                                                 \
  Result<R> Name(std::string_view text) {                                          \
    return whole_text<R>(text, [](TextSource& s) { return read_record<R>(s); });   \
  }                                                                                \
  Result<R> Name(const nlohmann::json& value) {                                    \
    ValueSource s(value);                                                          \
    return read_record<R>(s);                                                      \
  }

OD_RECORD_READERS(read_friend, Friend)
OD_RECORD_READERS(read_device, FriendDevice)
OD_RECORD_READERS(read_request, Request)
OD_RECORD_READERS(read_blockiert, Blockiert)
OD_RECORD_READERS(read_einladung, Einladung)
OD_RECORD_READERS(read_stand, Stand)
OD_RECORD_READERS(read_einladungen_antwort, EinladungenAntwort)
#undef OD_RECORD_READERS

#define OD_LIST_READERS(Name, R)                                                           \
  Result<std::vector<R>> Name(std::string_view text) {                                     \
    return whole_text<std::vector<R>>(text, [](TextSource& s) { return read_list<R>(s); }); \
  }                                                                                        \
  Result<std::vector<R>> Name(const nlohmann::json& value) {                               \
    ValueSource s(value);                                                                  \
    return read_list<R>(s);                                                                \
  }

OD_LIST_READERS(read_friends, Friend)
OD_LIST_READERS(read_requests, Request)
OD_LIST_READERS(read_blockiert_list, Blockiert)
#undef OD_LIST_READERS

Result<std::vector<Einladung>> read_einladungen(const nlohmann::json& value) {
  ValueSource s(value);
  return read_list<Einladung>(s);
}

Result<Buch> parse_cache(std::string_view bytes) {
  return whole_text<Buch>(bytes, [](TextSource& s) -> Result<Buch> {
    // Calls read_object directly because read_record would also take the array form. The bits it
    // returns are not needed, as no field of Buch is required.
    if (s.form() != Form::Object) return std::unexpected(s.type_error("struct Buch"));
    Buch b;
    if (auto seen = read_object(s, b); !seen) return std::unexpected(std::move(seen.error()));
    return b;
  });
}

// ---- writing ----

void serialize(const FriendDevice& d, nlohmann::ordered_json& out) { write_record(d, out); }
void serialize(const Friend& f, nlohmann::ordered_json& out) { write_record(f, out); }
void serialize(const Request& r, nlohmann::ordered_json& out) { write_record(r, out); }
void serialize(const Blockiert& b, nlohmann::ordered_json& out) { write_record(b, out); }

std::string cache_text(const Buch& book) {
  nlohmann::ordered_json j;
  write_record(book, j);
  // Texts that came in are valid UTF-8; replace keeps a stray byte from throwing.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace friends
