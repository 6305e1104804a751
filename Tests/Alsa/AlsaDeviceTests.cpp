// The ALSA device rules on described cards: which devices are listed and how
// they are named, which rates were probed, what a busy or vanished device
// reads as, the mixer mapping and the default device.
#include "AlsaAudioBackend.h"
#include "AlsaDescribedCardSource.h"
#include "AlsaDeviceHolder.h"
#include "AlsaSystemCardSource.h"
#include "AudioOutputEngine.h"
#include "HostClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Card = AlsaDescribedCardSource::Card;
using Device = AlsaDescribedCardSource::Device;

// Status 0 for a successful open, two channels, and both rates accepted.
const AlsaPcmProbe kBoth{0, 2, {96000, 192000}};

// The name covers the default only: a caller may pass a probe with one channel or an error status.
// The null opener means that the device can be listed but not opened.
Device stereo(int device, const std::string& name, AlsaPcmProbe probe = kBoth) {
    return Device{device, name, std::move(probe), nullptr};
}

// The backend shares the described source, so a test edits source->machine and sees the effect at
// the next listing. Each test gets a fresh fixture, so ids and probe counts start over.
struct Machine : testing::Test {
    std::vector<AudioDevice> devices() { return AudioOutputEngine::devices(*backend); }

    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const AudioDevice& d : devices())
            out.push_back(d.name);
        return out;
    }

    // Each call lists the devices again, so it also acts as a refresh of the backend. A missing
    // name records a failure and gives 0, which lies below the range handed out, and the test
    // carries on.
    DeviceId idOf(const std::string& name) {
        for (const AudioDevice& d : devices()) {
            if (d.name == name)
                return d.id;
        }
        ADD_FAILURE() << "no device " << name;
        return 0;
    }

    // Declared before the backend, whose initializer reads it.
    std::shared_ptr<AlsaDescribedCardSource> source = std::make_shared<AlsaDescribedCardSource>();
    std::shared_ptr<AlsaAudioBackend> backend = std::make_shared<AlsaAudioBackend>(source, 1, 0xFFFF);
};

// Of the four cards, the microphone has no playback device and the headset's single device has one
// channel, so neither appears. The device with an empty name is listed by its number instead, as
// "device 7".
TEST_F(Machine, EveryStereoPlaybackDeviceIsListedInCardOrderNamedFromCardAndDevice) {
    source->machine = {
        Card{0, "PCH", "HDA Intel PCH", {stereo(0, "ALC257 Analog"), stereo(3, "HDMI 0"), stereo(7, "")}, {}},
        // Capture only: no playback devices.
        Card{1, "Mic", "USB Microphone", {}, {}},
        Card{2, "Headset", "USB Headset", {stereo(0, "USB Audio", {0, 1, {96000}})}, {}},
        Card{3, "Device", "USB Audio Device", {stereo(0, "USB Audio")}, {}},
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"HDA Intel PCH: ALC257 Analog", "HDA Intel PCH: HDMI 0",
                                                 "HDA Intel PCH: device 7", "USB Audio Device: USB Audio"}));
    // As aplay -L and a program's own configuration address them: by the card's id string.
    std::vector<std::string> systemIds;
    for (const AudioDevice& d : devices()) {
        EXPECT_GE(d.id, 1u);
        EXPECT_LE(d.id, 0xFFFFu);
        systemIds.push_back(d.systemId);
    }
    // The address is built from the card's id string and the device number, so the second device
    // of card 0 reads hw:PCH,3 and not hw:0,3.
    EXPECT_EQ(systemIds, (std::vector<std::string>{"hw:PCH,0", "hw:PCH,3", "hw:PCH,7", "hw:Device,0"}));
}

// Only 96000 and 192000 are reported. A device that accepts just 44100 and 48000 stays in the list
// with no rates, the same as one that accepts none.
TEST_F(Machine, RatesAreThoseTheHardwareAcceptedWhenProbed) {
    struct Case {
        const char* name;
        std::vector<uint32_t> accepted;
        std::vector<int64_t> rates;
    };
    const Case cases[] = {
        {"Both", {96000, 192000}, {96000, 192000}},
        {"Low", {96000}, {96000}},
        {"High", {192000}, {192000}},
        {"Neither", {}, {}},
        {"Others", {44100, 48000}, {}},
    };
    Card card{0, "Box", "Interface", {}, {}};
    for (int i = 0; i < 5; ++i)
        card.devices.push_back(stereo(i, cases[i].name, {0, 2, cases[i].accepted}));
    source->machine = {card};
    for (const Case& c : cases) {
        for (const AudioDevice& d : devices()) {
            if (d.name == std::string("Interface: ") + c.name) {
                EXPECT_EQ(d.rates, c.rates) << c.name;
            }
        }
    }
    // The loop checks nothing for a name it does not find, so the count is what shows that no
    // device was dropped for lack of a usable rate.
    EXPECT_EQ(devices().size(), 5u);
}

