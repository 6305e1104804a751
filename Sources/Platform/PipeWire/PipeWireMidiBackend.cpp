/*
 * Opens a virtual input on the shared PipeWire connection; without a connection the result carries
 * a null input and the connection's error.
 */
#include "PipeWireMidiBackend.h"

#include "PipeWireMidiInput.h"

MidiBackend::Opened PipeWireMidiBackend::openVirtualInput(const std::string& client, const std::string& port,
                                                          MidiReceiver receiver) {
    std::error_code error;
    auto connection = PipeWireConnection::shared(error);
    if (!connection)
        return {nullptr, {"Create MIDI client", error, {}}};
    return PipeWireMidiInput::open(std::move(connection), client, port, std::move(receiver));
}
