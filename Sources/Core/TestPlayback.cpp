#include "TestPlayback.h"

bool TestPlayback::deliver(const std::vector<uint8_t>& bytes, int64_t token, const Send& send) {
    if (generation_ != token)
        return false;
    if (!send(bytes))
        return false;
    if (bytes.size() != 3)
        return true;
    const uint8_t channel = bytes[0] & 0x0F;
    const int64_t key = int64_t{channel} * 128 + bytes[1];
    const uint8_t kind = bytes[0] & 0xF0;
    if (kind == 0x90 && bytes[2] != 0) {
        outstanding_[key] += 1;
    } else if (kind == 0x80 || kind == 0x90) {
        if (const auto it = outstanding_.find(key); it != outstanding_.end()) {
            if (it->second >= 2)
                it->second -= 1;
            else
                outstanding_.erase(it);
        }
    } else if (kind == 0xE0) {
        if (bytes[1] == 0 && bytes[2] == 0x40)
            bentChannels_.erase(channel);
        else
            bentChannels_.insert(channel);
    }
    return true;
}

bool TestPlayback::cancel(const Send& send) {
    generation_ += 1;
    std::vector<uint8_t> batch;
    for (const auto& [key, count] : outstanding_) {
        for (int64_t i = 0; i < count; ++i) {
            batch.push_back(static_cast<uint8_t>(0x80 | (key >> 7)));
            batch.push_back(static_cast<uint8_t>(key & 0x7F));
            batch.push_back(0);
        }
    }
    for (const uint8_t channel : bentChannels_) {
        batch.push_back(static_cast<uint8_t>(0xE0 | channel));
        batch.push_back(0x00);
        batch.push_back(0x40);
    }
    if (!batch.empty() && !send(batch))
        return false;
    outstanding_.clear();
    bentChannels_.clear();
    return true;
}

void TestPlayback::invalidate() {
    generation_ += 1;
    outstanding_.clear();
    bentChannels_.clear();
}
