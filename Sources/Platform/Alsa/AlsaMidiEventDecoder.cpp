#include "AlsaMidiEventDecoder.h"

#include <algorithm>
#include <new>

namespace {

// Room for the longest fixed-size message the decoder writes (a 14-bit
// parameter number and value: four controller messages).
constexpr size_t kFixedRoom = 16;

}  // namespace

AlsaMidiEventDecoder::AlsaMidiEventDecoder() {
    // The size is the encoder's buffer; decoding does not use it.
    if (snd_midi_event_new(kFixedRoom, &parser_) < 0)
        throw std::bad_alloc();
    snd_midi_event_no_status(parser_, 1);
    bytes_.resize(kFixedRoom);
}

AlsaMidiEventDecoder::~AlsaMidiEventDecoder() {
    snd_midi_event_free(parser_);
}

std::span<const uint8_t> AlsaMidiEventDecoder::decode(const snd_seq_event_t& event) {
    size_t room = kFixedRoom;
    if (snd_seq_ev_is_variable(&event))
        room = std::max<size_t>(room, event.data.ext.len);
    if (bytes_.size() < room)
        bytes_.resize(room);
    const long count = snd_midi_event_decode(parser_, bytes_.data(), static_cast<long>(room), &event);
    if (count <= 0)
        return {};
    return {bytes_.data(), static_cast<size_t>(count)};
}
