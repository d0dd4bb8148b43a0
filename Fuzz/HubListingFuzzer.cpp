// libFuzzer target: a hub tree listing is read into items or refused with the documented errors, and the
// error text never quotes the body whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "FuzzInput.hpp"
#include "Sonoscribe/HubListing.hpp"
#include "Sonoscribe/HuggingFaceDownloadError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        for (const sonoscribe::HubListingItem& item : sonoscribe::HubListing::parse(fuzz::text(data, size), "fuzz")) {
            if (item.size < -1 || (item.invalidSize && item.size != -1)) std::abort();
        }
    } catch (const sonoscribe::HuggingFaceDownloadError&) {
    } catch (const nlohmann::json::parse_error& error) {
        if (std::string_view(error.what()).size() > 1024) std::abort();
    }
    return 0;
}
