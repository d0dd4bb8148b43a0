#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonoscribe {

// One object of a hub tree listing that has a text "path" and a text "type"; its other keys are ignored.
struct HubListingItem {
    std::string path;  // exactly as listed: outside input, checked by the caller before use
    std::string type;
    std::int64_t size = -1;  // -1 when the object gives no size (no "size", or null)
    // The listed size, quoted and cut, when it is given but not a whole number of bytes in [0, 2^63).
    std::optional<std::string> invalidSize;

    bool operator==(const HubListingItem&) const = default;
};

// The reader of the hub's tree listings: a JSON array of objects, read in one pass into the few fields the
// downloader uses, so a large listing costs little more than its entries.
class HubListing {
public:
    // Bodies above this are refused before parsing: a real listing holds a few thousand entries.
    static constexpr std::int64_t maxBodyBytes = std::int64_t{64} << 20;

    HubListing() = delete;

    // Fails with HuggingFaceDownloadError::htmlErrorResponse when the body is an HTML page (for the listing
    // of `path`), nlohmann::json::parse_error when it is not JSON (the input the message quotes is cut), and
    // HuggingFaceDownloadError::invalidResponse when it is JSON but not an array of objects.
    static std::vector<HubListingItem> parse(std::string_view body, const std::string& path);

    // Fails with htmlErrorResponse, whose snippet is the first 100 characters of the trimmed body, when a body
    // that should be JSON is an HTML page. A body that is not UTF-8 is left to the JSON parser.
    static void validateJSONResponse(std::string_view body, const std::string& path);

    // Reads the listing of one hub folder ("" for the repository root).
    using FolderReader = std::function<std::vector<HubListingItem>(const std::string& path)>;
    using ItemPredicate = std::function<bool(const HubListingItem&)>;
    using ItemVisitor = std::function<void(const HubListingItem&)>;

    // Walks a repository tree from the folder `start`, depth first in listing order: a "directory" item that
    // `descend` accepts is read and walked before the next item; every "file" item goes to `visitFile`; items
    // of other types are skipped.
    static void walk(const std::string& start, const FolderReader& read, const ItemPredicate& descend,
                     const ItemVisitor& visitFile);
};

}  // namespace sonoscribe
