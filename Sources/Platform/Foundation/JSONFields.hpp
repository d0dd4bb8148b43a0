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
// not a number, a fraction is not an integer). Any other value throws nlohmann's own error (out_of_range for
// a missing key, type_error for a wrong value) naming the key. Keys not asked for are never looked at.
// Records are written as ordered_json so their keys come out in field order.
namespace JSONFields {

using Object = nlohmann::ordered_json;

const Object& require(const Object& object, std::string_view key);
// Whether an optional field is given: the key is present and does not hold null.
bool isPresent(const Object& object, std::string_view key);
std::string readString(const Object& object, std::string_view key);
bool readBool(const Object& object, std::string_view key);
double readNumber(const Object& object, std::string_view key);
float readFloat(const Object& object, std::string_view key);  // a number narrowed to 32 bits
std::int64_t readInteger(const Object& object, std::string_view key);
std::vector<float> readFloatArray(const Object& object, std::string_view key);
std::vector<double> readDoubleArray(const Object& object, std::string_view key);
std::vector<std::string> readStringArray(const Object& object, std::string_view key);
std::vector<std::int64_t> readIntegerArray(const Object& object, std::string_view key);
// ISO-8601 text (see Date.hpp); written by iso8601Text.
Date readDate(const Object& object, std::string_view key);
// Canonical UUID text; written by UUID::uuidString.
UUID readUUID(const Object& object, std::string_view key);

}  // namespace JSONFields

}  // namespace sonoscribe
