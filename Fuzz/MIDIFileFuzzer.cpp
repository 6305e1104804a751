// Any bytes as a MIDI file: the reader refuses with MIDIFileError or returns
// messages in time order whose bytes the file paid for, never more.
#include "MIDIFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

[[noreturn]] void fail(const char* what, size_t at) {
    std::fprintf(stderr, "MIDI file read wrong at message %zu: %s\n", at, what);
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const MIDIFile file = MIDIFile::parse({data, size});
        size_t bytes = 0;
        uint64_t previous = 0;
        for (size_t i = 0; i < file.messages().size(); ++i) {
            const MIDIFile::Message& m = file.messages()[i];
            if (m.length == 0)
                fail("an empty message", i);
            if (m.time < previous)
                fail("out of time order", i);
            if (file.sample(m, 192000) < file.sample(file.messages()[i > 0 ? i - 1 : 0], 192000))
                fail("samples out of order", i);
            if (file.seconds(m) > static_cast<double>(MIDIFile::kMaxSeconds))
                fail("longer than the files read", i);
            previous = m.time;
            bytes += file.bytes(m).size();
        }
        if (bytes > size)
            fail("more message bytes than the file holds", file.messages().size());
    } catch (const MIDIFileError&) {
    }
    return 0;
}
