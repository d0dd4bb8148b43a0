/*
 * Reads typed fields from parsed nlohmann values for both json and ordered_json, reporting each
 * mismatch as a library exception whose text names the key, the expected kind and the type found.
 * require finds a key, the read functions check the value's type and range, and the per-value
 * helpers integerValue, floatValue and numberValue serve single fields and array elements alike.
 * The templates are defined in this file, so only the types named in the instantiation macro at
 * the end can be used elsewhere.
 */
#include "Platform/Foundation/JSONFields.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

namespace sonoscribe::JSONFields {

namespace {

[[noreturn]] void wrongType(const auto& value, std::string_view key, std::string_view expected) {
    using Json = std::remove_cvref_t<decltype(value)>;
    // Thrown as nlohmann's type_error with id 302, with the offending value passed as context.
    throw Json::type_error::create(302,
                                   "key \"" + std::string(key) + "\": expected " + std::string(expected) +
                                       ", found " + value.type_name(),
                                   &value);
}

template <typename Json>
double numberValue(const Json& value, std::string_view key) {
    if (!value.is_number()) wrongType(value, key, "a number");
    // Integers pass is_number too and are converted, so 3 reads as 3.0; no range is checked here.
    return value.template get<double>();
}

}  // namespace

template <typename Json>
std::int64_t integerValue(const Json& value, std::string_view key) {
    if (!value.is_number_integer()) wrongType(value, key, "an integer");
    // An unsigned value above the signed maximum, such as 9223372036854775808, does not fit
    // int64_t and is refused.
    if (value.is_number_unsigned() && value.template get<std::uint64_t>() >
                                          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        wrongType(value, key, "an integer within 64 signed bits");
    }
    return value.template get<std::int64_t>();
}

template <typename Json>
float floatValue(const Json& value, std::string_view key) {
    const double number = numberValue(value, key);
    // Halfway between the largest float and the next power of two, and beyond, rounds to infinity.
    if (!(std::fabs(number) < 0x1.ffffffp127)) wrongType(value, key, "a number within the 32-bit float range");
    return static_cast<float>(number);
}

template <typename Json>
const Json& require(const Json& object, std::string_view key) {
    // Checked first so a non-object gets a type message rather than a missing-key one.
    if (!object.is_object()) wrongType(object, key, "an object holding the key");
    const auto found = object.find(key);
    if (found == object.end()) {
        // Id 403 with out_of_range is what nlohmann's at() throws for a missing key, so callers
        // can tell a missing key from a wrong type.
        throw Json::out_of_range::create(403, "key \"" + std::string(key) + "\" not found", &object);
    }
    return *found;
}

template <typename Json>
const Json& requireArray(const Json& object, std::string_view key, std::string_view expected) {
    // A missing key throws out_of_range; a present value that is not an array throws type_error
    // with the caller's wording.
    const Json& array = require(object, key);
    if (!array.is_array()) wrongType(array, key, expected);
    return array;
}

template <typename Json>
bool isPresent(const Json& object, std::string_view key) {
    if (!object.is_object()) return false;
    const auto found = object.find(key);
    // A key holding null counts as absent, and a non-object holds no keys at all.
    return found != object.end() && !found->is_null();
}

template <typename Json>
std::string readString(const Json& object, std::string_view key) {
    const Json& value = require(object, key);
    if (!value.is_string()) wrongType(value, key, "a string");
    return value.template get<std::string>();
}

template <typename Json>
bool readBool(const Json& object, std::string_view key) {
    const Json& value = require(object, key);
    if (!value.is_boolean()) wrongType(value, key, "a boolean");
    return value.template get<bool>();
}

template <typename Json>
double readNumber(const Json& object, std::string_view key) {
    return numberValue(require(object, key), key);
}

template <typename Json>
float readFloat(const Json& object, std::string_view key) {
    return floatValue(require(object, key), key);
}

template <typename Json>
std::int64_t readInteger(const Json& object, std::string_view key) {
    return integerValue(require(object, key), key);
}

template <typename Json>
std::vector<float> readFloatArray(const Json& object, std::string_view key) {
    const Json& array = requireArray(object, key, "an array of numbers");
    std::vector<float> values;
    values.reserve(array.size());
    // An element of the wrong type or range is reported under the array's key, without its index.
    for (const Json& value : array) values.push_back(floatValue(value, key));
    return values;
}

template <typename Json>
std::vector<double> readDoubleArray(const Json& object, std::string_view key) {
    const Json& array = requireArray(object, key, "an array of numbers");
    std::vector<double> values;
    values.reserve(array.size());
    for (const Json& value : array) values.push_back(numberValue(value, key));
    return values;
}

template <typename Json>
std::vector<std::string> readStringArray(const Json& object, std::string_view key) {
    const Json& array = requireArray(object, key, "an array of strings");
    std::vector<std::string> values;
    values.reserve(array.size());
    for (const Json& value : array) {
        if (!value.is_string()) wrongType(value, key, "a string");
        values.push_back(value.template get<std::string>());
    }
    return values;
}

template <typename Json>
std::vector<std::int64_t> readIntegerArray(const Json& object, std::string_view key) {
    const Json& array = requireArray(object, key, "an array of integers");
    std::vector<std::int64_t> values;
    values.reserve(array.size());
    // A number written with a fraction, such as 1.0, is stored as a float by the parser and so is
    // refused here.
    for (const Json& value : array) values.push_back(integerValue(value, key));
    return values;
}

template <typename Json>
Date readDate(const Json& object, std::string_view key) {
    const Json& value = require(object, key);
    if (!value.is_string()) wrongType(value, key, "an ISO-8601 date");
    // get_ref reads the stored string in place; a string that is not valid ISO-8601 is reported as
    // a wrong type, not a parse error.
    const auto date = parseISO8601(value.template get_ref<const std::string&>());
    if (!date) wrongType(value, key, "an ISO-8601 date");
    return *date;
}

template <typename Json>
UUID readUUID(const Json& object, std::string_view key) {
    const Json& value = require(object, key);
    if (!value.is_string()) wrongType(value, key, "a UUID");
    const auto uuid = UUID::parse(value.template get_ref<const std::string&>());
    // A string that UUID::parse rejects is reported as a wrong type, as for dates.
    if (!uuid) wrongType(value, key, "a UUID");
    return *uuid;
}

// Explicit instantiations for every template, including integerValue and floatValue, which take a
// value rather than an object; a further JSON type needs one more line below.
#define SONOSCRIBE_JSON_FIELDS(Json)                                                        \
    template const Json& require<Json>(const Json&, std::string_view);                       \
    template const Json& requireArray<Json>(const Json&, std::string_view, std::string_view); \
    template bool isPresent<Json>(const Json&, std::string_view);                            \
    template std::string readString<Json>(const Json&, std::string_view);                   \
    template bool readBool<Json>(const Json&, std::string_view);                             \
    template double readNumber<Json>(const Json&, std::string_view);                         \
    template float readFloat<Json>(const Json&, std::string_view);                           \
    template std::int64_t readInteger<Json>(const Json&, std::string_view);                  \
    template std::vector<float> readFloatArray<Json>(const Json&, std::string_view);         \
    template std::vector<double> readDoubleArray<Json>(const Json&, std::string_view);       \
    template std::vector<std::string> readStringArray<Json>(const Json&, std::string_view);  \
    template std::vector<std::int64_t> readIntegerArray<Json>(const Json&, std::string_view); \
    template Date readDate<Json>(const Json&, std::string_view);                             \
    template UUID readUUID<Json>(const Json&, std::string_view);                             \
    template std::int64_t integerValue<Json>(const Json&, std::string_view);                 \
    template float floatValue<Json>(const Json&, std::string_view);

SONOSCRIBE_JSON_FIELDS(nlohmann::json)
SONOSCRIBE_JSON_FIELDS(nlohmann::ordered_json)

#undef SONOSCRIBE_JSON_FIELDS

}  // namespace sonoscribe::JSONFields
