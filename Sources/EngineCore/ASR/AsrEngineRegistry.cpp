/*
 * Maps each engine id the host may ask for onto its version, its cache check and its constructor,
 * through one constexpr table. Lookups scan the table for an exact id match. make falls back to
 * the first row, which the static_assert pins to defaultId, so an unknown id still yields an
 * engine, while isKnown and modelsCached report false for it. engineVersions builds its map on the
 * first call and returns that same object afterwards.
 */
#include "EngineCore/ASR/AsrEngineRegistry.hpp"

#include <array>

#include "EngineCore/ASR/NemotronEngine.hpp"
#include "EngineCore/ASR/ParakeetEngine.hpp"

namespace tallowin::AsrEngineRegistry {

namespace {

// One row per engine id the host may ask for.
struct Entry {
    std::string_view id;
    std::string_view version;
    // Captureless lambdas in the table convert to these plain function pointers, which keeps the
    // table constexpr.
    bool (*modelsCached)();
    std::shared_ptr<AsrEngine> (*make)(const std::string& language);
};

constexpr std::array entries{
    Entry{.id = ParakeetEngine::engineId,
          .version = ParakeetEngine::version,
          .modelsCached = [] { return ParakeetEngine::modelsCached(); },
          .make = [](const std::string& language) -> std::shared_ptr<AsrEngine> {
              // Only this row passes the language on; the Nemotron rows ignore it.
              return std::make_shared<ParakeetEngine>(language);
          }},
    Entry{.id = NemotronEngine::multilingualId,
          .version = NemotronEngine::version,
          .modelsCached = [] { return NemotronEngine::modelsCached(NemotronEngine::Variant::multilingual); },
          .make = [](const std::string&) -> std::shared_ptr<AsrEngine> {
              return std::make_shared<NemotronEngine>(NemotronEngine::Variant::multilingual);
          }},
    Entry{.id = NemotronEngine::englishId,
          .version = NemotronEngine::version,
          .modelsCached = [] { return NemotronEngine::modelsCached(NemotronEngine::Variant::english); },
          .make = [](const std::string&) -> std::shared_ptr<AsrEngine> {
              return std::make_shared<NemotronEngine>(NemotronEngine::Variant::english);
          }},
};
static_assert(entries[0].id == defaultId, "the default engine leads the table: unknown ids fall back to it");

const Entry* find(std::string_view id) {
    for (const Entry& entry : entries) {
        if (entry.id == id) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

// Built once under the language's thread-safe static initialisation. Ids are unique, so each
// emplace adds one key.
const std::map<std::string, std::string>& engineVersions() {
    static const std::map<std::string, std::string> versions = [] {
        std::map<std::string, std::string> table;
        for (const Entry& entry : entries) {
            table.emplace(entry.id, entry.version);
        }
        return table;
    }();
    return versions;
}

bool isKnown(std::string_view id) {
    return find(id) != nullptr;
}

bool modelsCached(std::string_view id) {
    const Entry* entry = find(id);
    return entry != nullptr && entry->modelsCached();
}

std::shared_ptr<AsrEngine> make(std::string_view id, const std::string& language) {
    const Entry* entry = find(id);
    // An unknown id uses the first row. For example, make("whisper", "en") builds the Parakeet
    // engine with "en".
    return (entry != nullptr ? *entry : entries[0]).make(language);
}

}  // namespace tallowin::AsrEngineRegistry
