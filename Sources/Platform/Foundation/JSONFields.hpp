#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Date.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace sonoscribe {

// Strict readers of keyed records: the key must be present and hold exactly the field's type (a boolean is
// not a number, a fraction is not an integer) in the field's range (an integer within 64 signed bits, a float
// that stays finite in 32 bits). Any other value throws nlohmann's own error (out_of_range for a missing key,
// type_error for a wrong value) naming the key. Keys not asked for are never looked at.
// Each reader takes plain JSON (read from outside, see JSONDocument) or Object. Records are written as Object,
// ordered_json, so their keys come out in field order.
namespace JSONFields {

using Object = nlohmann::ordered_json;

template <typename Json>
const Json& require(const Json& object, std::string_view key);
// The key's array; `expected` describes it in the type error ("an array of terms").
template <typename Json>
const Json& requireArray(const Json& object, std::string_view key, std::string_view expected = "an array");
// Whether an optional field is given: the key is present and does not hold null.
template <typename Json>
bool isPresent(const Json& object, std::string_view key);
template <typename Json>
std::string readString(const Json& object, std::string_view key);
template <typename Json>
bool readBool(const Json& object, std::string_view key);
template <typename Json>
double readNumber(const Json& object, std::string_view key);
template <typename Json>
float readFloat(const Json& object, std::string_view key);  // a number narrowed to 32 bits
template <typename Json>
std::int64_t readInteger(const Json& object, std::string_view key);
template <typename Json>
std::vector<float> readFloatArray(const Json& object, std::string_view key);
template <typename Json>
std::vector<double> readDoubleArray(const Json& object, std::string_view key);
template <typename Json>
std::vector<std::string> readStringArray(const Json& object, std::string_view key);
template <typename Json>
std::vector<std::int64_t> readIntegerArray(const Json& object, std::string_view key);
// ISO-8601 text (see Date.hpp); written by iso8601Text.
template <typename Json>
Date readDate(const Json& object, std::string_view key);
// Canonical UUID text; written by UUID::uuidString.
template <typename Json>
UUID readUUID(const Json& object, std::string_view key);

// The same checks on a value already found (an element of an array, say); `key` names it in errors.
template <typename Json>
std::int64_t integerValue(const Json& value, std::string_view key);
template <typename Json>
float floatValue(const Json& value, std::string_view key);

}  // namespace JSONFields

}  // namespace sonoscribe
