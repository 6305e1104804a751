#include "Platform.h"

#include "AudioBackends.h"
#include "ThreadQueue.h"
#include "MidiBackends.h"
#include "NullBackend.h"

#ifdef KELVANE_HAVE_ALSA
#include "Alsa/AlsaBackend.h"
#endif
#ifdef KELVANE_HAVE_JACK
#include "Jack/JackBackend.h"
#endif
#ifdef KELVANE_HAVE_PIPEWIRE
#include "PipeWire/PipeWireBackend.h"
#endif

// Device ids: ALSA devices below 0x10000, the JACK server's device at
// 0x10000, PipeWire's sinks from 0x20000. PipeWire comes first: where its
// daemon runs it owns the sound cards, and its default sink is the desktop's.
// The virtual input goes to the ALSA sequencer where there is one, which
// every desktop MIDI program (and PipeWire's own bridge) sees.
Platform Platform::system() {
    std::vector<AudioBackends::Part> audio;
    std::vector<std::shared_ptr<MidiBackend>> midi;
#ifdef KELVANE_HAVE_PIPEWIRE
    audio.push_back({std::make_shared<PipeWireAudioBackend>(0x20000, 0x7FFFFFFF), 0x20000, 0x7FFFFFFF});
#endif
#ifdef KELVANE_HAVE_ALSA
    audio.push_back({makeAlsaAudioBackend(1, 0xFFFF), 1, 0xFFFF});
    midi.push_back(makeAlsaMidiBackend());
#endif
#ifdef KELVANE_HAVE_PIPEWIRE
    midi.push_back(std::make_shared<PipeWireMidiBackend>());
#endif
#ifdef KELVANE_HAVE_JACK
    audio.push_back({std::make_shared<JackAudioBackend>(0x10000), 0x10000, 0x10000});
    midi.push_back(std::make_shared<JackMidiBackend>());
#endif
    if (audio.empty())
        audio.push_back({std::make_shared<NullAudioBackend>(), 1, 1});
    if (midi.empty())
        midi.push_back(std::make_shared<NullMidiBackend>());

    Platform platform;
    platform.clock = std::make_shared<SystemHostClock>();
    platform.audio = std::make_shared<AudioBackends>(std::move(audio));
    platform.midi = std::make_shared<MidiBackends>(std::move(midi));
    platform.makeQueue = [](const std::string& label) { return std::make_shared<ThreadQueue>(label); };
    return platform;
}
