#include "AlsaBackend.h"

#include "AlsaAudioHardware.h"
#include "AlsaSequencerService.h"
#include "AlsaSystemCardSource.h"

#include <alsa/asoundlib.h>

#include <mutex>

namespace {

void quiet(const char*, int, const char*, int, const char*, ...) {}

// alsa-lib prints every failed open to stderr; a busy device or a machine
// without a sequencer is an answer here, and its status reaches the log.
void silenceLibraryMessages() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&quiet); });
}

}  // namespace

std::shared_ptr<AudioHardware> makeAlsaAudioHardware(AudioDeviceID firstId, AudioDeviceID lastId) {
    silenceLibraryMessages();
    return std::make_shared<AlsaAudioHardware>(std::make_shared<AlsaSystemCardSource>(), firstId, lastId);
}

std::shared_ptr<MIDIService> makeAlsaMIDIService() {
    silenceLibraryMessages();
    return std::make_shared<AlsaSequencerService>();
}
