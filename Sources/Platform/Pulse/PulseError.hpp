#pragma once

#include <stdexcept>
#include <string>

namespace tallowin {

// A failed libpulse call: what() is "<call> failed: <pa_strerror(code)>".
class PulseError : public std::runtime_error {
public:
    PulseError(std::string call, int code);

    const std::string& call() const noexcept { return call_; }
    int code() const noexcept { return code_; }  // a pa_error_code_t value
    // pa_strerror of the code alone.
    std::string reason() const;

private:
    std::string call_;
    int code_;
};

}  // namespace tallowin
