#include "AlsaBackend.h"

#include "AlsaAudioBackend.h"
#include "AlsaSequencerBackend.h"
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

std::shared_ptr<AudioBackend> makeAlsaAudioBackend(DeviceId firstId, DeviceId lastId) {
    silenceLibraryMessages();
    return std::make_shared<AlsaAudioBackend>(std::make_shared<AlsaSystemCardSource>(), firstId, lastId);
}

std::shared_ptr<MidiBackend> makeAlsaMidiBackend() {
    silenceLibraryMessages();
    return std::make_shared<AlsaSequencerBackend>();
}
