#include "Platform/Foundation/JSONFields.hpp"

#include <limits>

namespace sonoscribe::JSONFields {

namespace {

[[noreturn]] void wrongType(const Object& value, std::string_view key, std::string_view expected) {
    throw Object::type_error::create(302,
                                     "key \"" + std::string(key) + "\": expected " + std::string(expected) +
                                         ", found " + value.type_name(),
                                     &value);
}

std::int64_t integerValue(const Object& value, std::string_view key) {
    if (!value.is_number_integer()) wrongType(value, key, "an integer");
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        wrongType(value, key, "an integer within 64 signed bits");
    }
    return value.get<std::int64_t>();
}

const Object& requireArray(const Object& object, std::string_view key, std::string_view expected) {
    const Object& array = require(object, key);
    if (!array.is_array()) wrongType(array, key, expected);
    return array;
}

double numberValue(const Object& value, std::string_view key) {
    if (!value.is_number()) wrongType(value, key, "a number");
    return value.get<double>();
}

}  // namespace

const Object& require(const Object& object, std::string_view key) {
    if (!object.is_object()) wrongType(object, key, "an object holding the key");
    const auto found = object.find(key);
    if (found == object.end()) {
        throw Object::out_of_range::create(403, "key \"" + std::string(key) + "\" not found", &object);
    }
    return *found;
}

bool isPresent(const Object& object, std::string_view key) {
    if (!object.is_object()) return false;
    const auto found = object.find(key);
    return found != object.end() && !found->is_null();
}

std::string readString(const Object& object, std::string_view key) {
    const Object& value = require(object, key);
    if (!value.is_string()) wrongType(value, key, "a string");
    return value.get<std::string>();
}

bool readBool(const Object& object, std::string_view key) {
    const Object& value = require(object, key);
    if (!value.is_boolean()) wrongType(value, key, "a boolean");
    return value.get<bool>();
}

double readNumber(const Object& object, std::string_view key) { return numberValue(require(object, key), key); }

float readFloat(const Object& object, std::string_view key) { return static_cast<float>(readNumber(object, key)); }

std::int64_t readInteger(const Object& object, std::string_view key) { return integerValue(require(object, key), key); }

std::vector<float> readFloatArray(const Object& object, std::string_view key) {
    const Object& array = requireArray(object, key, "an array of numbers");
    std::vector<float> values;
    values.reserve(array.size());
    for (const Object& value : array) values.push_back(static_cast<float>(numberValue(value, key)));
    return values;
}

std::vector<double> readDoubleArray(const Object& object, std::string_view key) {
    const Object& array = requireArray(object, key, "an array of numbers");
    std::vector<double> values;
    values.reserve(array.size());
    for (const Object& value : array) values.push_back(numberValue(value, key));
    return values;
}

std::vector<std::string> readStringArray(const Object& object, std::string_view key) {
    const Object& array = requireArray(object, key, "an array of strings");
    std::vector<std::string> values;
    values.reserve(array.size());
    for (const Object& value : array) {
        if (!value.is_string()) wrongType(value, key, "a string");
        values.push_back(value.get<std::string>());
    }
    return values;
}

std::vector<std::int64_t> readIntegerArray(const Object& object, std::string_view key) {
    const Object& array = requireArray(object, key, "an array of integers");
    std::vector<std::int64_t> values;
    values.reserve(array.size());
    for (const Object& value : array) values.push_back(integerValue(value, key));
    return values;
}

Date readDate(const Object& object, std::string_view key) {
    const Object& value = require(object, key);
    if (!value.is_string()) wrongType(value, key, "an ISO-8601 date");
    const auto date = parseISO8601(value.get_ref<const std::string&>());
    if (!date) wrongType(value, key, "an ISO-8601 date");
    return *date;
}

UUID readUUID(const Object& object, std::string_view key) {
    const Object& value = require(object, key);
    if (!value.is_string()) wrongType(value, key, "a UUID");
    const auto uuid = UUID::parse(value.get_ref<const std::string&>());
    if (!uuid) wrongType(value, key, "a UUID");
    return *uuid;
}

}  // namespace sonoscribe::JSONFields