// An id belongs to the card's id string and device, not to the card number: the headset moves from
// card 1 to card 2 and must keep its id, because a caller may still hold the old one.
TEST_F(Machine, IdsStayWithTheCardIdAcrossRefreshesAndReplugging) {
    source->machine = {Card{0, "PCH", "HDA Intel PCH", {stereo(0, "Analog")}, {}},
                       Card{1, "Headset", "USB Headset", {stereo(0, "USB Audio")}, {}}};
    const DeviceId internal = idOf("HDA Intel PCH: Analog");
    const DeviceId headset = idOf("USB Headset: USB Audio");
    EXPECT_NE(internal, headset);
    EXPECT_EQ(idOf("USB Headset: USB Audio"), headset);

    source->machine.pop_back();  // unplugged
    // This listing also lets the backend see the headset gone before it comes back.
    EXPECT_EQ(names(), std::vector<std::string>{"HDA Intel PCH: Analog"});

    // Back on another card number, after another card took the old one.
    source->machine.push_back(Card{1, "Device", "USB Audio Device", {stereo(0, "USB Audio")}, {}});
    source->machine.push_back(Card{2, "Headset", "USB Headset", {stereo(0, "USB Audio")}, {}});
    EXPECT_EQ(idOf("USB Headset: USB Audio"), headset);
    EXPECT_EQ(idOf("HDA Intel PCH: Analog"), internal);
    // The newcomer sits on the headset's old card number and has the same device name, yet it must
    // not inherit the headset's id.
    const DeviceId other = idOf("USB Audio Device: USB Audio");
    EXPECT_NE(other, headset);
    EXPECT_NE(other, internal);
}

// Both ends of the range count: 40 to 41 gives two ids, and the third device is left out of the
// list rather than given an id outside the range.
TEST_F(Machine, OnlyTheGivenIdRangeIsHandedOut) {
    backend = std::make_shared<AlsaAudioBackend>(source, 40, 41);
    source->machine = {Card{0, "A", "A", {stereo(0, "x"), stereo(1, "y"), stereo(2, "z")}, {}}};
    std::vector<DeviceId> ids;
    for (const AudioDevice& d : devices())
        ids.push_back(d.id);
    EXPECT_EQ(ids, (std::vector<DeviceId>{40, 41}));
}

TEST_F(Machine, ADeviceIsProbedOnceWhilePresentAndAgainWhenItComesBack) {
    source->machine = {Card{0, "Headset", "USB Headset", {stereo(0, "USB Audio")}, {}}};
    for (int i = 0; i < 3; ++i)
        devices();
    // The source counts probes under the card's id string and the device number. Three listings
    // with one probe show that the result is kept between them.
    EXPECT_EQ(source->probes["Headset,0"], 1);

    source->machine.clear();
    // Listing while no card is present is what lets the backend notice the absence and drop the
    // old probe.
    devices();
    // Another headset under the same id string may take other rates.
    source->machine = {Card{1, "Headset", "USB Headset", {stereo(0, "USB Audio", {0, 2, {96000}})}, {}}};
    ASSERT_EQ(devices().size(), 1u);
    EXPECT_EQ(source->probes["Headset,0"], 2);
    // This third listing since the replug still reads the new probe's result: 96000 alone, not the
    // two rates of the first headset.
    EXPECT_EQ(devices()[0].rates, std::vector<int64_t>{96000});
}

// A busy probe is not final and is tried again at the next listing, while a successful one is
// kept. The probe count goes 1 for the busy try, 2 for the free moment, and stays at 2 once the
// rates are known.
TEST_F(Machine, ABusyDeviceStaysListedWithTheRatesItCouldBeProbedFor) {
    Card card{0, "PCH", "HDA Intel PCH", {stereo(0, "Analog", {-EBUSY, 0, {}})}, {}};
    source->machine = {card};
    // Held by a sound server since start-up: listed, no rate known yet.
    std::vector<AudioDevice> list = devices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].rates, std::vector<int64_t>{});
    EXPECT_EQ(source->probes["PCH,0"], 1);

    // Free for a moment: probed again, and its rates are kept while it is busy again.
    source->machine[0].devices[0].probe = kBoth;
    EXPECT_EQ(devices()[0].rates, (std::vector<int64_t>{96000, 192000}));
    // The described probe now says busy, but it must not be read any more; reading it would raise
    // the count to 3 and could lose the rates.
    source->machine[0].devices[0].probe = {-EBUSY, 0, {}};
    list = devices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].rates, (std::vector<int64_t>{96000, 192000}));
    EXPECT_EQ(source->probes["PCH,0"], 2);
}

