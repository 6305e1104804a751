// `kelvane-midi render` from its command line: files it must refuse, each
// with its own one-line error; the WAV it writes, read back with libsndfile;
// what the WAV may and may not replace; the command line's own mistakes.
#include "LineRenderer.h"
#include "MIDIFile.h"
#include "RenderCommand.h"
#include "SMFWriter.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What one run of the command left behind. The tests expect status 0 for success, 1 for a file
// that is refused or cannot be written, and 2 for a mistake on the command line.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the command inside the test process with both streams caught in strings, so a test can
// compare messages to the letter. `defaults` stands in for the saved settings; left out,
// LineOptions' own values apply.
Outcome render(std::vector<std::string> args, const LineOptions& defaults = {}) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = runRenderCommand(args, out, err, false, defaults);
    return {status, out.str(), err.str()};
}

// A note on and its note off, half a second apart at the default tempo.
smf::Track note() {
    // Encodes to 12 bytes: two events of a one-byte delta and three message bytes, then four bytes
    // for the end of the track. The byte counts and offsets expected in badFiles() rest on this
    // size.
    smf::Track t;
    t.event(0, {0x90, 0x3C, 0x64}).event(96, {0x80, 0x3C, 0x40}).end();
    return t;
}

smf::Bytes goodFile() {
    return smf::file(0, 96, {note()});
}

// One damaged file and the complaint it must cause. The text has to match in full, since the test
// adds the prefix and the newline and compares the whole of the error output.
struct BadFile {
    const char* name;
    smf::Bytes bytes;
    const char* error;  // after "kelvane-midi render: FILE: "
};

