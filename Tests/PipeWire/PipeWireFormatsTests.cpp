// What the PipeWire backend reads from a sink's parameters and the "default"
// metadata, on hand-built values: no daemon needed.
#include "PipeWireFormats.h"

#include <gtest/gtest.h>

#include <spa/param/audio/format.h>
#include <spa/param/format.h>
#include <spa/param/props.h>
#include <spa/param/route.h>
#include <spa/pod/builder.h>

#include <cmath>
#include <functional>

namespace {

// The builder points into the buffer beside it, so a Pod must stay where it was built and outlive
// each spa_pod pointer taken from it. The first pod written starts at buffer[0], which is why the
// tests may cast buffer to a spa_pod.
struct Pod {
    uint8_t buffer[1024];
    spa_pod_builder builder{};
    Pod() { spa_pod_builder_init(&builder, buffer, sizeof buffer); }
};


// Builds a raw format object in b, with the rate left out when it is null. The rate comes as a
// finished pod from another builder, so one helper serves ranges, enumerations and plain integers.
// The result lies in b's buffer and is valid as long as that is.
const spa_pod* audioFormat(spa_pod_builder& b, uint32_t mediaType, const spa_pod* rate, uint32_t channels) {
    spa_pod_frame f{};
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(mediaType), SPA_FORMAT_mediaSubtype,
                        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_AUDIO_channels, SPA_POD_Int(channels), 0);
    if (rate != nullptr) {
        // This writes just the key and its flags. The next pod written becomes its value, so
        // nothing may come between these two calls.
        spa_pod_builder_prop(&b, SPA_FORMAT_AUDIO_rate, 0);
        spa_pod_builder_primitive(&b, rate);
    }
    // The pop closes the object with its final size and gives a pointer into the buffer, or null
    // when the object did not fit.
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
}

