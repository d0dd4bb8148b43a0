#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "EngineCore/IPC/Messages.hpp"

namespace tallowin {

// Why a line could not be decoded or a message could not be encoded; what() reads as a sentence fragment
// ("missing key \"id\"", "non-finite number in \"me_db\"").
class WireError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The codec of the stdio protocol: one message is one compact JSON object with its keys sorted at every level
// and "/" unescaped. Stateless; every call may run on any thread.
struct Wire {
    Wire() = delete;

    // The bytes of one engine-to-host line, without the line feed. Throws WireError for a non-finite number.
    static std::string encode(const EngineMessage& message);

    // One host-to-engine line (without its terminator). Throws WireError when it is not a JSON object, has no
    // string "type", or lacks or mistypes a required key of its type. An unknown type is not an error.
    static CoreMessage decodeCore(std::string_view line);

    // The directions the engine does not use itself, for hosts and tests.
    static std::string encode(const CoreMessage& message);
    static EngineMessage decodeEngine(std::string_view line);
};

}  // namespace tallowin
