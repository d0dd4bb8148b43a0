/*
 * Names the Mandarin assets' remote repository as Repo::kokoroAne's remote path.
 */
#include "Sonoscribe/TTS/KokoroAne/KokoroAneConstants.hpp"

#include "Sonoscribe/Repo.hpp"

namespace sonoscribe {

std::string KokoroAneConstants::g2pRemoteRepo() {
    return Repo(Repo::kokoroAne).remotePath();
}

}  // namespace sonoscribe