// Each case writes one rate pod, wraps it in an audio format with 2 channels and compares the
// ranges read, order included. A single value v is expected as the range {v, v}.
TEST(PipeWireFormats, RatesOfEveryKindOfChoice) {
    struct Case {
        const char* what;
        std::function<const spa_pod*(spa_pod_builder&)> rate;
        std::vector<RateRange> expected;
    };
    const Case cases[] = {
        {"a range, as a null sink or a converter offers",
         [](spa_pod_builder& b) {
             // The arguments are default, minimum and maximum. The default 48000 lies inside the
             // range and must not show up as an entry of its own.
             spa_pod_builder_add(&b, SPA_POD_CHOICE_RANGE_Int(48000, 1, 2147483647), nullptr);
             // The loop ignores this result and reads the pod from the start of ratePod.buffer.
             return static_cast<const spa_pod*>(nullptr);
         },
         {{1, 2147483647}}},
        {"an enumeration, as a sound card offers: the default is not a rate of its own",
         [](spa_pod_builder& b) {
             // The count of 4 includes the default, which SPA puts first: 48000 as default, then
             // 44100, 48000 and 96000. Counting the default as a choice would list 48000 twice.
             spa_pod_builder_add(&b, SPA_POD_CHOICE_ENUM_Int(4, 48000, 44100, 48000, 96000), nullptr);
             return static_cast<const spa_pod*>(nullptr);
         },
         {{44100, 44100}, {48000, 48000}, {96000, 96000}}},
        {"one fixed rate",
         [](spa_pod_builder& b) {
             // A bare integer with no choice around it, as a parameter with a settled value has.
             spa_pod_builder_add(&b, SPA_POD_Int(192000), nullptr);
             return static_cast<const spa_pod*>(nullptr);
         },
         {{192000, 192000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rate pod is built first, then copied into the format object.
        Pod ratePod;
        c.rate(ratePod.builder);
        // The builder started empty, so its one pod sits at offset 0.
        const auto* rate = reinterpret_cast<const spa_pod*>(ratePod.buffer);
        Pod format;
        SinkFormats formats;
        addEnumFormat(audioFormat(format.builder, SPA_MEDIA_TYPE_audio, rate, 2), formats);
        EXPECT_EQ(formats.rates, c.expected);
        EXPECT_EQ(formats.channels, 2u);
    }
}

// One SinkFormats goes through all the calls, as it would for a sink that lists several formats.
// What an ignored pod would add differs from what the good ones add, so a leak is visible.
TEST(PipeWireFormats, SeveralFormatsAddUpAndOthersAreIgnored) {
    SinkFormats formats;
    {
        Pod rate;
        spa_pod_builder_add(&rate.builder, SPA_POD_Int(48000), nullptr);
        Pod format;
        addEnumFormat(audioFormat(format.builder, SPA_MEDIA_TYPE_audio,
                                  reinterpret_cast<const spa_pod*>(rate.buffer), 2),
                      formats);
    }
    {
        Pod rate;
        spa_pod_builder_add(&rate.builder, SPA_POD_Int(96000), nullptr);
        Pod format;
        addEnumFormat(audioFormat(format.builder, SPA_MEDIA_TYPE_audio,
                                  reinterpret_cast<const spa_pod*>(rate.buffer), 6),
                      formats);
    }
    {
        // Video, and a Props object: neither is a sink's audio format.
        Pod rate;
        // 192000 Hz and 8 channels appear in no audio format here, so either one in the result
        // would mean that the video format was read.
        spa_pod_builder_add(&rate.builder, SPA_POD_Int(192000), nullptr);
        Pod format;
        addEnumFormat(audioFormat(format.builder, SPA_MEDIA_TYPE_video,
                                  reinterpret_cast<const spa_pod*>(rate.buffer), 8),
                      formats);
        Pod props;
        addEnumFormat(static_cast<const spa_pod*>(spa_pod_builder_add_object(
                          &props.builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_volume, SPA_POD_Float(1.0f))),
                      formats);
        // A null pod must be accepted and change nothing, which also covers a builder that ran out
        // of room.
        addEnumFormat(nullptr, formats);
    }
    // The rates stand in the order of the calls. The channel count goes from 2 to 6 with the
    // second format and is not raised to 8 by the video one.
    EXPECT_EQ(formats.rates, (std::vector<RateRange>{{48000, 48000}, {96000, 96000}}));
    EXPECT_EQ(formats.channels, 6u);
}

// The same SinkVolume is read into twice, because a sink may send a Props object that holds only
// what changed. A field that is absent must keep its earlier value instead of falling back to a
// default.
TEST(PipeWireFormats, PropsGiveVolumeChannelsAndMuteAndKeepWhatTheyLack) {
    SinkVolume volume;
    Pod full;
    // Both factors are exact in binary floating point, so the test can compare with EXPECT_EQ and
    // needs no tolerance.
    const float channels[2] = {0.125f, 1.0f};
    readProps(static_cast<const spa_pod*>(spa_pod_builder_add_object(
                  &full.builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_volume, SPA_POD_Float(1.0f),
                  SPA_PROP_mute, SPA_POD_Bool(true), SPA_PROP_channelVolumes,
                  SPA_POD_Array(sizeof(float), SPA_TYPE_Float, 2, channels))),
              volume);
    EXPECT_EQ(volume.volume, 1.0f);
    EXPECT_EQ(volume.mute, true);
    EXPECT_EQ(volume.channelVolumes, (std::vector<float>{0.125f, 1.0f}));

    // A later Props with only the mute changes only the mute.
    Pod partial;
    readProps(static_cast<const spa_pod*>(spa_pod_builder_add_object(&partial.builder, SPA_TYPE_OBJECT_Props,
                                                                     SPA_PARAM_Props, SPA_PROP_mute,
                                                                     SPA_POD_Bool(false))),
              volume);
    // Going from true to false shows that a false in the pod counts as a value and is not taken
    // for a missing one.
    EXPECT_EQ(volume.mute, false);
    EXPECT_EQ(volume.channelVolumes, (std::vector<float>{0.125f, 1.0f}));
}

TEST(PipeWireFormats, DesktopLevelIsTheCubeRootOfTheLinearFactor) {
    EXPECT_FLOAT_EQ(*desktopLevel(0.125f), 0.5f);
    EXPECT_FLOAT_EQ(*desktopLevel(1.0f), 1.0f);
    EXPECT_FLOAT_EQ(*desktopLevel(0.0f), 0.0f);
    // A negative number does have a real cube root, about -0.79 for -0.5, but that is no level, so
    // the result is empty. NaN and infinity give an empty result too.
    EXPECT_FALSE(desktopLevel(-0.5f));
    EXPECT_FALSE(desktopLevel(std::nanf("")));
    EXPECT_FALSE(desktopLevel(INFINITY));
}

// Only an object with a "name" gives a result. The name may follow other keys and has its escapes
// resolved, while a bare string, an unfinished object, empty text and a null pointer each give
// nullopt.
TEST(PipeWireFormats, MetadataNameFromItsJsonValue) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"name":"alsa_output.pci-0000_00_1f.3.analog-stereo"})", "alsa_output.pci-0000_00_1f.3.analog-stereo"},
        {R"({ "other": 1, "name": "with \"quotes\"" })", "with \"quotes\""},
        {R"({"other":"x"})", std::nullopt},
        {R"("name")", std::nullopt},
        {"", std::nullopt},
        {"{", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& [json, name] : cases) {
        SCOPED_TRACE(json != nullptr ? json : "(null)");
        EXPECT_EQ(metadataName(json), name);
    }
}

