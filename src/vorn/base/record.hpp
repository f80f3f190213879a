// Record base: a record is a plain struct that lists its fields once with
// VORN_RECORD; construction from a JSON mapping validates and converts, and
// dict() gives the mapping back in field order.
//
// A member's type says what the field holds and whether it is required:
//   std::string, std::int64_t, std::vector<std::string>, std::vector<R>
//     (R another record) are required;
//   std::optional<...> of any of them is optional (no value when missing or null).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "vorn/base/errors.hpp"
#include "vorn/base/json.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::record {

// Satisfied by a struct that uses VORN_RECORD; it selects the record overloads of read and write,
// so a nested record is handled like any other field type. What fields() returns is not checked
// here.
template <class T>
concept Record = requires(const Json& j, const T& t) {
  T::fields();
  { T::from(j) } -> std::same_as<T>;
  { t.dict() } -> std::same_as<Json>;
};

// Conversions of one JSON value into a field; `field` names it in failures.
void read(const Json& value, std::string& out, const std::string& field);
void read(const Json& value, std::int64_t& out, const std::string& field);

// Declared ahead of the optional and list templates, which call read on their inner type: for std
// types, argument-dependent lookup does not search vorn::record, so an optional list would not
// find the list overload if it were declared later.
template <Record R>
void read(const Json& value, R& out, const std::string& field);
template <class E>
void read(const Json& value, std::vector<E>& out, const std::string& field);

// from_mapping settles null before it calls read, so the null case here serves list elements:
// ["a", null] as a list of optional texts gives a text and an empty optional.
template <class E>
void read(const Json& value, std::optional<E>& out, const std::string& field) {
  if (value.is_null()) {
    out.reset();
    return;
  }
  // Read into a local first: when the inner read throws, out keeps its former value.
  E inner{};
  read(value, inner, field);
  out = std::move(inner);
}

template <class E>
void read(const Json& value, std::vector<E>& out, const std::string& field) {
  if (!value.is_array()) throw ValidationError(field, "value is not a valid list");
  // Unlike the optional case, a bad element leaves out cleared and perhaps partly filled;
  // from_mapping then drops its half-built record.
  out.clear();
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    E element{};
    // The index goes into the name, so a bad third element of hosts is reported as hosts[2].
    read(value[i], element, field + "[" + std::to_string(i) + "]");
    out.push_back(std::move(element));
  }
}

template <class T, class Fields>
T from_mapping(const Json& mapping, const Fields& fields, const std::string& prefix);

// A nested record names its fields below the outer field: "list[0].ssh[1].target".
template <Record R>
void read(const Json& value, R& out, const std::string& field) {
  // Checked here as well as in from_mapping so that the failure carries the field's own name, not
  // the prefix with __root__.
  if (!value.is_object()) throw ValidationError(field, "value is not a valid mapping");
  out = from_mapping<R>(value, R::fields(), field + ".");
}

// Conversions of one field back into JSON.
inline Json write(const std::string& value) { return value; }
inline Json write(std::int64_t value) { return value; }
template <class E>
Json write(const std::optional<E>& value);
template <class E>
Json write(const std::vector<E>& value);
template <Record R>
Json write(const R& value) { return value.dict(); }
// An absent value is written as null, not left out, and from_mapping reads null back as absent.
template <class E>
Json write(const std::optional<E>& value) { return value ? write(*value) : Json(nullptr); }
template <class E>
Json write(const std::vector<E>& value) {
  Json array = Json::array();
  for (const auto& element : value) array.push_back(write(element));
  return array;
}

template <class M>
constexpr bool is_optional = false;
template <class E>
constexpr bool is_optional<std::optional<E>> = true;

// Ties a JSON key to a member pointer, so that one tuple of these drives both reading and writing.
template <class T, class M>
struct Field {
  const char* name;
  M T::*member;
};

// Takes the fields in tuple order and throws at the first that fails, so later faults are not
// reported. Keys in the mapping that match no field are ignored.
template <class T, class Fields>
T from_mapping(const Json& mapping, const Fields& fields, const std::string& prefix) {
  if (!mapping.is_object()) throw ValidationError(prefix + "__root__", "value is not a valid mapping");
  T record{};
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          const std::string name = prefix + f.name;
          auto& slot = record.*(f.member);
          using M = std::remove_reference_t<decltype(slot)>;
          auto it = mapping.find(f.name);
          // Missing and null count alike for an optional field; a required one refuses both, with
          // different messages.
          if (it == mapping.end() || it->is_null()) {
            // This must be if constexpr: slot.reset() does not compile for a required type such as
            // std::string.
            if constexpr (is_optional<M>) {
              slot.reset();
              return;
            } else {
              throw ValidationError(name, it == mapping.end() ? "field required" : "none is not an allowed value");
            }
          }
          read(*it, slot, name);
        };
        (one(field), ...);
      },
      fields);
  return record;
}

template <class T, class Fields>
Json to_mapping(const T& record, const Fields& fields) {
  Json mapping = Json::object();
  std::apply([&](const auto&... field) { ((mapping[field.name] = write(record.*(field.member))), ...); },
             fields);
  return mapping;
}

}  // namespace vorn::record

