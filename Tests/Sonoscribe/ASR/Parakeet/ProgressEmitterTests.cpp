/*
 * Checks ProgressEmitter sessions: a session's stream starts at 0.0, reports are clamped into 0 to
 * 1, and finishing adds 1.0 and ends the stream. Failing ends it with the error thrown from next.
 * Calls with no open session do nothing, and each new session gets a new stream.
 */
#include "Sonoscribe/ASR/Parakeet/ProgressEmitter.hpp"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

using namespace sonoscribe;

namespace {
// Reads until next returns no value, as an ended session does once its values are taken.
std::vector<double> drain(ProgressStream& stream) {
    std::vector<double> values;
    while (auto value = stream.next()) {
        values.push_back(*value);
    }
    return values;
}
}  // namespace

TEST(ProgressEmitter, RunYieldsClampedValuesBetweenZeroAndOne) {
    ProgressEmitter emitter;
    auto stream = emitter.ensureSession();
    EXPECT_EQ(emitter.ensureSession(), stream);
    emitter.report(0.25);
    emitter.report(1.5);
    emitter.report(-0.2);
    emitter.finishSession();
    EXPECT_EQ(drain(*stream), (std::vector<double>{0.0, 0.25, 1.0, 0.0, 1.0}));

    auto next = emitter.ensureSession();
    EXPECT_NE(next, stream);
    EXPECT_EQ(next->next(), 0.0);
}

TEST(ProgressEmitter, IdleOperationsDoNothingAndFailureEndsWithError) {
    ProgressEmitter emitter;
    emitter.report(0.5);
    emitter.finishSession();
    emitter.failSession(std::make_exception_ptr(std::runtime_error("x")));

    auto stream = emitter.ensureSession();
    emitter.failSession(std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_EQ(stream->next(), 0.0);
    EXPECT_THROW(stream->next(), std::runtime_error);
    EXPECT_EQ(emitter.ensureSession()->next(), 0.0);
}