// A Route parameter as a sound card reports its active port: the port's
// info carries its type and icon as key and value strings.
const spa_pod* route(spa_pod_builder& b, spa_direction direction, int32_t device, const char* name,
                     spa_param_availability available, const std::vector<std::pair<const char*, const char*>>& info) {
    spa_pod_frame object{};
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamRoute, SPA_PARAM_Route);
    spa_pod_builder_add(&b, SPA_PARAM_ROUTE_index, SPA_POD_Int(0), SPA_PARAM_ROUTE_direction, SPA_POD_Id(direction),
                        SPA_PARAM_ROUTE_device, SPA_POD_Int(device), SPA_PARAM_ROUTE_name, SPA_POD_String(name),
                        SPA_PARAM_ROUTE_available, SPA_POD_Id(available), 0);
    // The info value is a struct: the number of pairs, then key and value strings in turn. Two
    // pairs are written as 2 followed by four strings.
    spa_pod_builder_prop(&b, SPA_PARAM_ROUTE_info, 0);
    spa_pod_frame items{};
    spa_pod_builder_push_struct(&b, &items);
    spa_pod_builder_int(&b, static_cast<int32_t>(info.size()));
    for (const auto& [key, value] : info) {
        spa_pod_builder_string(&b, key);
        spa_pod_builder_string(&b, value);
    }
    // Frames close in reverse order, the struct before the object that holds it.
    spa_pod_builder_pop(&b, &items);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

// The cases fix which hint wins. The port type comes before the name, and the name or icon counts
// where the type says nothing about the form, as with "analog" or no type at all. An unplugged
// jack stays unknown although its type is "headphones", and an input is unknown as well.
TEST(PipeWireFormats, ARouteGivesItsDeviceDirectionAndWhatThePortPlaysThrough) {
    struct Case {
        const char* what;
        spa_direction direction;
        const char* name;
        spa_param_availability available;
        std::vector<std::pair<const char*, const char*>> info;
        bool output;
        OutputForm form;
    };
    const Case cases[] = {
        {"a laptop's speakers", SPA_DIRECTION_OUTPUT, "analog-output-speaker", SPA_PARAM_AVAILABILITY_unknown,
         {{"port.type", "speaker"}, {"device.icon_name", "audio-speakers"}}, true, OutputForm::speakers},
        {"its headphone jack, plugged", SPA_DIRECTION_OUTPUT, "analog-output-headphones", SPA_PARAM_AVAILABILITY_yes,
         {{"port.type", "headphones"}, {"port.availability-group", "Legacy 1"}}, true, OutputForm::headphones},
        {"its headphone jack, unplugged", SPA_DIRECTION_OUTPUT, "analog-output-headphones",
         SPA_PARAM_AVAILABILITY_no, {{"port.type", "headphones"}}, true, OutputForm::unknown},
        {"the type decides over the name", SPA_DIRECTION_OUTPUT, "analog-output-headphones",
         SPA_PARAM_AVAILABILITY_yes, {{"port.type", "speaker"}}, true, OutputForm::speakers},
        {"a Bluetooth headset, known by the port's name", SPA_DIRECTION_OUTPUT, "headset-output",
         SPA_PARAM_AVAILABILITY_yes, {}, true, OutputForm::headset},
        {"headphones known by the icon only", SPA_DIRECTION_OUTPUT, "analog-output", SPA_PARAM_AVAILABILITY_yes,
         {{"port.type", "analog"}, {"device.icon-name", "audio-headphones-usb"}}, true, OutputForm::headphones},
        {"HDMI", SPA_DIRECTION_OUTPUT, "hdmi-output-0", SPA_PARAM_AVAILABILITY_yes, {{"port.type", "hdmi"}}, true,
         OutputForm::unknown},
        {"a microphone", SPA_DIRECTION_INPUT, "analog-input-mic", SPA_PARAM_AVAILABILITY_yes,
         {{"port.type", "mic"}}, false, OutputForm::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pod pod;
        // Device 4 differs from the route index 0 written by route(), so mixing up the two fields
        // would fail the check below.
        const auto read = readRoute(route(pod.builder, c.direction, 4, c.name, c.available, c.info));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->device, 4u);
        EXPECT_EQ(read->output, c.output);
        EXPECT_EQ(read->form, c.form);
    }
    Pod props;
    // An object of another type and a null pointer both give an empty result, so a caller can pass
    // on whatever it received.
    EXPECT_FALSE(readRoute(static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &props.builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_volume, SPA_POD_Float(1.0f)))));
    EXPECT_FALSE(readRoute(nullptr));
}

// The hint is matched inside longer names and without regard to case: "analog-output-headphones"
// and "Headphones" give the same form. Text with no known word in it, the empty string included,
// is unknown.
TEST(PipeWireFormats, OutputFormOfFormFactorsPortsAndIcons) {
    const std::pair<const char*, OutputForm> cases[] = {
        {"headset", OutputForm::headset},
        {"audio-headset-bluetooth", OutputForm::headset},
        {"headphone", OutputForm::headphones},
        {"Headphones", OutputForm::headphones},
        {"analog-output-headphones", OutputForm::headphones},
        {"speaker", OutputForm::speakers},
        {"audio-speakers", OutputForm::speakers},
        {"internal", OutputForm::unknown},
        {"audio-card-analog-pci", OutputForm::unknown},
        {"", OutputForm::unknown},
    };
    for (const auto& [hint, form] : cases) {
        SCOPED_TRACE(hint);
        EXPECT_EQ(outputFormOf(hint), form);
    }
}

}  // namespace