TEST_F(Machine, ADeviceThatCannotBeOpenedForAnotherReasonIsLeftOut) {
    // The second device shows that a refusal costs only the device concerned and not the whole
    // card. Unlike a busy status, a permission error gives no reason to keep the entry.
    source->machine = {Card{0, "PCH", "HDA Intel PCH", {stereo(0, "Analog", {-EACCES, 0, {}}), stereo(1, "Alt")}, {}}};
    EXPECT_EQ(names(), std::vector<std::string>{"HDA Intel PCH: Alt"});
}

TEST_F(Machine, ABusyDeviceFailsToOpenWithTheBusyStatus) {
    // A card number no machine has: no real holder of its device file is named.
    source->machine = {Card{31, "PCH", "HDA Intel PCH", {stereo(0, "Analog", {-EBUSY, 0, {}})}, {}}};
    AudioOutputEngine engine(backend, std::make_shared<SystemHostClock>());
    std::string message;
    try {
        // The idOf call lists the devices first, which is where the id comes from. If nothing is
        // thrown, the message stays empty and the comparison below fails.
        engine.start(idOf("HDA Intel PCH: Analog"), 96000, 0.9f, false, 0, 0.0, 0);
    } catch (const AudioError& e) {
        message = e.message();
    }
    EXPECT_EQ(message, "Open audio output failed: Device or resource busy (-16).");
    EXPECT_EQ(engine.device(), 0u);
}

