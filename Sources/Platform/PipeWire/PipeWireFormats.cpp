/*
 * Turns the pods and JSON that PipeWire delivers about sinks and cards into plain structs.
 * addEnumFormat and readProps merge one parameter into a struct the caller keeps, so repeated
 * calls build up the result, while readRoute and metadataName return a fresh value or nothing. The
 * pod readers first check the object type, then take the properties in whatever order they come
 * and ignore unknown keys. No state is kept between calls, and nothing returned points into the
 * pod or the text.
 */
#include "PipeWireFormats.h"

#include <spa/param/audio/raw.h>
#include <spa/param/format.h>
#include <spa/param/props.h>
#include <spa/param/route.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>
#include <spa/utils/json.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace {

// The integer values of a property that may be a choice: a plain value, a
// range (default, min, max), an enumeration (default, values...) or a step.
struct IntChoice {
    uint32_t choice = SPA_CHOICE_None;
    std::vector<int32_t> values;
};

// Accepts integer pods only; another type or an empty choice gives nothing, so a result has at
// least one value and values[0] can be read unchecked. A plain value comes back as kind None with
// count 1.
std::optional<IntChoice> intChoice(const spa_pod* pod) {
    uint32_t count = 0;
    IntChoice result;
    const spa_pod* values = spa_pod_get_values(pod, &count, &result.choice);
    if (values == nullptr || values->type != SPA_TYPE_Int || count == 0)
        return std::nullopt;
    const auto* ints = static_cast<const int32_t*>(SPA_POD_BODY_CONST(values));
    result.values.assign(ints, ints + count);
    return result;
}

void addRates(const IntChoice& rate, std::vector<RateRange>& ranges) {
    const auto single = [&](int32_t r) {
        if (r > 0)
            ranges.push_back({static_cast<uint32_t>(r), static_cast<uint32_t>(r)});
    };
    switch (rate.choice) {
    case SPA_CHOICE_None:
        single(rate.values[0]);
        break;
    // {48000, 8000, 192000} adds the one range 8000 to 192000; a minimum of 0 is raised to 1. The
    // size of a step is not kept. With fewer than three values, or a maximum below the minimum or
    // not positive, only the default is taken.
    case SPA_CHOICE_Range:
    case SPA_CHOICE_Step:
        if (rate.values.size() >= 3 && rate.values[2] >= rate.values[1] && rate.values[2] > 0)
            ranges.push_back({static_cast<uint32_t>(std::max(rate.values[1], 1)), static_cast<uint32_t>(rate.values[2])});
        else
            single(rate.values[0]);
        break;
    // {48000, 44100, 48000} adds 44100 and 48000, each as a range of one; a default standing alone
    // is still added.
    case SPA_CHOICE_Enum:
        // The first value is the default; it is listed again among the rest.
        for (size_t i = rate.values.size() > 1 ? 1 : 0; i < rate.values.size(); ++i)
            single(rate.values[i]);
        break;
    default:
        break;
    }
}

// Takes the largest value, the default included: {2, 1, 8} gives 8. Starting from 0 keeps a
// negative value from becoming a huge unsigned count.
uint32_t mostChannels(const IntChoice& channels) {
    int32_t most = 0;
    for (const int32_t c : channels.values)
        most = std::max(most, c);
    return static_cast<uint32_t>(most);
}

}  // namespace

void addEnumFormat(const spa_pod* param, SinkFormats& formats) {
    if (param == nullptr || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Format))
        return;
    uint32_t mediaType = 0;
    uint32_t mediaSubtype = 0;
    // Channels and rates are gathered locally because they may come before the media type;
    // `formats` is touched only after the type check at the end, so a format that is not raw audio
    // adds nothing.
    uint32_t channels = 0;
    std::vector<RateRange> rates;
    const auto* object = reinterpret_cast<const spa_pod_object*>(param);
    const spa_pod_prop* prop = nullptr;
    SPA_POD_OBJECT_FOREACH(object, prop) {
        switch (prop->key) {
        case SPA_FORMAT_mediaType:
            spa_pod_get_id(&prop->value, &mediaType);
            break;
        case SPA_FORMAT_mediaSubtype:
            spa_pod_get_id(&prop->value, &mediaSubtype);
            break;
        case SPA_FORMAT_AUDIO_rate:
            if (const auto rate = intChoice(&prop->value))
                addRates(*rate, rates);
            break;
        case SPA_FORMAT_AUDIO_channels:
            if (const auto c = intChoice(&prop->value))
                channels = std::max(channels, mostChannels(*c));
            break;
        case SPA_FORMAT_AUDIO_position:
            if (spa_pod_is_array(&prop->value))
                channels = std::max(channels, static_cast<uint32_t>(SPA_POD_ARRAY_N_VALUES(&prop->value)));
            break;
        default:
            break;
        }
    }
    if (mediaType != SPA_MEDIA_TYPE_audio || mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
        return;
    // Merges with earlier calls: the channel count only grows, and ranges are appended without
    // removing duplicates.
    formats.channels = std::max(formats.channels, channels);
    formats.rates.insert(formats.rates.end(), rates.begin(), rates.end());
}

