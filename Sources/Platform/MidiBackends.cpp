/*
 * Tries the backends in list order, giving each its own copy of the receiver so that a failed
 * attempt cannot use it up for the next.
 */
#include "MidiBackends.h"

#include <cerrno>

MidiBackends::MidiBackends(std::vector<std::shared_ptr<MidiBackend>> backends) : backends_(std::move(backends)) {}

MidiBackend::Opened MidiBackends::openVirtualInput(const std::string& client, const std::string& port,
                                                   MidiReceiver receiver) {
    // Stands as the answer when the list is empty.
    Opened opened{nullptr, errnoError("Create MIDI client", ENODEV)};
    for (const auto& backend : backends_) {
        opened = backend->openVirtualInput(client, port, receiver);
        if (opened.input)
            return opened;
    }
    return opened;
}