// Each refusal names the step that refused: the rate the probe found the
// hardware refusing, a device that is not listed (or no longer plugged in),
// and a device that opens with an error of its own.
TEST_F(Machine, OpeningALineFailsAtTheStepThatRefusedIt) {
    source->machine = {Card{0, "Headset", "USB Headset", {stereo(0, "USB Audio", {0, 2, {96000}})}, {}},
                       Card{1, "Device", "USB Audio Device", {stereo(0, "USB Audio")}, {}}};
    // The probe succeeded, so this device is listed with both rates; the error appears only when a
    // line is opened on it.
    source->machine[1].devices[0].open = [](snd_pcm_t*&) { return -EACCES; };
    const DeviceId headset = idOf("USB Headset: USB Audio");
    const DeviceId device = idOf("USB Audio Device: USB Audio");
    // The renderer has no engine behind it, which is enough here because each case expects a
    // refusal and no line that could call it.
    const auto refusal = [&](DeviceId id, uint32_t rate) {
        AudioBackend::Opened opened = backend->openLine(id, rate, drawing(nullptr));
        EXPECT_EQ(opened.line, nullptr);
        return opened.error.message();
    };
    struct Case {
        const char* what;
        std::function<void()> before;
        DeviceId device;
        uint32_t rate;
        std::string message;
    };
    // The order matters: the last case removes the cards, so a case added after it would find no
    // device at all. The ids were taken beforehand and remain plain numbers, which is how an id
    // can outlive its device.
    const Case cases[] = {
        {"a rate the probe found refused", [] {}, headset, 192000, "Request 192000 Hz failed: Invalid argument (-22)."},
        {"a device never listed", [] {}, headset + 100, 96000, "Open audio output failed: No such device (-19)."},
        {"a device that refuses the open", [] {}, device, 96000, "Open audio output failed: Permission denied (-13)."},
        // Described without an opener: it opens with -ENODEV.
        {"a device that no longer opens", [] {}, headset, 96000, "Open audio output failed: No such device (-19)."},
        {"a card unplugged since the listing", [&] { source->machine.clear(); }, headset, 96000,
         "Open audio output failed: No such device (-19)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        EXPECT_EQ(refusal(c.device, c.rate), c.message);
    }
}

// ---- Mixer ------------------------------------------------------------------

AlsaMixerControl control(const char* name, std::optional<float> left, std::optional<float> right,
                         std::optional<bool> leftOn, std::optional<bool> rightOn, unsigned index = 0) {
    // An empty level or switch means that the control has none. The index tells apart controls
    // that share a name.
    return AlsaMixerControl{name, index, {left, right}, {leftOn, rightOn}};
}

// An empty volume stands for a level that cannot be read, which differs from a level of zero; such
// a device counts as not muted.
struct MixerCase {
    // Used as the suffix of the test's name, where GoogleTest allows no spaces, unlike the free
    // text in the other tables here.
    const char* what;
    std::vector<AlsaMixerControl> mixer;
    std::optional<float> volume;
    bool muted;
};

class MixerMapping : public testing::TestWithParam<MixerCase> {};

TEST_P(MixerMapping, MastersWeakerChannelOrTheHeadphonesGiveTheVolumeAndAnyChannelOffMutes) {
    const MixerCase& c = GetParam();
    auto source = std::make_shared<AlsaDescribedCardSource>();
    source->machine = {Card{0, "PCH", "HDA Intel PCH", {stereo(0, "Analog")}, c.mixer}};
    AlsaAudioBackend backend(source, 1, 0xFFFF);
    const auto list = AudioOutputEngine::devices(backend);
    ASSERT_EQ(list.size(), 1u);
    // The expected level is one of the described values, picked and not calculated, so exact
    // comparison of floats holds.
    EXPECT_EQ(list[0].volume.volume, c.volume);
    EXPECT_EQ(list[0].volume.muted, c.muted);
}

// Level and switch are looked up separately, each from Master first and then from Headphone. With
// a Master that has only a switch, the volume is the weaker headphone level, 0.3 of 0.4 and 0.3,
// while the headphone switches that are off do not mute because Master's are on. PCM is never
// consulted, and a Master with index 1 does not count.
INSTANTIATE_TEST_SUITE_P(
    Controls, MixerMapping,
    testing::Values(
        MixerCase{"StereoMasterTheWeakerChannel", {control("Master", 0.8f, 0.6f, true, true)}, 0.6f, false},
        MixerCase{"MonoMasterSwitchedOff", {control("Master", 0.5f, 0.5f, false, false)}, 0.5f, true},
        MixerCase{"MasterWithOneChannelOff", {control("Master", 1.0f, 1.0f, true, false)}, 1.0f, true},
        MixerCase{"HeadphoneWithoutMaster",
                  {control("PCM", 0.2f, 0.2f, {}, {}), control("Headphone", 0.7f, 0.9f, true, false)},
                  0.7f,
                  true},
        MixerCase{"MasterSwitchOnlyTakesTheHeadphoneLevels",
                  {control("Master", {}, {}, true, true), control("Headphone", 0.4f, 0.3f, false, false)},
                  0.3f,
                  false},
        MixerCase{"MasterLevelOnlyTakesTheHeadphoneSwitches",
                  {control("Master", 0.9f, 0.9f, {}, {}), control("Headphone", 0.1f, 0.1f, true, false)},
                  0.9f,
                  true},
        MixerCase{"NeitherControl", {control("PCM", 0.5f, 0.5f, true, true)}, std::nullopt, false},
        MixerCase{"ASecondMasterIsNotTheMaster", {control("Master", 0.5f, 0.5f, false, false, 1)}, std::nullopt,
                  false},
        MixerCase{"NoMixer", {}, std::nullopt, false}),
    [](const testing::TestParamInfo<MixerCase>& info) { return std::string(info.param.what); });

// ---- Default device ---------------------------------------------------------

TEST_F(Machine, TheDefaultDeviceIsOnTheCardOfTheDefaultPcmWhenThatIsAHardwareCard) {
    source->machine = {Card{0, "PCH", "HDA Intel PCH", {stereo(0, "Analog"), stereo(3, "HDMI 0")}, {}},
                       Card{1, "Headset", "USB Headset", {stereo(0, "USB Audio")}, {}}};
    // The described default is a card number and a device number. A null expected name means that
    // no default is reported.
    struct Case {
        const char* what;
        int status;
        AlsaDefaultPcm pcm;
        const char* expected;
    };
    // Card 1 has no device 5, so its first device is taken. A card of -1 means that the default
    // leads to no hardware card, and card 4 is not in the machine.
    const Case cases[] = {
        {"its own device", 0, {0, 3}, "HDA Intel PCH: HDMI 0"},
        {"the first device of its card", 0, {1, 5}, "USB Headset: USB Audio"},
        {"a sound server", 0, {-1, -1}, nullptr},
        {"a card not listed", 0, {4, 0}, nullptr},
        {"no default PCM", -ENOENT, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        source->defaultStatus = c.status;
        source->defaultPlayback = c.pcm;
        // In the first case nothing has been listed yet, so the backend must find the id by
        // itself, and it must be the same id that the listing in idOf then gives.
        const std::optional<DeviceId> id = backend->defaultDevice();
        if (c.expected != nullptr) {
            EXPECT_EQ(id, idOf(c.expected));
        } else {
            EXPECT_EQ(id, std::nullopt);
        }
    }
}

// ---- The machine's own cards ------------------------------------------------

TEST(SystemCards, EveryListedDeviceIsNamedAndTheDefaultIsAmongThem) {
    // Runs on whatever hardware is present, so it checks only rules that hold for any card and is
    // skipped where there is none.
    auto source = std::make_shared<AlsaSystemCardSource>();
    if (source->cards().empty())
        GTEST_SKIP() << "this machine has no sound card";
    AlsaAudioBackend backend(source, 1, 0xFFFF);
    const std::vector<AudioDevice> list = AudioOutputEngine::devices(backend);
    for (const AudioDevice& d : list) {
        EXPECT_NE(d.name.find(": "), std::string::npos) << d.name;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix check.
        EXPECT_EQ(d.systemId.rfind("hw:", 0), 0u) << d.systemId;
        for (const int64_t rate : d.rates)
            EXPECT_TRUE(rate == 96000 || rate == 192000) << d.name;
        // A device without a readable mixer level has no volume, and that is allowed.
        if (d.volume.volume) {
            EXPECT_GE(*d.volume.volume, 0.0f);
            EXPECT_LE(*d.volume.volume, 1.0f);
        }
    }
    // Having no default is allowed as well; if there is one, its id must be in the list.
    if (const std::optional<DeviceId> id = backend.defaultDevice()) {
        EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const AudioDevice& d) { return d.id == *id; }));
    }
}