// Offsets in the expected errors count from the start of the file: the header chunk takes 14 bytes
// and the track's id and length 8 more, so the first track's data begins at byte 22. Changing an
// event in front of the faulty one moves the byte its error names.
std::vector<BadFile> badFiles() {
    using smf::Bytes;
    // Joins a header and a chunk built by hand, for cases where the two must disagree, such as a
    // claimed length of 1000 over 12 real bytes. `head` is taken by value so that it can be
    // extended and returned.
    auto with = [](Bytes head, const Bytes& tail) {
        smf::append(head, tail);
        return head;
    };
    Bytes truncated = goodFile();
    // Cuts off the end-of-track event and leaves the chunk's length field alone: it still claims
    // 12 bytes where 8 remain.
    truncated.resize(truncated.size() - 4);
    smf::Track longVLQ;
    // Four bytes of seven bits hold at most 0x0FFFFFFF. This delta is one more than that, so it
    // needs a fifth byte.
    longVLQ.event(0x10000000, {0x90, 0x3C, 0x64}).end();
    smf::Track hugeDelta;
    // The largest delta four bytes can hold, so it parses and is refused for its time instead:
    // 268435455 ticks / 96 * 0.5 s is about 1398101 s, or 388:21:41.
    hugeDelta.event(0, {0x90, 0x3C, 0x64}).event(0x0FFFFFFF, {0x80, 0x3C, 0x40}).end();
    smf::Track tempoZero;
    tempoZero.tempo(0, 0).event(0, {0x90, 0x3C, 0x64}).end();
    smf::Track slowest;
    // The largest tempo three bytes can hold, about 16.78 s a quarter note. 96000 ticks are 1000
    // quarter notes, about 16777 s or 4:39:37. At the default tempo the same ticks would last 500
    // s and pass, so the limit must be applied after the tempo map.
    slowest.tempo(0, 0xFFFFFF).event(0, {0x90, 0x3C, 0x64}).event(96 * 1000, {0x80, 0x3C, 0x40}).end();
    smf::Track statusless;
    statusless.event(0, {0x3C, 0x64}).end();
    smf::Track cutEvent;
    // The note on lacks its velocity and no end of track follows, so the chunk's length is right
    // but its last event is not complete.
    cutEvent.event(0, {0x90, 0x3C});
    smf::Track shortTempo;
    // Written as a raw event because the length byte has to be wrong: it says 2 where a tempo has
    // 3 bytes.
    shortTempo.event(0, {0xFF, 0x51, 0x02, 0x07, 0xA1}).end();
    smf::Track systemCommon;
    systemCommon.event(0, {0xF2, 0x00, 0x00}).end();
    smf::Track hugeSysex;
    // The F0 status counts as part of the message, hence 70001 bytes in the error for a payload of
    // 70000. The file itself is well formed; it is the line's queue that cannot take the message.
    hugeSysex.sysex(0, 0xF0, Bytes(70000, 0x11)).end();
    return {
        {"Empty", {}, "the file is empty"},
        {"NotMIDI", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'},
         "not a Standard MIDI File: it does not begin with an MThd header"},
        {"HeaderCut", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0},
         "the header chunk is cut short: the file ends inside it"},
        {"Truncated", truncated, "the chunk at byte 14 claims 12 bytes, but only 8 follow"},
        {"ChunkBeyondEnd", with(smf::header(0, 1, 96), smf::chunk("MTrk", note().bytes, 1000)),
         "the chunk at byte 14 claims 1000 bytes, but only 12 follow"},
        {"FourGigabyteTrack", with(smf::header(0, 1, 96), smf::chunk("MTrk", note().bytes, 0xFFFFFFFF)),
         "the chunk at byte 14 claims 4294967295 bytes, but only 12 follow"},
        {"MissingTrack", with(smf::header(1, 2, 96), smf::chunk("MTrk", note().bytes)),
         "the header declares 2 tracks, but the file ends after 1"},
        {"NoTracks", smf::header(1, 0, 96), "the header declares no tracks"},
        {"DivisionZero", smf::file(0, 0, {note()}), "the header gives 0 ticks per quarter note"},
        {"SMPTE", smf::file(0, 0xE728, {note()}),
         "SMPTE time division is not supported; save the file with ticks per quarter note"},
        {"FormatTwo", smf::file(2, 96, {note()}),
         "format 2 (independent sequences) is not supported; save it as format 0 or 1"},
        {"FiveByteDelta", smf::file(0, 96, {longVLQ}),
         "track 1, byte 22: a variable-length number runs over 4 bytes"},
        {"HugeDelta", smf::file(0, 96, {hugeDelta}),
         "an event at tick 268435455 comes 388:21:41 after the start; files longer than 2 hours are refused"},
        {"TempoZero", smf::file(0, 96, {tempoZero}), "track 1, byte 29: a tempo of 0 microseconds per quarter note"},
        {"SlowestTempo", smf::file(0, 96, {slowest}),
         "an event at tick 96000 comes 4:39:37 after the start; files longer than 2 hours are refused"},
        {"ShortTempo", smf::file(0, 96, {shortTempo}), "track 1, byte 28: a tempo event of 2 bytes instead of 3"},
        {"DataWithoutStatus", smf::file(0, 96, {statusless}), "track 1, byte 23: data byte 3C without a status"},
        {"EventCut", smf::file(0, 96, {cutEvent}), "track 1, byte 25: the track ends inside an event"},
        {"SystemCommon", smf::file(0, 96, {systemCommon}),
         "track 1, byte 23: status F2 has no place in a MIDI file"},
        {"SysexLongerThanTheQueue", smf::file(0, 96, {hugeSysex}),
         "the message of 70001 bytes at 0.000 s is longer than the line's queue of 65536 bytes"},
    };
}

class RefusedFile : public testing::TestWithParam<BadFile> {};

// Each bad file goes through the whole command, not just the parser, so that a refusal is also
// shown to come before any output file exists.
TEST_P(RefusedFile, GetsItsOneLineErrorAndNoWav) {
    TemporaryFolder folder;
    const fs::path input = folder / "input.mid";
    const fs::path output = folder / "output.wav";
    writeFile(input, GetParam().bytes);
    const Outcome result = render({input.string(), output.string()});
    EXPECT_EQ(result.status, 1);
    // An exact match also proves that there is a single line and that nothing else was reported.
    EXPECT_EQ(result.err, "kelvane-midi render: " + input.string() + ": " + GetParam().error + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(output));
}

