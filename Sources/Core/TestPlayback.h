// Bookkeeping of test playback: the generation token that lets pending test
// events lapse, and the test notes and bends still in force, so that a new
// test first silences exactly what the last one left. Transport queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

class TestPlayback {
public:
    using Send = std::function<bool(const std::vector<uint8_t>& batch)>;

    // Tells the playback events of earlier playbacks from the current one's.
    int64_t generation() const { return generation_; }
    // Test Note Ons not yet matched by a Note Off, count per key = channel * 128 + note.
    const std::map<int64_t, int64_t>& outstanding() const { return outstanding_; }
    // Channels whose last test pitch bend was not the centre.
    const std::set<uint8_t>& bentChannels() const { return bentChannels_; }

    // Sends one message of the playback `token`; false when it lapsed or was refused.
    bool deliver(const std::vector<uint8_t>& bytes, int64_t token, const Send& send);
    // Ends the current playback, sending Note Offs and bend centres for what
    // it left; false (bookkeeping kept) when that batch was refused.
    bool cancel(const Send& send);
    // Ends the current playback without sending anything.
    void invalidate();

private:
    int64_t generation_ = 0;
    std::map<int64_t, int64_t> outstanding_;
    std::set<uint8_t> bentChannels_;
};