// A busy device names the program that holds it: the process with the device
// file open, never this one.
TEST(DeviceHolder, TheOtherProcessWithTheDeviceFileOpenIsNamed) {
    // Card 1 and device 0 give C1D0, and the final p marks the playback side.
    const std::string device = alsaPlaybackDeviceFile(1, 0);
    EXPECT_EQ(device, "/dev/snd/pcmC1D0p");
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/kelvane-proc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path proc(pattern);
    // Builds one process entry as /proc shows it: the name in comm, and an open file as a symbolic
    // link under fd. The link's target need not exist, so no sound device is needed.
    const auto process = [&](const std::string& pid, const std::string& name, const std::string& open) {
        std::filesystem::create_directories(proc / pid / "fd");
        std::ofstream(proc / pid / "comm") << name << "\n";
        std::filesystem::create_symlink(open, proc / pid / "fd" / "7");
    };
    process(std::to_string(getpid()), "kelvane-midi", device);  // this process is no holder
    process("4242", "pipewire", device);
    process("4243", "firefox", "/dev/snd/pcmC0D0p");
    // Entries that are not process numbers must be passed over; this one has no fd directory
    // either.
    std::filesystem::create_directories(proc / "self");

    // Three entries are candidates: this process is skipped although it has the file open, and
    // 4243 holds card 0's device, which leaves 4242.
    EXPECT_EQ(alsaDeviceHolder(device, proc), "pipewire (pid 4242)");
    EXPECT_EQ(alsaDeviceHolder("/dev/snd/pcmC2D0p", proc), std::nullopt);
    // A directory that cannot be read gives no holder instead of an error, so the busy message can
    // still be shown without a name.
    EXPECT_EQ(alsaDeviceHolder(device, (proc / "missing").string()), std::nullopt);
    std::filesystem::remove_all(proc);
}

// The same walk over the real /proc finds a child that holds a file open.
TEST(DeviceHolder, ARealProcessIsFound) {
    char path[] = "/tmp/kelvane-held-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Closed here so that the child's descriptor is the one to be found.
    close(fd);
    // The child writes a byte once it has the file open. Without that signal the walk could run
    // too early and find nobody.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t parent = getpid();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // It waits to be killed: it must not outlive a test process that aborts.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after the call above. If the parent went
        // earlier, the child already has another one and leaves by itself. Using _exit skips the
        // exit handlers copied from the test process.
        if (getppid() != parent)
            _exit(127);
        const int held = open(path, O_RDONLY);
        [[maybe_unused]] const ssize_t n = write(ready[1], "r", 1);
        pause();
        close(held);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    const auto holder = alsaDeviceHolder(path);
    // The child is killed and reaped before the result is asserted, because a failed ASSERT
    // returns at once and would leave it running.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    unlink(path);
    ASSERT_TRUE(holder.has_value());
    // Only the process number is compared: a forked child keeps its parent's name until it runs
    // another program, so the name would not tell the two apart.
    EXPECT_NE(holder->find("(pid " + std::to_string(child) + ")"), std::string::npos) << *holder;
}

}  // namespace
