#include "MIDIVirtualPort.h"

#include "AudioOutputEngine.h"

MIDIVirtualPort::MIDIVirtualPort(std::shared_ptr<MIDIService> service, const std::string& name, Receive receive)
    : service_(std::move(service)) {
    check(service_->clientCreate("Kelvane MIDI", client_), "Create MIDI client");
    const OSStatus status = service_->destinationCreate(
        client_, name, [receive = std::move(receive)](const MIDIPacketList& list) { deliver(list, receive); },
        endpoint);
    if (status != kNoErr) {
        service_->clientDispose(client_);
        client_ = 0;
        endpoint = 0;
        check(status, "Create virtual MIDI destination");
    }
}

MIDIVirtualPort::~MIDIVirtualPort() {
    if (endpoint != 0)
        service_->endpointDispose(endpoint);
    if (client_ != 0)
        service_->clientDispose(client_);
}

void MIDIVirtualPort::deliver(const MIDIPacketList& list, const Receive& receive) {
    if (list.numPackets == 0 || list.packets == nullptr)
        return;
    for (uint32_t i = 0; i < list.numPackets; ++i) {
        const MIDIPacket& packet = list.packets[i];
        const size_t length = packet.data != nullptr ? packet.length : 0;
        receive(std::span<const uint8_t>(packet.data, length), packet.timeStamp);
    }
}