// The member's C++ name becomes its JSON key through #member, so renaming a member changes the
// data that from() accepts and dict() writes.
#define VORN_RECORD_FIELD(Type, member) ::vorn::record::Field<Type, decltype(Type::member)>{#member, &Type::member}

#define VORN_RECORD_EXPAND(x) x
// Yields its seventeenth argument. VORN_RECORD puts the members before the list F16 down to F1, so
// each member shifts that list by one: three members leave F3 in the seventeenth place. From one
// to sixteen members fit; a seventeenth would itself be picked as the macro name.
#define VORN_RECORD_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, NAME, ...) NAME
#define VORN_RECORD_F1(T, a) VORN_RECORD_FIELD(T, a)
// Each step emits one Field and hands the rest to the macro one lower, since a macro cannot expand
// itself: F3(T, a, b, c) gives the fields a, b and c, separated by commas.
#define VORN_RECORD_F2(T, a, ...) VORN_RECORD_FIELD(T, a), VORN_RECORD_EXPAND(VORN_RECORD_F1(T, __VA_ARGS__))
#define VORN_RECORD_F3(T, a, ...) VORN_RECORD_FIELD(T, a), VORN_RECORD_EXPAND(VORN_RECORD_F2(T, __VA_ARGS__))
#define VORN_RECORD_F4(T, a, ...) VORN_RECORD_FIELD(T, a), VORN_RECORD_EXPAND(VORN_RECORD_F3(T, __VA_ARGS__))
#define VORN_RECORD_F5(T, a, ...) VORN_RECORD_FIELD(T, a), VORN_RECORD_EXPAND(VORN_RECORD_F4(T, __VA_ARGS__))
#define VORN_RECORD_F6(T, a, ...) VORN_RECORD_FIELD(T, a), VORN_RECORD_EXPAND(VORN_RECORD_F5(T, __VA_ARGS__))
#define VORN_RECORD_F7(T, a, ...) VORN_RECORD_FIELD(T, a), VORN_RECORD_EXPAND(VORN_RECORD_F6(T, __VA_ARGS__))
#define VORN_RECORD_F8(T, a, ...) VORN_RECORD_FIELD(T, a), VORN_RECORD_EXPAND(VORN_RECORD_F7(T, __VA_ARGS__))
#define VORN_RECORD_F9(T, a, ...) VORN_RECORD_FIELD(T, a), VORN_RECORD_EXPAND(VORN_RECORD_F8(T, __VA_ARGS__))
#define VORN_RECORD_F10(T, a, ...) VORN_RECORD_FIELD(T, a), VORN_RECORD_EXPAND(VORN_RECORD_F9(T, __VA_ARGS__))

#define VORN_RECORD_F11(T, a, ...) VORN_RECORD_FIELD(T, a), VORN_RECORD_EXPAND(VORN_RECORD_F10(T, __VA_ARGS__))
#define VORN_RECORD_F12(T, a, ...) VORN_RECORD_FIELD(T, a), VORN_RECORD_EXPAND(VORN_RECORD_F11(T, __VA_ARGS__))
#define VORN_RECORD_F13(T, a, ...) VORN_RECORD_FIELD(T, a), VORN_RECORD_EXPAND(VORN_RECORD_F12(T, __VA_ARGS__))
#define VORN_RECORD_F14(T, a, ...) VORN_RECORD_FIELD(T, a), VORN_RECORD_EXPAND(VORN_RECORD_F13(T, __VA_ARGS__))
#define VORN_RECORD_F15(T, a, ...) VORN_RECORD_FIELD(T, a), VORN_RECORD_EXPAND(VORN_RECORD_F14(T, __VA_ARGS__))
#define VORN_RECORD_F16(T, a, ...) VORN_RECORD_FIELD(T, a), VORN_RECORD_EXPAND(VORN_RECORD_F15(T, __VA_ARGS__))

// Declares a record's fields, in order, and gives it from(), dict() and ==.
#define VORN_RECORD(Type, ...)                                                                      \
  static auto fields() {                                                                            \
    return std::make_tuple(VORN_RECORD_EXPAND(VORN_RECORD_PICK(                                     \
        __VA_ARGS__, VORN_RECORD_F16, VORN_RECORD_F15, VORN_RECORD_F14, VORN_RECORD_F13, VORN_RECORD_F12, VORN_RECORD_F11, VORN_RECORD_F10, VORN_RECORD_F9, VORN_RECORD_F8, VORN_RECORD_F7, VORN_RECORD_F6, \
        VORN_RECORD_F5, VORN_RECORD_F4, VORN_RECORD_F3, VORN_RECORD_F2, VORN_RECORD_F1)(Type, __VA_ARGS__))); \
  }                                                                                                 \
  static Type from(const ::vorn::Json& mapping) { return ::vorn::record::from_mapping<Type>(mapping, fields(), ""); } \
  ::vorn::Json dict() const { return ::vorn::record::to_mapping(*this, fields()); }                 \
  bool operator==(const Type&) const = default;

#pragma GCC visibility pop
