// Other programs playing into the line's output: said within two seconds,
// held while a stream comes and goes, bounded in the log.
#include "AppStateHarness.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int linesWith(AppState& s, const char* text) {
    return static_cast<int>(s.log()->lines().filter(text).size());
}

TEST(OtherSound, IsSaidWithinTwoSecondsNamingTheProgramAndGoesWhenItStops) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.makeRunning();
    EXPECT_EQ(s.otherSound()->text(), "");

    h.sim.audio->device(2)->otherStreams = {{"Firefox", "YouTube"}};
    ASSERT_TRUE(h.runUntil([&] { return !s.otherSound()->text().isEmpty(); }, 2.0));
    const QString warning = "Other sound is playing into Headphones: Firefox (YouTube). It mixes into the MIDI "
                            "signal and can play wrong notes on the instrument. Choose an output only the adapter "
                            "uses, or stop that program.";
    EXPECT_EQ(s.otherSound()->text(), warning);
    EXPECT_EQ(s.log()->lines().count(warning), 1);
    EXPECT_TRUE(s.adapter()->running()) << "the line goes on: the user decides";

    h.sim.audio->device(2)->otherStreams.clear();
    h.run(1.0);
    EXPECT_EQ(s.otherSound()->text(), warning) << "held for a moment";
    ASSERT_TRUE(h.runUntil([&] { return s.otherSound()->text().isEmpty(); }, 2.0));
    EXPECT_EQ(s.log()->lines().count("No other program plays into Headphones any longer."), 1);
}

// A stream that comes and goes every 100 ms for 30 s, then fifty at once: one
// warning stays up, the log gets a bounded number of lines, the line's own
// bytes go on.
TEST(OtherSound, AFlappingStreamAndFiftyStreamsStayBounded) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.makeRunning();
    bool shown = false;
    for (int i = 0; i < 300; ++i) {
        h.sim.audio->device(2)->otherStreams =
            i % 2 == 0 ? std::vector<OtherStream>{{"paplay", "bell"}} : std::vector<OtherStream>{};
        h.run(0.1);
        if (shown) {
            ASSERT_FALSE(s.otherSound()->text().isEmpty()) << "the warning does not flicker, at " << i;
        }
        shown = !s.otherSound()->text().isEmpty();
    }
    EXPECT_TRUE(shown);
    EXPECT_LE(linesWith(s, "Other sound is playing"), 4) << "at most one line in ten seconds";
    EXPECT_EQ(linesWith(s, "any longer"), 0);

    std::vector<OtherStream> fifty;
    for (int i = 0; i < 50; ++i)
        fifty.push_back({"tone " + std::to_string(i), {}});
    h.sim.audio->device(2)->otherStreams = fifty;
    h.run(0.5);
    EXPECT_TRUE(s.otherSound()->text().contains("tone 0, tone 1, tone 2 and 47 more")) << s.otherSound()->text().toStdString();

    const size_t from = h.rendered();
    h.sendMIDI({0x90, 0x3C, 0x64});
    h.run(0.3);
    EXPECT_EQ(h.decode(from).values(), (std::vector<uint8_t>{0x90, 0x3C, 0x64}));
}

}  // namespace
