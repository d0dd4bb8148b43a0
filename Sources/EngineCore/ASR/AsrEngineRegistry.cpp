#include "EngineCore/ASR/AsrEngineRegistry.hpp"

#include "EngineCore/ASR/NemotronEngine.hpp"
#include "EngineCore/ASR/ParakeetEngine.hpp"

namespace tallowin::AsrEngineRegistry {

const std::map<std::string, std::string>& engineVersions() {
    static const std::map<std::string, std::string> versions{
        {std::string(ParakeetEngine::engineId), std::string(ParakeetEngine::version)},
        {std::string(NemotronEngine::multilingualId), std::string(NemotronEngine::version)},
        {std::string(NemotronEngine::englishId), std::string(NemotronEngine::version)},
    };
    return versions;
}

bool isKnown(std::string_view id) {
    return engineVersions().contains(std::string(id));
}

bool modelsCached(std::string_view id) {
    if (id == ParakeetEngine::engineId) {
        return ParakeetEngine::modelsCached();
    }
    if (const auto variant = NemotronEngine::variant(id)) {
        return NemotronEngine::modelsCached(*variant);
    }
    return false;
}

std::shared_ptr<AsrEngine> make(std::string_view id, const std::string& language) {
    if (const auto variant = NemotronEngine::variant(id)) {
        return std::make_shared<NemotronEngine>(*variant);
    }
    return std::make_shared<ParakeetEngine>(language);
}

}  // namespace tallowin::AsrEngineRegistry
