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
    const auto hardware = makePipeWireAudioHardware(0x20000, 0x7FFFFFFF);
    AudioDeviceID device = 0;
    std::vector<AudioDeviceID> devices;
    hardware->deviceList(devices);
    if (hardware->defaultOutputDevice(device) != kNoErr) {
        std::fprintf(stderr, "no default sink\n");
        return 2;
    }
    AudioOutputEngine engine(hardware, std::make_shared<SystemHostClock>());
    try {
        engine.start(device, rate, 0.9f, false, 0, 0.0, 0);
    } catch (const AudioError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("running\n");
    std::fflush(stdout);
    for (;;)
        pause();
}
