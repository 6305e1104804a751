// The calibration wizard's rules: the ladders a "no" climbs, the volume the
// tests need, and where each answer leads, the A/B offer included.
#include "CalibrationFlow.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Step = CalibrationFlow::Step;
using Remedy = CalibrationFlow::Remedy;

// Worked from the rule below: 0.8495 lies within 0.001 of the 0.85 rung, counts as 0.85 and goes
// to 0.9, while 0.848 is too far off and goes to 0.85. A spacing of 25 comes down to the top rung,
// 20.
TEST(CalibrationFlow, LaddersTakeTheNextRungAboveTheValue) {
    struct Case {
        bool level;
        double before;
        double after;
    };
    // A value within 0.001 below a rung counts as that rung, so the next one is taken.
    // Beyond the top (or below the bottom) the top (or the first rung) is taken.
    const Case cases[] = {
        {true, 0.5, 0.6},    {true, 0.94, 0.96},  {true, 0.85, 0.9},   {true, 0.8495, 0.9}, {true, 0.848, 0.85},
        {true, 0.3, 0.5},    {true, 0.9995, 1.0}, {true, 1.0, 1.0},    {false, 5.0, 7.5},   {false, 0.0, 0.5},
        {false, -1.0, 0.0},  {false, 4.998, 5.0}, {false, 4.9995, 7.5}, {false, 15.0, 20.0}, {false, 20.0, 20.0},
        {false, 25.0, 20.0}, {false, 7.5, 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.level ? "level from " : "spacing from ") + std::to_string(c.before));
        // The doubles are compared exactly, so the functions have to return the rung itself and
        // not a sum that lands close to it.
        EXPECT_EQ(c.level ? CalibrationFlow::nextAmplitude(c.before) : CalibrationFlow::nextSpacing(c.before), c.after);
    }
}

// Full volume has a small tolerance: 0.999 passes and 0.995 does not. An output that reports no
// volume passes too, as there is nothing to turn up, but mute blocks the tests in either case.
TEST(CalibrationFlow, TheTestsNeedAnUnmutedOutputAtFullVolume) {
    struct Case {
        std::optional<float> volume;
        bool muted;
        bool allows;
    };
    const Case cases[] = {
        {1.0f, false, true},  {0.999f, false, true}, {std::nullopt, false, true}, {0.995f, false, false},
        {0.5f, false, false}, {1.0f, true, false},   {std::nullopt, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CalibrationFlow::volumeAllows({c.volume, c.muted}), c.allows)
            << (c.volume ? std::to_string(*c.volume) : "none") << (c.muted ? " muted" : "");
}

// Answers in order, and where the wizard stands after the last of them.
TEST(CalibrationFlow, AnswersLeadThroughTheSteps) {
    enum Event { playLevel, playSpacing, yes, no, typeSwitch, restart, changed };
    struct Case {
        const char* name;
        std::vector<Event> events;
        // Each "no" overwrites the one before, so earlier remedies in a sequence go unchecked.
        Remedy lastRemedy;  // of the last "no", or none
        // Step and question are separate: the step is how far the wizard has come, the question is
        // the played test that still awaits an answer. Playing level and then spacing without
        // answering leaves the step at level and the question at spacing.
        Step step;
        std::optional<Step> question;
        bool offering;
        bool done;
    };
    // Followed through for "yes to both": the first yes moves the step to spacing, the second sets
    // done and leaves the step there. Playing the level test after that clears done and asks about
    // the level, yet the step does not go back.
    const Case cases[] = {
        {"a first no to the level offers the other type", {playLevel, no}, Remedy::offerTypeSwitch, Step::level,
         std::nullopt, true, false},
        {"the offer answered, a second no raises the level", {playLevel, no, typeSwitch, playLevel, no},
         Remedy::raiseLevel, Step::level, std::nullopt, false, false},
        {"playing again closes the offer, and it is not made again", {playLevel, no, playLevel, no},
         Remedy::raiseLevel, Step::level, std::nullopt, false, false},
        {"a new round after a restart offers it again", {playLevel, no, typeSwitch, restart, playLevel, no},
         Remedy::offerTypeSwitch, Step::level, std::nullopt, true, false},
        {"a no to the spacing raises the spacing", {playLevel, yes, playSpacing, no}, Remedy::raiseSpacing,
         Step::spacing, std::nullopt, false, false},
        {"no without a question does nothing", {no}, Remedy::none, Step::level, std::nullopt, false, false},
        {"yes to both is done", {playLevel, yes, playSpacing, yes}, Remedy::none, Step::spacing, std::nullopt, false,
         true},
        {"a changed value reopens the spacing step", {playLevel, yes, playSpacing, yes, changed}, Remedy::none,
         Step::spacing, std::nullopt, false, false},
        {"playing the level test again after done", {playLevel, yes, playSpacing, yes, playLevel}, Remedy::none,
         Step::spacing, Step::level, false, false},
        {"the question is the last test's", {playLevel, playSpacing}, Remedy::none, Step::level, Step::spacing, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored step 1 and not done: each sequence begins at the level step with no question
        // open.
        CalibrationFlow flow(1, false);
        Remedy remedy = Remedy::none;
        for (const Event e : c.events) {
            switch (e) {
            case playLevel: flow.played(Step::level); break;
            case playSpacing: flow.played(Step::spacing); break;
            case yes: flow.passed(); break;
            case no: remedy = flow.failed(); break;
            // Cases use this event only right after a "no" that made the offer, where the call has
            // to return true.
            case typeSwitch: EXPECT_TRUE(flow.typeSwitchAnswered()); break;
            case restart: flow.restart(); break;
            case changed: flow.valuesChanged(); break;
            }
        }
        EXPECT_EQ(remedy, c.lastRemedy);
        EXPECT_EQ(flow.step(), c.step);
        EXPECT_EQ(flow.question(), c.question);
        EXPECT_EQ(flow.offeringTypeSwitch(), c.offering);
        EXPECT_EQ(flow.done(), c.done);
    }
}

// Stored steps 0 and 1 both open at the level step and 2 at the spacing step. A stored 7, beyond
// the known steps, also lands on spacing instead of failing.
TEST(CalibrationFlow, StartsWhereItWasLeft) {
    struct Case {
        int64_t storedStep;
        bool done;
        Step step;
    };
    for (const Case& c : {Case{0, false, Step::level}, Case{1, false, Step::level}, Case{2, false, Step::spacing},
                          Case{7, true, Step::spacing}}) {
        const CalibrationFlow flow(c.storedStep, c.done);
        EXPECT_EQ(flow.step(), c.step) << c.storedStep;
        EXPECT_EQ(flow.done(), c.done);
        // An open question is not carried over, so a test has to be played again before an answer
        // counts.
        EXPECT_FALSE(flow.question().has_value());
    }
}

}  // namespace
