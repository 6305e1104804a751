// A process that holds the line on the default PipeWire sink, as the
// application does while its adapter runs, until it is killed. The tests kill
// it with SIGKILL and look at what it leaves behind.
#include "AudioOutputEngine.h"
#include "HostClock.h"
#include "PipeWireBackend.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
    const int64_t rate = argc > 1 ? std::atoll(argv[1]) : 96000;
    const auto backend = std::make_shared<PipeWireAudioBackend>(0x20000, 0x7FFFFFFF);
    // As the application does: the list first, which hands out the ids.
    AudioOutputEngine::devices(*backend);
    const std::optional<DeviceId> device = backend->defaultDevice();
    if (!device) {
        std::fprintf(stderr, "no default sink\n");
        return 2;
    }
    AudioOutputEngine engine(backend, std::make_shared<SystemHostClock>());
    try {
        engine.start(*device, rate, 0.9f, false, 0, 0.0, 0);
    } catch (const AudioError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("running\n");
    std::fflush(stdout);
    for (;;)
        pause();
}