INSTANTIATE_TEST_SUITE_P(BadFiles, RefusedFile, testing::ValuesIn(badFiles()),
                         [](const testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

TEST(RenderCommand, ReportsAFileThatCannotBeOpened) {
    TemporaryFolder folder;
    const std::string input = (folder / "missing.mid").string();
    const Outcome result = render({input, (folder / "out.wav").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "kelvane-midi render: " + input + ": cannot open: No such file or directory\n");
}

TEST(RenderCommand, ReportsAWavThatCannotBeWritten) {
    TemporaryFolder folder;
    const fs::path input = folder / "input.mid";
    writeFile(input, goodFile());
    // The parent folder does not exist, so the output cannot be created although the input is
    // good.
    const fs::path output = folder / "missing" / "out.wav";
    const Outcome result = render({input.string(), output.string()});
    EXPECT_EQ(result.status, 1);
    // `rfind(text, 0) == 0` asks whether the string starts with the text. The system's own reason
    // after the colon is left open here; the count below still holds the error to one line.
    EXPECT_EQ(result.err.rfind("kelvane-midi render: cannot write " + output.string() + ": ", 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
}

struct WavCase {
    const char* name;
    std::vector<std::string> options;
    int subtype;
    uint32_t rate;
    float onLeft;  // the left channel while current flows
};

class WavOutput : public testing::TestWithParam<WavCase> {};

// The WAV holds the line sample for sample: exactly in float, within one step
// of 24 bits in PCM, full scale clipped rather than wrapped round.
TEST_P(WavOutput, HoldsTheLineAtItsRateOnTwoChannels) {
    TemporaryFolder folder;
    const fs::path input = folder / "input.mid";
    const fs::path output = folder / "output.wav";
    writeFile(input, goodFile());
    std::vector<std::string> args = {input.string(), output.string()};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    const Outcome result = render(args);
    // Everything below reads the output file, so the test ends here if the render failed.
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");

    // A plain RIFF WAVE file: short enough not to need RF64.
    std::ifstream raw(output, std::ios::binary);
    // Bytes 0 to 3 hold the container's id, 4 to 7 its size and 8 to 11 the form type. An RF64
    // file would differ in the first four.
    char head[12] = {};
    raw.read(head, sizeof head);
    EXPECT_EQ(std::string(head, 4), "RIFF");
    EXPECT_EQ(std::string(head + 8, 4), "WAVE");

    // libsndfile wants `format` to be zero when it opens a file for reading, so the struct must be
    // cleared first.
    SF_INFO info{};
    SNDFILE* wav = sf_open(output.c_str(), SFM_READ, &info);
    // With no handle to ask, sf_strerror(nullptr) gives the reason the last open failed.
    ASSERT_NE(wav, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, GetParam().subtype);
    EXPECT_EQ(info.samplerate, static_cast<int>(GetParam().rate));
    EXPECT_EQ(info.channels, 2);
    // The samples are interleaved, left then right, so the buffer needs two floats for each frame,
    // while sf_readf_float counts in frames.
    std::vector<float> frames(static_cast<size_t>(info.frames) * 2);
    EXPECT_EQ(sf_readf_float(wav, frames.data(), info.frames), info.frames);
    sf_close(wav);

    // The lead, the note's half second, the Panic's 48 messages 5 ms apart, the tail.
    const double seconds = static_cast<double>(info.frames) / GetParam().rate;
    // The parts add up to 0.94 s. The file must be longer than that, but by less than 2 ms, which
    // leaves room for the last message's own bits and for rounding.
    EXPECT_GT(seconds, 0.1 + 0.5 + 48 * 0.005 + 0.1);
    EXPECT_LT(seconds, 0.1 + 0.5 + 48 * 0.005 + 0.1 + 0.002);

    // Zero for float makes the comparisons below exact. For PCM it is 2^-23, one step of a signed
    // 24-bit sample: full scale can be stored only as 1 - 2^-23, which is just within it, whereas
    // a sample wrapped round to -1 would be far outside.
    const float step = GetParam().subtype == SF_FORMAT_FLOAT ? 0.0f : 1.0f / (1 << 23);
    std::set<int> levels;  // -1, 0, 1: the left channel off, or on at either sign
    // The loop gathers its findings in flags and checks them once at the end, so a wrong render
    // gives one failure instead of one for every frame.
    bool mirrored = true;
    bool level = true;
    // Steps by whole frames: even indices are the left channel, odd ones the right.
    for (size_t i = 0; i < frames.size(); i += 2) {
        const float left = frames[i];
        const float right = frames[i + 1];
        mirrored = mirrored && std::abs(left + right) <= step;
        if (std::abs(left) <= step) {
            levels.insert(0);
        } else {
            // A sample that is not idle must be at the full level, so a ramp or an overshoot
            // between off and on fails here.
            level = level && std::abs(left - GetParam().onLeft) <= step;
            levels.insert(left > 0 ? 1 : -1);
        }
    }
    EXPECT_TRUE(mirrored) << "the right channel is not the left one negated";
    EXPECT_TRUE(level) << "the line is not on at " << GetParam().onLeft;
    // Both levels must occur. A silent file would give {0} and pass the checks above, and a line
    // that swung to both signs would give three entries.
    EXPECT_EQ(levels, (std::set<int>{0, GetParam().onLeft > 0 ? 1 : -1}));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, WavOutput,
    testing::Values(WavCase{"FloatByDefault", {}, SF_FORMAT_FLOAT, 96000, -0.5f},
                    WavCase{"Pcm24TypeBFullScale",
                            {"--pcm24", "--rate", "192000", "--trs-type", "B", "--amplitude", "1"},
                            SF_FORMAT_PCM_24,
                            192000,
                            1.0f},
                    WavCase{"Pcm24TypeAFullScale", {"--pcm24", "--amplitude=1"}, SF_FORMAT_PCM_24, 96000, -1.0f},
                    WavCase{"LevelsUnderHalfDrawnAtHalf", {"--trs-type=B", "--amplitude", "0.2"}, SF_FORMAT_FLOAT,
                            96000, 0.5f}),
    [](const testing::TestParamInfo<WavCase>& info) { return std::string(info.param.name); });

// A command line with a mistake in it. "IN" and "OUT" in `args` stand for paths that exist only
// once the test has made its folder; other words are passed on as they are.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* error;
};

class Usage : public testing::TestWithParam<UsageCase> {};

// The input is a good file, so the command line alone can be the reason for the refusal.
TEST_P(Usage, IsRefusedWithItsReasonAndNothingWritten) {
    TemporaryFolder folder;
    const fs::path input = folder / "input.mid";
    const fs::path output = folder / "output.wav";
    writeFile(input, goodFile());
    std::vector<std::string> args;
    for (const std::string& a : GetParam().args)
        args.push_back(a == "IN" ? input.string() : a == "OUT" ? output.string() : a);
    const Outcome result = render(args);
    // 2 tells a mistake in the call from a file that could not be rendered, which gives 1.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, std::string("kelvane-midi render: ") + GetParam().error +
                              "\nTry 'kelvane-midi render --help'.\n");
    EXPECT_FALSE(fs::exists(output));
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, Usage,
    testing::Values(UsageCase{"NoOutput", {"IN"}, "give one MIDI file to read and one WAV file to write"},
                    UsageCase{"Rate", {"IN", "OUT", "--rate", "44100"}, "--rate takes 96000 or 192000, not 44100"},
                    UsageCase{"Strategy", {"IN", "OUT", "--strategy=fast"},
                              "--strategy takes tail, long-stop or round-down, not fast"},
                    UsageCase{"Amplitude", {"IN", "OUT", "--amplitude", "1.5"},
                              "--amplitude takes a level from 0 to 1, not 1.5"},
                    UsageCase{"Channel", {"IN", "OUT", "--channel", "17"}, "--channel takes 1 to 16, not 17"},
                    UsageCase{"MissingValue", {"IN", "OUT", "--spacing"}, "--spacing needs a value"},
                    UsageCase{"Unknown", {"IN", "OUT", "--loud"}, "unknown option --loud"}),
    [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// Help is a success and goes to the output stream. The first line is fixed to the letter; of the
// options just their presence is checked, so descriptions may be reworded freely.
TEST(RenderCommand, HelpNamesTheCommandAndEveryOption) {
    const Outcome result = render({"--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind("Usage: kelvane-midi render INPUT.mid OUTPUT.wav [options]\n", 0), 0u);
    for (const char* option : {"--rate", "--strategy", "--trs-type", "--amplitude", "--spacing", "--velocity-zero",
                               "--channel", "--pcm24"})
        EXPECT_NE(result.out.find(option), std::string::npos) << option;
}

// Spacing beyond what the window offers is brought back into its range, as the window does.
TEST(RenderCommand, ClampsTheSpacingAsTheWindowDoes) {
    smf::Track chord;
    // Both notes fall on tick 0, so the spacing alone decides how far the second is put off.
    chord.event(0, {0x90, 0x3C, 0x64}).event(0, {0x90, 0x40, 0x64}).end();
    TemporaryFolder folder;
    const fs::path input = folder / "input.mid";
    writeFile(input, smf::file(0, 96, {chord}));
    // Renders the chord at a given spacing and returns the frame at which the second message
    // begins. Both calls write to the same path, the later one replacing the earlier WAV.
    auto secondStart = [&](const char* spacing) {
        const fs::path output = folder / "output.wav";
        EXPECT_EQ(render({input.string(), output.string(), "--spacing", spacing}).status, 0);
        SF_INFO info{};
        SNDFILE* wav = sf_open(output.c_str(), SFM_READ, &info);
        std::vector<float> frames(static_cast<size_t>(info.frames) * 2);
        sf_readf_float(wav, frames.data(), info.frames);
        sf_close(wav);
        // The second message's start bit: the first on sample after a long idle stretch past the first message.
        size_t i = 9600 + 200;
        // The output is float, where the idle line is exactly 0, so plain equality will do. The
        // bound is tested first: if no second message came, the result is the frame count and the
        // caller's comparison fails.
        while (i < static_cast<size_t>(info.frames) && frames[2 * i] == 0.0f)
            ++i;
        return i;
    };
    // 9600 frames are the 0.1 s lead at 96000 Hz, and 20 ms are 0.02 * 96000 = 1920 frames.
    EXPECT_EQ(secondStart("20"), 9600u + 1920u);
    // 45 ms has to land on the same frame as 20 ms, the top of the range.
    EXPECT_EQ(secondStart("45"), 9600u + 1920u);
}

// The window's own settings are what an option left out means: the level and
// spacing calibration settled on, the TRS type, the rate. Nothing is written back.
TEST(RenderCommand, TheSavedSettingsAreTheDefaults) {
    // Kept in memory and counting its writes, so the test can show that reading the settings
    // stores nothing.
    InMemoryPreferencesStore saved;
    saved.setReal("settings.amplitude", 0.8);
    saved.setReal("settings.messageIntervalMS", 12.5);
    saved.setBoolean("settings.reversed", false);
    saved.setInteger("settings.sampleRate", 192000);
    saved.setBoolean("settings.velocityZero", true);
    const LineOptions line = savedLineOptions(saved);
    // The store takes a double and the line uses a float, and 0.8 has no exact form in either, so
    // the comparison allows for rounding. 12.5 below is exact and can use plain equality.
    EXPECT_FLOAT_EQ(line.amplitude, 0.8f);
    EXPECT_EQ(line.messageIntervalMS, 12.5);
    EXPECT_FALSE(line.reversed);
    EXPECT_EQ(line.rate, 192000u);
    EXPECT_TRUE(line.velocityZeroNoteOff);
    // The setReal above accounts for the one write; a second would mean that savedLineOptions had
    // stored something.
    EXPECT_EQ(saved.writes("settings.amplitude"), 1) << "only the test's own write";

    // Garbage saved is read as the window reads it, and still not written back.
    InMemoryPreferencesStore garbage;
    garbage.setReal("settings.amplitude", 7.0);
    // 7.0 is brought down to full scale on reading, while the store keeps the value it had.
    EXPECT_FLOAT_EQ(savedLineOptions(garbage).amplitude, 1.0f);
    EXPECT_EQ(garbage.writes("settings.amplitude"), 1);

    TemporaryFolder folder;
    const fs::path input = folder / "input.mid";
    writeFile(input, goodFile());
    const fs::path output = folder / "output.wav";
    // The same options are handed on as the command's defaults, which shows that the saved rate
    // and level reach the WAV and not just the struct.
    ASSERT_EQ(render({input.string(), output.string()}, line).status, 0);
    SF_INFO info{};
    SNDFILE* wav = sf_open(output.c_str(), SFM_READ, &info);
    ASSERT_NE(wav, nullptr);
    std::vector<float> frames(static_cast<size_t>(info.frames) * 2);
    sf_readf_float(wav, frames.data(), info.frames);
    sf_close(wav);
    EXPECT_EQ(info.samplerate, 192000);
    // Type B: the left channel goes positive for the start bit, at the saved level.
    EXPECT_FLOAT_EQ(*std::max_element(frames.begin(), frames.end()), 0.8f);
    // An option given still wins.
    ASSERT_EQ(render({input.string(), output.string(), "--amplitude", "0.6"}, line).status, 0);
}

// A file too large for plain WAV is said before it is written.
TEST(RenderCommand, SaysWhenTheWavWillPassFourGigabytes) {
    TemporaryFolder folder;
    const fs::path input = folder / "long.mid";
    // 3000 s * 192000 frames * 2 channels * 4 bytes is 4.608e9 bytes, the "4.6 GB" expected below
    // and more than the 2^32 a RIFF size can express. With 3-byte samples it would be about 3.46e9
    // and fit.
    smf::Track longTrack;
    // Fifty minutes at 120 beats a minute: 6000 beats.
    longTrack.event(0, {0x90, 0x3C, 0x64}).event(96 * 6000, {0x80, 0x3C, 0x40}).end();
    writeFile(input, smf::file(0, 96, {longTrack}));
    const fs::path output = folder / "long.wav";
    // The render stops at its first block, where the file may not grow: the notice came before.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    // Only the soft limit is lowered. A process may raise that again up to the hard limit without
    // privileges, so this copy can be put back afterwards.
    const rlimit restore = limit;
    // 1 MiB is reached in under a second of audio at 192000 * 8 bytes a second, so the test does
    // not write gigabytes.
    limit.rlim_cur = 1 << 20;
    // Passing the limit raises SIGXFSZ, which by default ends the process and with it the whole
    // test run. Ignored, it lets the write fail with an error the command can report.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const Outcome result = render({input.string(), output.string(), "--rate", "192000"});
    // The limit holds for the whole process, so it is lifted before any result is checked; later
    // tests in the same run write files too.
    setrlimit(RLIMIT_FSIZE, &restore);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("50:00"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("4.6 GB"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("larger than 4 GB, so it is written as RF64, which some players cannot open "
                              "(--pcm24 makes it a quarter smaller)"),
              std::string::npos)
        << result.out;
}

// ---- What the WAV may replace -------------------------------------------------

// The WAV never takes the MIDI file's place, however the output's name reaches it.
struct SameFileCase {
    const char* name;
    // The output's name for the input `song.mid` in `folder`.
    fs::path (*output)(const fs::path& folder);
};

class SameFile : public testing::TestWithParam<SameFileCase> {};

// Refusing is not enough: the input must keep its bytes and the folder its names, so that neither
// a half-written WAV nor a temporary file is left.
TEST_P(SameFile, IsRefusedAndTheMIDIFileKept) {
    TemporaryFolder folder;
    const fs::path input = folder / "song.mid";
    writeFile(input, goodFile());
    // The input has to exist before this call, as the hard link is made from it, and the names are
    // listed after it, since the call may add a link.
    const fs::path output = GetParam().output(folder.path());
    const std::set<std::string> before = names(folder.path());
    const Outcome result = render({input.string(), output.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "kelvane-midi render: " + output.string() + " is the MIDI file being read; give the WAV another name\n");
    EXPECT_EQ(readFile(input), goodFile());
    EXPECT_EQ(names(folder.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, SameFile,
    testing::Values(SameFileCase{"SameName", [](const fs::path& f) { return f / "song.mid"; }},
                    SameFileCase{"AnotherSpelling", [](const fs::path& f) { return f / "." / "song.mid"; }},
                    SameFileCase{"SymbolicLink",
                                 [](const fs::path& f) {
                                     // A relative target is resolved from the link's own folder,
                                     // so this points to the input beside it.
                                     fs::create_symlink("song.mid", f / "song.wav");
                                     return f / "song.wav";
                                 }},
                    SameFileCase{"HardLink",
                                 [](const fs::path& f) {
                                     // Resolving paths cannot reveal this one: both names are
                                     // equally real and share one inode, so the files themselves
                                     // have to be compared.
                                     fs::create_hard_link(f / "song.mid", f / "song.wav");
                                     return f / "song.wav";
                                 }}),
    [](const testing::TestParamInfo<SameFileCase>& info) { return std::string(info.param.name); });

// Only a file is read as MIDI, or written as the WAV: anything else at either
// name is refused as what it is, at once (a FIFO without a writer does not
// hold the command), and left as it was.
struct NotAFileCase {
    const char* name;
    // The words the command must use for it in its error, and the test in its skip message.
    const char* kind;
    // Makes it at `path`; false where this machine does not allow it.
    bool (*make)(const fs::path& path);
};

// Each entry serves twice, once at the input's name and once at the output's. A link to a folder
// is expected to be reported as a folder, so the kind is judged after following links.
const NotAFileCase kNotAFile[] = {
    {"Folder", "a folder", [](const fs::path& p) { return fs::create_directory(p); }},
    {"FIFO", "a FIFO", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
    // A node of its own rather than /dev/null: a render that replaced it harms nothing else.
    {"CharacterDevice", "a character device",
     [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
    {"LinkToAFolder", "a folder",
     [](const fs::path& p) {
         // The folder gets a name derived from the link's, such as song.mid-target for song.mid,
         // and the link names it relative to the folder both are in.
         fs::create_directory(p.string() + "-target");
         fs::create_symlink(p.filename().string() + "-target", p);
         return true;
     }},
};

class NotAFile : public testing::TestWithParam<NotAFileCase> {
protected:
    // The kind of node at `path`, without following a link.
    static mode_t kindAt(const fs::path& path) {
        struct stat info {};
        // lstat looks at the link itself, so a link that was replaced by a file or folder shows up
        // as a change. 0 means that nothing could be examined at the path.
        return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & S_IFMT : 0;
    }
};

TEST_P(NotAFile, AsInputIsRefusedAsWhatItIs) {
    TemporaryFolder folder;
    const fs::path input = folder / "song.mid";
    // Making a device node usually needs privileges, so that case is skipped where they are
    // missing instead of failing.
    if (!GetParam().make(input))
        GTEST_SKIP() << "cannot make " << GetParam().kind << " here";
    const mode_t kind = kindAt(input);
    const Outcome result = render({input.string(), (folder / "song.wav").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "kelvane-midi render: " + input.string() + ": this is " + GetParam().kind +
                              ", not a MIDI file\n");
    EXPECT_FALSE(fs::exists(folder / "song.wav"));
    // Reading must not have removed or replaced the node.
    EXPECT_EQ(kindAt(input), kind);
}

// The MIDI file is good here, so the refusal comes from the output's kind. The check has to come
// before anything is put in place, or the node would be lost.
TEST_P(NotAFile, AsOutputIsRefusedAndLeftAsItWas) {
    TemporaryFolder folder;
    const fs::path input = folder / "song.mid";
    writeFile(input, goodFile());
    const fs::path output = folder / "song.wav";
    if (!GetParam().make(output))
        GTEST_SKIP() << "cannot make " << GetParam().kind << " here";
    const mode_t kind = kindAt(output);
    // Taken after the node is made, because the link case also adds its target folder to the
    // listing.
    const std::set<std::string> before = names(folder.path());
    const Outcome result = render({input.string(), output.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "kelvane-midi render: cannot write " + output.string() + ": this is " + GetParam().kind +
                              "; the WAV is written into a file\n");
    EXPECT_EQ(kindAt(output), kind);
    EXPECT_EQ(names(folder.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotAFile, testing::ValuesIn(kNotAFile),
                         [](const testing::TestParamInfo<NotAFileCase>& info) { return std::string(info.param.name); });

// Tells a finished render from the filler bytes the tests put in an older file. More than 44 bytes
// means there is something beyond the smallest usual WAV header; testing the size first also keeps
// the ranges below inside the buffer.
bool isWav(const fs::path& path) {
    const smf::Bytes bytes = readFile(path);
    return bytes.size() > 44 && std::string(bytes.begin(), bytes.begin() + 4) == "RIFF" &&
           std::string(bytes.begin() + 8, bytes.begin() + 12) == "WAVE";
}

// Once complete, the WAV takes an older one's place with its permissions; a
// link at the output is written through to the file it names, and stays.
TEST(RenderCommand, AFinishedWavReplacesTheOlderOneThroughALink) {
    TemporaryFolder folder;
    const fs::path input = folder / "song.mid";
    writeFile(input, goodFile());
    const fs::path older = folder / "song.wav";
    writeFile(older, smf::Bytes(1000, 'o'));
    // Read and write for the owner, read for the group, nothing for others: a mode that a newly
    // created file does not usually get, so finding it afterwards shows that it was carried over.
    fs::permissions(older, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);
    ASSERT_EQ(render({input.string(), older.string()}).status, 0);
    EXPECT_TRUE(isWav(older));
    EXPECT_EQ(fs::status(older).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    fs::create_directory(folder / "takes");
    writeFile(folder / "takes" / "kept.wav", smf::Bytes(1000, 'o'));
    fs::create_symlink("takes/kept.wav", folder / "latest.wav");
    ASSERT_EQ(render({input.string(), (folder / "latest.wav").string()}).status, 0);
    // Had the render replaced the name it was given, latest.wav would now be a plain file and
    // takes/kept.wav would still hold the old bytes.
    EXPECT_TRUE(fs::is_symlink(folder / "latest.wav"));
    EXPECT_TRUE(isWav(folder / "takes" / "kept.wav"));
    // The exact set also rules out a temporary file left beside the results.
    EXPECT_EQ(names(folder.path()), (std::set<std::string>{"song.mid", "song.wav", "takes", "latest.wav"}));
}

// A write that fails half-way (a full disk; here the file size limit, which
// fails the write as a full disk does) leaves the older WAV as it was and
// nothing beside it.
TEST(RenderCommand, AFailedWriteLeavesTheOlderWavAsItWas) {
    TemporaryFolder folder;
    const fs::path input = folder / "song.mid";
    smf::Track twentySeconds;
    // 96 * 40 ticks are 40 quarter notes, or 20 s. At 96000 Hz in float that makes about 15 MB,
    // far over the 1 MiB limit set below, so the write is certain to fail part of the way through.
    twentySeconds.event(0, {0x90, 0x3C, 0x64}).event(96 * 40, {0x80, 0x3C, 0x40}).end();
    writeFile(input, smf::file(0, 96, {twentySeconds}));
    const fs::path output = folder / "song.wav";
    // Small enough to be written before the limit applies and easy to tell from audio.
    const smf::Bytes older(100000, 'o');
    writeFile(output, older);

    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit restore = limit;
    limit.rlim_cur = 1 << 20;
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const Outcome result = render({input.string(), output.string()});
    setrlimit(RLIMIT_FSIZE, &restore);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("kelvane-midi render: cannot write the WAV file: ", 0), 0u) << result.err;
    // The system's text for EFBIG, the error a write gives at the size limit once the signal is
    // ignored. It shows that the cause reaches the user.
    EXPECT_NE(result.err.find("File too large"), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
    // Byte for byte the same, so the new audio cannot have been written straight over the old
    // file.
    EXPECT_EQ(readFile(output), older);
    EXPECT_EQ(names(folder.path()), (std::set<std::string>{"song.mid", "song.wav"}));
}

// ---- The line's length -------------------------------------------------------------

// 16 MiB of notes at one moment: nothing on the file's clock, hours on the
// line. Refused before anything is written, at any spacing that makes it so.
TEST(RenderCommand, RefusesAFileWhoseLineRunsPastTheLimit) {
    // The first note carries the status byte; the ones added in the loop use running status and
    // take three bytes each, which packs as many messages as possible into the file.
    smf::Bytes track = {0x00, 0x90, 0x3C, 0x64};
    // What is left for track data after the 14-byte header chunk and the 8 bytes of the track's id
    // and length.
    const size_t body = MIDIFile::kMaxFileBytes - 14 - 8;
    const smf::Bytes endOfTrack = {0x81, 0x00, 0xFF, 0x2F, 0x00};  // a two-byte delta: the notes fill the rest
    ASSERT_EQ((body - track.size() - endOfTrack.size()) % 2, 1u);
    track.reserve(body);
    // Adds notes with a delta of 0 until just the end of the track is missing. At 16 MiB there is
    // room for 5592395 of them, which with the first makes the 5592396 messages in the error.
    while (track.size() + endOfTrack.size() < body)
        track.insert(track.end(), {0x00, 0x3C, 0x64});
    smf::append(track, endOfTrack);
    smf::Bytes bytes = smf::header(0, 1, 96);
    smf::append(bytes, smf::chunk("MTrk", track));
    // The file must be exactly at the size limit and not over it, or it could be refused for its
    // size and the line's length would go untested.
    ASSERT_EQ(bytes.size(), MIDIFile::kMaxFileBytes);

    TemporaryFolder folder;
    const fs::path input = folder / "notes.mid";
    writeFile(input, bytes);
    const fs::path output = folder / "notes.wav";
    // At 5 ms a message the line takes about 7.8 hours, at 20 ms about 31, so both spacings pass
    // the 2-hour limit. The file's own clock ends at tick 128, well under a second.
    for (const char* spacing : {"5", "20"}) {
        const Outcome result = render({input.string(), output.string(), "--spacing", spacing});
        EXPECT_EQ(result.status, 1);
        const std::string said = "kelvane-midi render: " + input.string() + ": the line needs at least ";
        EXPECT_EQ(result.err.rfind(said, 0), 0u) << result.err;
        EXPECT_NE(result.err.find(std::string(" for the file's 5592396 messages, each at least ") + spacing +
                                  " ms after the one before; lines longer than 2 hours are refused\n"),
                  std::string::npos)
            << result.err;
        // The refusal comes before any notice about the output, and the listing below shows that
        // no file was begun.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(names(folder.path()), (std::set<std::string>{"notes.mid"}));
    }
}

}  // namespace

