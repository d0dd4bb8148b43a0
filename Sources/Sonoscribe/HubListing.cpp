#include "Sonoscribe/HubListing.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/JSONDocument.hpp"
#include "Platform/Foundation/TextExcerpt.hpp"
#include "Sonoscribe/HuggingFaceDownloadError.hpp"

namespace sonoscribe {

namespace {

using Json = nlohmann::json;

// Number of bytes in the first `limit` characters of UTF-8 text, or none when the text is not UTF-8.
std::optional<std::size_t> utf8Prefix(std::string_view text, std::size_t limit) {
    std::size_t index = 0;
    std::size_t characters = 0;
    std::optional<std::size_t> prefix;
    while (index < text.size()) {
        if (characters == limit) {
            prefix = prefix.value_or(index);
        }
        const auto lead = static_cast<unsigned char>(text[index]);
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                                 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || index + length > text.size()) {
            return std::nullopt;
        }
        for (std::size_t offset = 1; offset < length; ++offset) {
            if ((static_cast<unsigned char>(text[index + offset]) & 0xC0) != 0x80) {
                return std::nullopt;
            }
        }
        index += length;
        ++characters;
    }
    return prefix.value_or(text.size());
}

bool containsIgnoringASCIICase(std::string_view text, std::string_view lowerCaseNeedle) {
    return std::search(text.begin(), text.end(), lowerCaseNeedle.begin(), lowerCaseNeedle.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           }) != text.end();
}

// Collects the listing's items while the parser reads: nothing but the fields used is kept, and the shape is
// judged after the whole body parsed, so a syntax error anywhere wins over a wrong shape, as with a tree.
class ListingReader final : public nlohmann::json_sax<Json> {
public:
    std::vector<HubListingItem> items;
    bool wellFormed = true;  // an array of objects

    bool null() override { return member(Value::null, [] { return std::string(); }); }
    bool boolean(bool value) override {
        return member(Value::other, [&] { return std::string(value ? "true" : "false"); });
    }
    bool number_integer(number_integer_t value) override {
        if (isSize() && value >= 0) {
            setSize(value);
            return true;
        }
        return member(Value::other, [&] { return std::to_string(value); });
    }
    bool number_unsigned(number_unsigned_t value) override {
        if (isSize() && value <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
            setSize(static_cast<std::int64_t>(value));
            return true;
        }
        return member(Value::other, [&] { return std::to_string(value); });
    }
    bool number_float(number_float_t value, const string_t& text) override {
        // A whole number written as a float (1e3) is a size; a fraction or anything out of range is not.
        if (isSize() && std::isfinite(value) && value >= 0 && value < 0x1p63 && std::floor(value) == value) {
            setSize(static_cast<std::int64_t>(value));
            return true;
        }
        return member(Value::other, [&] { return textExcerpt(text, 40); });
    }
    bool string(string_t& value) override {
        if (depth_ == 2 && (key_ == Key::path || key_ == Key::type)) {
            (key_ == Key::path ? path_ : type_) = std::move(value);
            return true;
        }
        return member(Value::other, [&] { return std::string("\"").append(textExcerpt(value, 40)).append("\""); });
    }
    bool binary(binary_t&) override { return member(Value::other, [] { return std::string("binary data"); }); }
    bool start_object(std::size_t) override {
        if (depth_ == 1) {
            item_ = HubListingItem{};
            path_.reset();
            type_.reset();
        } else {
            member(Value::other, [] { return std::string("an object"); });
        }
        ++depth_;
        return true;
    }
    bool end_object() override {
        if (--depth_ == 1 && path_ && type_) {
            item_.path = std::move(*path_);
            item_.type = std::move(*type_);
            items.push_back(std::move(item_));
        }
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ != 0) {
            member(Value::other, [] { return std::string("an array"); });
        }
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& name) override {
        if (depth_ == 2) {
            key_ = name == "path" ? Key::path : name == "type" ? Key::type : name == "size" ? Key::size : Key::other;
        }
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& error) override {
        // The message quotes the token read last, which a hostile body can make as long as itself.
        std::string_view text = error.what();  // "[json.exception.<kind>] [parse error at …: ]<what>"
        if (const std::size_t tag = text.find("] "); text.starts_with("[json.exception") && tag != text.npos) {
            text.remove_prefix(tag + 2);
        }
        if (const std::size_t colon = text.find(": "); text.starts_with("parse error") && colon != text.npos) {
            text.remove_prefix(colon + 2);
        }
        throw Json::parse_error::create(error.id, position, jsonErrorExcerpt(text), nullptr);
    }

private:
    enum class Key { path, type, size, other };
    enum class Value { null, other };

    bool isSize() const { return depth_ == 2 && key_ == Key::size; }
    void setSize(std::int64_t size) {
        item_.size = size;
        item_.invalidSize.reset();
    }

    // A value that is neither a container of the listing's shape nor a usable path, type or size; `text`
    // quotes it, for a size only.
    template <typename Text>
    bool member(Value value, const Text& text) {
        if (depth_ == 0 || depth_ == 1) {
            wellFormed = false;  // the body, or an element of the array, is not what a listing holds
        } else if (depth_ == 2) {
            if (key_ == Key::path) {
                path_.reset();  // the last "path" counts, and it is not a text
            } else if (key_ == Key::type) {
                type_.reset();
            } else if (key_ == Key::size) {
                item_.size = -1;
                if (value == Value::null) {
                    item_.invalidSize.reset();
                } else {
                    item_.invalidSize = text();
                }
            }
        }
        return true;
    }

    int depth_ = 0;
    Key key_ = Key::other;
    HubListingItem item_;
    std::optional<std::string> path_;
    std::optional<std::string> type_;
};

}  // namespace

void HubListing::validateJSONResponse(std::string_view body, const std::string& path) {
    if (!utf8Prefix(body, 0)) {
        return;  // not UTF-8: the JSON parser decides
    }
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const std::size_t first = body.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return;
    }
    const std::string_view trimmed = body.substr(first, body.find_last_not_of(blanks) - first + 1);
    if (trimmed.front() == '<' || containsIgnoringASCIICase(trimmed, "<!doctype html")) {
        throw HuggingFaceDownloadError::htmlErrorResponse(path,
                                                          std::string(trimmed.substr(0, *utf8Prefix(trimmed, 100))));
    }
}

std::vector<HubListingItem> HubListing::parse(std::string_view body, const std::string& path) {
    validateJSONResponse(body, path);
    JSONDocument::checkDepth(body, path);
    ListingReader reader;
    Json::sax_parse(body.begin(), body.end(), &reader);
    if (!reader.wellFormed) {
        throw HuggingFaceDownloadError::invalidResponse();
    }
    return std::move(reader.items);
}

void HubListing::walk(const std::string& start, const FolderReader& read, const ItemPredicate& descend,
                      const ItemVisitor& visitFile) {
    for (const HubListingItem& item : read(start)) {
        if (item.type == "directory") {
            if (descend(item)) {
                walk(item.path, read, descend, visitFile);
            }
        } else if (item.type == "file") {
            visitFile(item);
        }
    }
}

}  // namespace sonoscribe