void readProps(const spa_pod* param, SinkVolume& volume) {
    if (param == nullptr || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Props))
        return;
    const auto* object = reinterpret_cast<const spa_pod_object*>(param);
    const spa_pod_prop* prop = nullptr;
    SPA_POD_OBJECT_FOREACH(object, prop) {
        switch (prop->key) {
        case SPA_PROP_volume: {
            float value = 0.0f;
            if (spa_pod_get_float(&prop->value, &value) == 0)
                volume.volume = value;
            break;
        }
        case SPA_PROP_mute: {
            bool value = false;
            if (spa_pod_get_bool(&prop->value, &value) == 0)
                volume.mute = value;
            break;
        }
        case SPA_PROP_channelVolumes: {
            // The copy is capped at this array's size. The new list replaces the old one whole, so
            // going from 8 channels to 2 leaves no stale entries.
            float values[SPA_AUDIO_MAX_CHANNELS];
            const uint32_t count =
                spa_pod_copy_array(&prop->value, SPA_TYPE_Float, values, SPA_AUDIO_MAX_CHANNELS);
            volume.channelVolumes.assign(values, values + count);
            break;
        }
        default:
            break;
        }
    }
}

std::optional<SinkRoute> readRoute(const spa_pod* param) {
    if (param == nullptr || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_ParamRoute))
        return std::nullopt;
    SinkRoute route;
    uint32_t direction = SPA_DIRECTION_INPUT;
    uint32_t available = SPA_PARAM_AVAILABILITY_unknown;
    // These views point into the pod's own strings and are used only before the function returns.
    // The form is chosen after the loop because the hints can arrive in any order.
    std::string_view name;
    std::string_view portType;
    std::string_view icon;
    const auto* object = reinterpret_cast<const spa_pod_object*>(param);
    const spa_pod_prop* prop = nullptr;
    SPA_POD_OBJECT_FOREACH(object, prop) {
        const char* text = nullptr;
        switch (prop->key) {
        case SPA_PARAM_ROUTE_direction:
            spa_pod_get_id(&prop->value, &direction);
            break;
        case SPA_PARAM_ROUTE_device: {
            int32_t device = 0;
            if (spa_pod_get_int(&prop->value, &device) == 0 && device >= 0)
                route.device = static_cast<uint32_t>(device);
            break;
        }
        case SPA_PARAM_ROUTE_name:
            if (spa_pod_get_string(&prop->value, &text) == 0)
                name = text;
            break;
        case SPA_PARAM_ROUTE_available:
            spa_pod_get_id(&prop->value, &available);
            break;
        case SPA_PARAM_ROUTE_info: {
            // Struct(Int n_items, (String key, String value)*)
            spa_pod_parser parser;
            spa_pod_parser_pod(&parser, &prop->value);
            spa_pod_frame frame{};
            int32_t items = 0;
            if (spa_pod_parser_push_struct(&parser, &frame) < 0 || spa_pod_parser_get_int(&parser, &items) < 0)
                break;
            for (int32_t i = 0; i < items; ++i) {
                const char* key = nullptr;
                if (spa_pod_parser_get_string(&parser, &key) < 0 || spa_pod_parser_get_string(&parser, &text) < 0)
                    break;
                if (std::strcmp(key, "port.type") == 0)
                    portType = text;
                else if (std::strcmp(key, "device.icon_name") == 0 || std::strcmp(key, "device.icon-name") == 0)
                    icon = text;
            }
            break;
        }
        default:
            break;
        }
    }
    route.output = direction == SPA_DIRECTION_OUTPUT;
    // Only a definite "no" suppresses the form; a port of unknown availability, as when the
    // property is absent, keeps it.
    if (available != SPA_PARAM_AVAILABILITY_no) {
        // The first hint that names a form wins. With port type "analog" and name
        // "analog-output-headphones", the first gives unknown, the second headphones, and the icon
        // is not looked at.
        for (const std::string_view hint : {portType, name, icon}) {
            route.form = outputFormOf(hint);
            if (route.form != OutputForm::unknown)
                break;
        }
    }
    return route;
}

OutputForm outputFormOf(std::string_view hint) {
    std::string lower(hint);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Tested before headphones, so a hint that contains both words counts as a headset.
    if (lower.find("headset") != std::string::npos)
        return OutputForm::headset;
    if (lower.find("headphone") != std::string::npos)
        return OutputForm::headphones;
    if (lower.find("speaker") != std::string::npos)
        return OutputForm::speakers;
    return OutputForm::unknown;
}

std::optional<float> desktopLevel(float linear) {
    // The comparison is negated so that NaN, which fails it, is caught too; infinity is left for
    // isfinite.
    if (!(linear >= 0.0f) || !std::isfinite(linear))
        return std::nullopt;
    return std::cbrt(linear);
}

std::optional<std::string> metadataName(const char* json) {
    if (json == nullptr)
        return std::nullopt;
    spa_json it[2];
    spa_json_init(&it[0], json, std::strlen(json));
    if (spa_json_enter_object(&it[0], &it[1]) <= 0)
        return std::nullopt;
    char key[64];
    // Walks keys and values in pairs: the value has to be consumed for other keys too, or it would
    // be read as the next key.
    while (spa_json_get_string(&it[1], key, sizeof key) > 0) {
        const char* value = nullptr;
        const int length = spa_json_next(&it[1], &value);
        if (length <= 0)
            return std::nullopt;
        if (std::strcmp(key, "name") != 0)
            continue;
        // `length` covers the raw token, quotes included, and unescaping does not lengthen it, so
        // one more byte for the terminator is enough. For "abc" the length is 5, the buffer 6 and
        // the final name 3 characters.
        std::string name(static_cast<size_t>(length) + 1, '\0');
        if (spa_json_parse_stringn(value, length, name.data(), static_cast<int>(name.size())) <= 0)
            return std::nullopt;
        name.resize(std::strlen(name.c_str()));
        return name;
    }
    return std::nullopt;
}
