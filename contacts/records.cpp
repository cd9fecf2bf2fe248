#include "contacts/records.hpp"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "contacts/json_source.hpp"

namespace friends {

using impl::Form;
using impl::TextSource;
using impl::ValueSource;

std::string_view richtung_name(Richtung r) { return r == Richtung::Eingehend ? "eingehend" : "ausgehend"; }

namespace {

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

template <size_t N>
int field_index(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (size_t i = 0; i < N; ++i)
    if (keys[i] == key) return static_cast<int>(i);
  return -1;
}

// One record in object or array form. Spec names the record, its keys, its
// required fields and how one field is read.
template <class Spec, class S>
Result<typename Spec::R> read_record(S& s) {
  using R = typename Spec::R;
  constexpr size_t kFields = Spec::kKeys.size();
  R r{};
  Form form = s.form();
  if (form == Form::Object) {
    uint32_t seen = 0;
    auto st = s.object([&](std::string_view key) -> Status {
      int idx = Spec::field(key);
      if (idx < 0) return s.skip();
      uint32_t bit = 1u << idx;
      if (seen & bit) return std::unexpected(s.key_error("duplicate field `" + std::string(Spec::kKeys[idx]) + "`"));
      seen |= bit;
      return Spec::read(s, r, idx);
    });
    if (!st) return std::unexpected(std::move(st.error()));
    for (int req : Spec::kRequired)
      if (!(seen & (1u << req))) return std::unexpected(s.error("missing field `" + std::string(Spec::kKeys[req]) + "`"));
    return r;
  }
  if (form == Form::Array) {
    size_t count = 0;
    auto st = s.array([&](size_t i) -> Status {
      count = i + 1;
      if (i >= kFields) {
        if constexpr (S::kText) return std::unexpected(s.error_at(s.value_start(), "trailing characters"));
        return s.skip();
      }
      return Spec::read(s, r, static_cast<int>(i));
    });
    if (!st) return std::unexpected(std::move(st.error()));
    if (count > kFields)
      return std::unexpected(s.error("invalid length " + std::to_string(count) + ", expected fewer elements in array"));
    for (int req : Spec::kRequired)
      if (count <= static_cast<size_t>(req))
        return std::unexpected(s.error("invalid length " + std::to_string(req) + ", expected struct " +
                                       std::string(Spec::kName) + " with " + std::to_string(kFields) + " elements"));
    return r;
  }
  return std::unexpected(s.type_error("struct " + std::string(Spec::kName)));
}

template <class Spec, class S>
Result<std::vector<typename Spec::R>> read_list(S& s) {
  if (s.form() != Form::Array) return std::unexpected(s.type_error("a sequence"));
  std::vector<typename Spec::R> out;
  auto st = s.array([&](size_t) -> Status {
    auto r = read_record<Spec>(s);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
    return base::ok();
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

template <class Spec, class S, class V>
Status read_list_into(S& s, V& out) {
  auto l = read_list<Spec>(s);
  if (!l) return std::unexpected(std::move(l.error()));
  out = std::move(*l);
  return base::ok();
}

template <class S>
Result<Richtung> read_richtung(S& s) {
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
    if (auto v = variant(*t)) return *v;
    return std::unexpected(s.error(unknown(*t)));
  }
  if (s.form() == Form::Object) {
    std::optional<Richtung> got;
    auto st = s.object([&](std::string_view key) -> Status {
      if (got) return std::unexpected(s.key_error("invalid value: map, expected map with a single key"));
      got = variant(key);
      if (!got) return std::unexpected(s.key_error(unknown(key)));
      return s.null_value("unit variant");
    });
    if (!st) return std::unexpected(std::move(st.error()));
    if (!got) return std::unexpected(s.error("invalid value: map, expected map with a single key"));
    return *got;
  }
  return std::unexpected(s.type_error("enum Richtung"));
}

struct DeviceSpec {
  using R = FriendDevice;
  static constexpr std::string_view kName = "FriendDevice";
  static constexpr std::array<std::string_view, 4> kKeys = {"vnid", "label", "online", "gesehen"};
  static constexpr std::array<int, 1> kRequired = {0};
  static int field(std::string_view key) { return field_index(kKeys, key); }
  template <class S>
  static Status read(S& s, R& r, int f) {
    switch (f) {
      case 0: return assign(s.text(), r.vnid);
      case 1: return assign(s.text(), r.label);
      case 2: return assign(s.flag(), r.online);
      default: return assign(s.u64(), r.gesehen);
    }
  }
};

struct FriendSpec {
  using R = Friend;
  static constexpr std::string_view kName = "Friend";
  static constexpr std::array<std::string_view, 9> kKeys = {"vnid",   "name",   "seit",    "online", "gesehen",
                                                            "person", "handle", "geraete", "quelle"};
  static constexpr std::array<int, 1> kRequired = {0};
  static int field(std::string_view key) { return field_index(kKeys, key); }
  template <class S>
  static Status read(S& s, R& r, int f) {
    switch (f) {
      case 0: return assign(s.text(), r.vnid);
      case 1: return assign(s.text(), r.name);
      case 2: return assign(s.u64(), r.seit);
      case 3: return assign(s.flag(), r.online);
      case 4: return assign(s.u64(), r.gesehen);
      case 5: return assign(s.text(), r.person);
      case 6: return assign(s.text(), r.handle);
      case 7: return read_list_into<DeviceSpec>(s, r.geraete);
      default: return assign(s.text(), r.quelle);
    }
  }
};

struct RequestSpec {
  using R = Request;
  static constexpr std::string_view kName = "Request";
  static constexpr std::array<std::string_view, 9> kKeys = {"vnid",   "name",   "wann",   "richtung", "nachricht",
                                                            "online", "person", "handle", "quelle"};
  static constexpr std::array<int, 2> kRequired = {0, 3};
  static int field(std::string_view key) {
    if (key == "von_vnid") return 0;
    return field_index(kKeys, key);
  }
  template <class S>
  static Status read(S& s, R& r, int f) {
    switch (f) {
      case 0: return assign(s.text(), r.vnid);
      case 1: return assign(s.text(), r.name);
      case 2: return assign(s.u64(), r.wann);
      case 3: {
        auto d = read_richtung(s);
        if (!d) return std::unexpected(std::move(d.error()));
        r.richtung = *d;
        return base::ok();
      }
      case 4: return assign(s.text(), r.nachricht);
      case 5: return assign(s.flag(), r.online);
      case 6: return assign(s.text(), r.person);
      case 7: return assign(s.text(), r.handle);
      default: return assign(s.text(), r.quelle);
    }
  }
};

struct BlockiertSpec {
  using R = Blockiert;
  static constexpr std::string_view kName = "Blockiert";
  static constexpr std::array<std::string_view, 5> kKeys = {"vnid", "seit", "person", "handle", "name"};
  static constexpr std::array<int, 0> kRequired = {};
  static int field(std::string_view key) { return field_index(kKeys, key); }
  template <class S>
  static Status read(S& s, R& r, int f) {
    switch (f) {
      case 0: return assign(s.text(), r.vnid);
      case 1: return assign(s.u64(), r.seit);
      case 2: return assign(s.text(), r.person);
      case 3: return assign(s.text(), r.handle);
      default: return assign(s.text(), r.name);
    }
  }
};

struct EinladungSpec {
  using R = Einladung;
  static constexpr std::string_view kName = "Einladung";
  static constexpr std::array<std::string_view, 7> kKeys = {"id", "vnid", "name", "titel", "link", "wann", "online"};
  static constexpr std::array<int, 0> kRequired = {};
  static int field(std::string_view key) { return field_index(kKeys, key); }
  template <class S>
  static Status read(S& s, R& r, int f) {
    switch (f) {
      case 0: return assign(s.text(), r.id);
      case 1: return assign(s.text(), r.vnid);
      case 2: return assign(s.text(), r.name);
      case 3: return assign(s.text(), r.titel);
      case 4: return assign(s.text(), r.link);
      case 5: return assign(s.u64(), r.wann);
      default: return assign(s.flag(), r.online);
    }
  }
};

struct BuchSpec {
  using R = Buch;
  static constexpr std::string_view kName = "Buch";
  static constexpr std::array<std::string_view, 7> kKeys = {"version", "freunde", "anfragen", "blockiert",
                                                            "vnid",    "konto",   "stand"};
  static int field(std::string_view key) { return field_index(kKeys, key); }
  template <class S>
  static Status read(S& s, R& r, int f) {
    switch (f) {
      case 0: {
        auto v = s.u64("u32");
        if (!v) return std::unexpected(std::move(v.error()));
        if (*v > 0xFFFFFFFFull)
          return std::unexpected(s.error("invalid value: integer `" + std::to_string(*v) + "`, expected u32"));
        r.version = static_cast<uint32_t>(*v);
        return base::ok();
      }
      case 1: return read_list_into<FriendSpec>(s, r.freunde);
      case 2: return read_list_into<RequestSpec>(s, r.anfragen);
      case 3: return read_list_into<BlockiertSpec>(s, r.blockiert);
      case 4: return assign(s.text(), r.vnid);
      case 5: return assign(s.text(), r.konto);
      default: return assign(s.u64(), r.stand);
    }
  }
};

struct StandSpec {
  using R = Stand;
  static constexpr std::string_view kName = "Stand";
  static constexpr std::array<std::string_view, 8> kKeys = {"ok",        "vnid",      "konto",     "freunde",
                                                            "eingehend", "ausgehend", "blockiert", "error"};
  static constexpr std::array<int, 0> kRequired = {};
  static int field(std::string_view key) { return field_index(kKeys, key); }
  template <class S>
  static Status read(S& s, R& r, int f) {
    switch (f) {
      case 0: return assign(s.flag(), r.ok);
      case 1: return assign(s.text(), r.vnid);
      case 2: return assign(s.text(), r.konto);
      case 3: return read_list_into<FriendSpec>(s, r.freunde);
      case 4: return read_list_into<RequestSpec>(s, r.eingehend);
      case 5: return read_list_into<RequestSpec>(s, r.ausgehend);
      case 6: return read_list_into<BlockiertSpec>(s, r.blockiert);
      default: return assign(s.text(), r.error);
    }
  }
};

struct EinladungenAntwortSpec {
  using R = EinladungenAntwort;
  static constexpr std::string_view kName = "EinladungenAntwort";
  static constexpr std::array<std::string_view, 1> kKeys = {"einladungen"};
  static constexpr std::array<int, 0> kRequired = {};
  static int field(std::string_view key) { return field_index(kKeys, key); }
  template <class S>
  static Status read(S& s, R& r, int) {
    return read_list_into<EinladungSpec>(s, r.einladungen);
  }
};

// A whole text document: the value, then nothing but white space.
template <class T, class F>
Result<T> whole_text(std::string_view text, F&& read) {
  TextSource s(text);
  auto r = read(s);
  if (!r) return r;
  if (auto f = s.finish(); !f) return std::unexpected(std::move(f.error()));
  return r;
}

}  // namespace

#define OD_RECORD_READERS(Name, Spec)                                                           \
  Result<Spec::R> Name(std::string_view text) {                                                 \
    return whole_text<Spec::R>(text, [](TextSource& s) { return read_record<Spec>(s); });       \
  }                                                                                             \
  Result<Spec::R> Name(const nlohmann::json& value) {                                           \
    ValueSource s(value);                                                                       \
    return read_record<Spec>(s);                                                                \
  }

OD_RECORD_READERS(read_friend, FriendSpec)
OD_RECORD_READERS(read_device, DeviceSpec)
OD_RECORD_READERS(read_request, RequestSpec)
OD_RECORD_READERS(read_blockiert, BlockiertSpec)
OD_RECORD_READERS(read_einladung, EinladungSpec)
OD_RECORD_READERS(read_stand, StandSpec)
OD_RECORD_READERS(read_einladungen_antwort, EinladungenAntwortSpec)
#undef OD_RECORD_READERS

#define OD_LIST_READERS(Name, Spec)                                                                          \
  Result<std::vector<Spec::R>> Name(std::string_view text) {                                                 \
    return whole_text<std::vector<Spec::R>>(text, [](TextSource& s) { return read_list<Spec>(s); });         \
  }                                                                                                          \
  Result<std::vector<Spec::R>> Name(const nlohmann::json& value) {                                           \
    ValueSource s(value);                                                                                    \
    return read_list<Spec>(s);                                                                               \
  }

OD_LIST_READERS(read_friends, FriendSpec)
OD_LIST_READERS(read_requests, RequestSpec)
OD_LIST_READERS(read_blockiert_list, BlockiertSpec)
#undef OD_LIST_READERS

Result<std::vector<Einladung>> read_einladungen(const nlohmann::json& value) {
  ValueSource s(value);
  return read_list<EinladungSpec>(s);
}

Result<Buch> parse_cache(std::string_view bytes) {
  return whole_text<Buch>(bytes, [](TextSource& s) -> Result<Buch> {
    if (s.form() != Form::Object) return std::unexpected(s.type_error("struct Buch"));
    Buch b;
    uint32_t seen = 0;
    auto st = s.object([&](std::string_view key) -> Status {
      int idx = BuchSpec::field(key);
      if (idx < 0) return s.skip();
      uint32_t bit = 1u << idx;
      if (seen & bit) return std::unexpected(s.key_error("duplicate field `" + std::string(key) + "`"));
      seen |= bit;
      return BuchSpec::read(s, b, idx);
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return b;
  });
}

// ---- writing ----

void serialize(const FriendDevice& d, nlohmann::ordered_json& out) {
  out = nlohmann::ordered_json::object();
  out["vnid"] = d.vnid;
  out["label"] = d.label;
  out["online"] = d.online;
  out["gesehen"] = d.gesehen;
}

void serialize(const Friend& f, nlohmann::ordered_json& out) {
  out = nlohmann::ordered_json::object();
  out["vnid"] = f.vnid;
  out["name"] = f.name;
  out["seit"] = f.seit;
  out["online"] = f.online;
  out["gesehen"] = f.gesehen;
  out["person"] = f.person;
  out["handle"] = f.handle;
  auto& list = out["geraete"] = nlohmann::ordered_json::array();
  for (const auto& d : f.geraete) serialize(d, list.emplace_back());
  out["quelle"] = f.quelle;
}

void serialize(const Request& r, nlohmann::ordered_json& out) {
  out = nlohmann::ordered_json::object();
  out["vnid"] = r.vnid;
  out["name"] = r.name;
  out["wann"] = r.wann;
  out["richtung"] = std::string(richtung_name(r.richtung));
  out["nachricht"] = r.nachricht;
  out["online"] = r.online;
  out["person"] = r.person;
  out["handle"] = r.handle;
  out["quelle"] = r.quelle;
}

void serialize(const Blockiert& b, nlohmann::ordered_json& out) {
  out = nlohmann::ordered_json::object();
  out["vnid"] = b.vnid;
  out["seit"] = b.seit;
  out["person"] = b.person;
  out["handle"] = b.handle;
  out["name"] = b.name;
}

std::string cache_text(const Buch& book) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = book.version;
  auto& fr = j["freunde"] = nlohmann::ordered_json::array();
  for (const auto& f : book.freunde) serialize(f, fr.emplace_back());
  auto& an = j["anfragen"] = nlohmann::ordered_json::array();
  for (const auto& r : book.anfragen) serialize(r, an.emplace_back());
  auto& bl = j["blockiert"] = nlohmann::ordered_json::array();
  for (const auto& b : book.blockiert) serialize(b, bl.emplace_back());
  j["vnid"] = book.vnid;
  j["konto"] = book.konto;
  j["stand"] = book.stand;
  // Texts that came in are valid UTF-8; replace keeps a stray byte from throwing.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace friends
