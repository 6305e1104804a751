// Which device the adapter follows when the list changes: headphones plugged
// in while the built-in speakers play, told by the port or form the backend
// reports, else by name; otherwise the selection holds while it is listed.
#include "DevicePolicy.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using Form = OutputForm;

// Leaving the form out gives a device that can be judged by its name only. The rates are the same
// for every device, so they cannot explain a choice.
AudioDevice device(DeviceId id, const char* name, Form form = Form::unknown) {
    AudioDevice d;
    d.id = id;
    d.name = name;
    d.rates = {96000, 192000};
    d.output = form;
    return d;
}

// A laptop's one sink, on its speaker port or its headphone jack.
const AudioDevice kBuiltInSpeakers = device(1, "Built-in Audio Analog Stereo", Form::speakers);
// Shares id and name with the speakers above, so a move to the jack shows only when the forms in
// the old and new lists are compared.
const AudioDevice kBuiltInHeadphones = device(1, "Built-in Audio Analog Stereo", Form::headphones);
// Neither its form nor its name marks it as speakers or headphones, so headphones that appear
// while it plays are not followed.
const AudioDevice kHdmi = device(3, "Built-in Audio Digital Stereo (HDMI)");
// The name does not say headphones, so only the form can identify it.
const AudioDevice kUsbHeadset = device(2, "Jabra EVOLVE 20 Mono", Form::headset);

TEST(DevicePolicy, AfterRelistFollowsHeadphonesPluggedInWhileTheSpeakersPlay) {
    struct Case {
        const char* what;
        // The list before the change and the list after it. A device counts as plugged in when it
        // is new in the second list or when its form has turned to headphones there.
        std::vector<AudioDevice> previous;
        std::vector<AudioDevice> fresh;
        DeviceId selected;
        std::optional<DeviceId> defaultDevice;
        // No value means the selection stays, an id means a switch to that device, and 0 means
        // that no device is left to select.
        std::optional<DeviceId> expected;
    };
    // While the selection is still listed, a switch needs two things: it was playing on the
    // built-in speakers, and headphones have just arrived elsewhere. A known form settles what a
    // device is; the name is read only when the form is unknown, and capitals make no difference.
    // Once the selection is gone, the default is taken if listed, as with 3 in the HDMI case, even
    // though a headset was there before. With an unlisted default of 9 the first entry, 1, is
    // taken.
    const Case cases[] = {
        {"a USB headset sink appears beside the built-in speakers",
         {kBuiltInSpeakers, kHdmi}, {kBuiltInSpeakers, kHdmi, kUsbHeadset}, 1, 1, 2},
        {"USB headphones known only by their name",
         {kBuiltInSpeakers}, {kBuiltInSpeakers, device(4, "Sennheiser USB Headphones Analog Stereo")}, 1, 1, 4},
        {"the built-in sink's port moves to the headphone jack: that sink stays chosen",
         {kBuiltInSpeakers, kHdmi}, {kBuiltInHeadphones, kHdmi}, 1, 1, std::nullopt},
        {"the port moves while a headset appears: the jack in use wins",
         {kBuiltInSpeakers}, {kBuiltInHeadphones, kUsbHeadset}, 1, 1, std::nullopt},
        {"another card's port moves to its headphone jack",
         {kBuiltInSpeakers, device(5, "USB Audio Analog Stereo", Form::speakers)},
         {kBuiltInSpeakers, device(5, "USB Audio Analog Stereo", Form::headphones)}, 1, 1, 5},
        {"headphones appear while HDMI plays", {kBuiltInSpeakers, kHdmi}, {kBuiltInSpeakers, kHdmi, kUsbHeadset}, 3,
         1, std::nullopt},
        {"headphones appear while the built-in jack already plays", {kBuiltInHeadphones},
         {kBuiltInHeadphones, kUsbHeadset}, 1, 1, std::nullopt},
        {"headphones listed before do not take back speakers chosen by hand", {kBuiltInSpeakers, kUsbHeadset},
         {kBuiltInSpeakers, kUsbHeadset}, 1, 1, std::nullopt},
        {"the port decides over the name: named for speakers, playing on the jack",
         {device(1, "Internal Speakers", Form::headphones)},
         {device(1, "Internal Speakers", Form::headphones), kUsbHeadset}, 1, 1, std::nullopt},
        {"the form decides over the name: a sink called headphones playing on speakers",
         {kBuiltInSpeakers}, {kBuiltInSpeakers, device(6, "Headphones Amp Analog Stereo", Form::speakers)}, 1, 1,
         std::nullopt},
        {"a built-in sink of unknown port is not taken for the speakers",
         {device(1, "Built-in Audio Analog Stereo")}, {device(1, "Built-in Audio Analog Stereo"), kUsbHeadset}, 1, 1,
         std::nullopt},
        {"names only: built-in speakers, then external headphones",
         {device(5, "Built-in Speakers")}, {device(5, "Built-in Speakers"), device(7, "External Headphones")}, 5, 5,
         7},
        {"names only: internal speakers, then external headphones in capitals",
         {device(5, "Internal Speakers")}, {device(5, "Internal Speakers"), device(7, "EXTERNAL HEADPHONES")}, 5,
         std::nullopt, 7},
        {"names only: USB speakers are not the built-in ones",
         {device(5, "USB Speakers")}, {device(5, "USB Speakers"), device(7, "External Headphones")}, 5, 5,
         std::nullopt},
        {"the speakers unplugged as a headset appears", {kBuiltInSpeakers}, {kUsbHeadset}, 1, 1, 2},
        {"the speakers unplugged go to the default, not to headphones listed before",
         {kBuiltInSpeakers, kHdmi, kUsbHeadset}, {kHdmi, kUsbHeadset}, 1, 3, 3},
        {"the selection unplugged, the default not listed: the first", {kHdmi, kUsbHeadset}, {kBuiltInSpeakers, kHdmi},
         2, 9, 1},
        {"the last device unplugged: none", {kBuiltInSpeakers}, {}, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DevicePolicy::afterRelist(c.previous, c.fresh, c.selected, c.defaultDevice), c.expected);
    }
}

}  // namespace
