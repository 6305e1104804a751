/*
 * Runs the render command from its arguments to an exit code. Saved settings become the default
 * LineOptions, parse() lays the command line over them, and the MIDI file is loaded before
 * anything is created on disk. Blocks then go from the LineRenderer to the WavWriter, which writes
 * into the OutputFile's temporary file, with a check for stop signals and a progress update at
 * each block. Errors and signals leave that loop as exceptions, so unwinding removes the
 * unfinished file before the message is printed. The exit code is 0 for success, 2 for a bad
 * command line, 1 for other failures and 128 plus the number for a signal.
 */
#include "RenderCommand.h"

#include "LineRenderer.h"
#include "MIDIFile.h"
#include "OutputFile.h"
#include "Settings.h"
#include "WavWriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>

namespace {

constexpr const char* kName = "kelvane-midi render";
// A render of this much line or more says what it is about to write first.
constexpr double kAnnouncedSeconds = 600;
// What a plain WAV file's sizes can say; beyond it the writer makes RF64.
constexpr double kPlainWavBytes = 4294967295.0 - 1024;

// The saved settings to read and nothing else.
class ReadOnlyView final : public PreferencesStore {
public:
    // Keeps a reference, so the store has to outlive the view.
    explicit ReadOnlyView(const PreferencesStore& store) : store_(store) {}
    bool contains(const std::string& key) const override { return store_.contains(key); }
    std::optional<int64_t> integer(const std::string& key) const override { return store_.integer(key); }
    std::optional<double> real(const std::string& key) const override { return store_.real(key); }
    std::optional<bool> boolean(const std::string& key) const override { return store_.boolean(key); }
    std::optional<std::string> string(const std::string& key) const override { return store_.string(key); }
    // Writes are dropped without an error; a key read back afterwards still has its stored value.
    void setInteger(const std::string&, int64_t) override {}
    void setReal(const std::string&, double) override {}
    void setBoolean(const std::string&, bool) override {}
    void setString(const std::string&, const std::string&) override {}

private:
    const PreferencesStore& store_;
};

constexpr const char* kHelp = R"(Usage: kelvane-midi render INPUT.mid OUTPUT.wav [options]

Draws a Standard MIDI File (format 0 or 1) as Kelvane MIDI draws its line:
every message as 31250-baud frames at its time in the file, on both channels
of a WAV file, then a Panic. Played from any audio player into the TRS cable,
the WAV drives the synthesizer as the adapter would. The line idles for 0.1 s
before the file's first moment and for 0.1 s after the Panic.

Each option's default is the window's own setting (the level and spacing
calibration settled on, the TRS type, the rate), else the value in brackets.

Options:
  --rate 96000|192000       sample rate (96000)
  --strategy tail|long-stop|round-down
                            bit timing at 96 kHz (tail: extend single pulses
                            + long stop)
  --trs-type A|B            the instrument's TRS MIDI type (A)
  --amplitude LEVEL         0 to 1 (0.5); as in the window, levels under 0.5
                            are drawn at 0.5
  --spacing MS              least time from one message's start to the next,
                            0 to 20 ms (5)
  --velocity-zero           send Note Off as Note On with velocity 0
  --channel N               move every channel message to channel N (1-16)
  --pcm24                   write 24-bit PCM instead of 32-bit float
  -h, --help                show this help
)";

struct Invocation {
    std::vector<std::string> files;
    // Starts as the caller's defaults; parse() changes only the fields whose options are given.
    LineOptions line;
    WavWriter::Encoding encoding = WavWriter::Encoding::float32;
    bool help = false;
};

// Accepts the text only if all of it is the number, so "5ms", an empty text or a value too large
// for T gives nullopt. For double, "nan" and "inf" do parse, and callers have to rule them out.
template <typename T>
std::optional<T> number(const std::string& text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Fills `run`; returns what is wrong with the command line, if anything.
std::optional<std::string> parse(const std::vector<std::string>& args, Invocation& run) {
    // Options and files may come in any order, and a repeated option's last value holds. Help does
    // not end the loop, so a mistake after it is still reported.
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg == "-h" || arg == "--help") {
            run.help = true;
            continue;
        }
        // What does not begin with two dashes is a file name, even "-x". A bare "--" is not one
        // and ends up as an unknown option.
        if (arg.size() < 2 || arg.rfind("--", 0) != 0) {
            run.files.push_back(arg);
            continue;
        }
        std::optional<std::string> inlineValue;
        // Splits "--rate=96000" into name and value. An empty value after the equals sign still
        // counts as given.
        if (const auto equals = arg.find('='); equals != std::string::npos) {
            inlineValue = arg.substr(equals + 1);
            arg.resize(equals);
        }
        if (arg == "--velocity-zero" || arg == "--pcm24") {
            if (inlineValue)
                return arg + " takes no value";
            if (arg == "--velocity-zero")
                run.line.velocityZeroNoteOff = true;
            else
                run.encoding = WavWriter::Encoding::pcm24;
            continue;
        }
        static constexpr std::string_view kValued[] = {"--rate", "--strategy", "--trs-type", "--amplitude",
                                                       "--spacing", "--channel"};
        // Checked before a value is fetched, so an unknown option is named as such and not as
        // lacking a value.
        if (std::find(std::begin(kValued), std::end(kValued), arg) == std::end(kValued))
            return "unknown option " + arg;
        std::string value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < args.size()) {
            // Takes the next argument whatever it looks like and moves i past it, so that it is
            // not read again as an option or a file.
            value = args[++i];
        } else {
            return arg + " needs a value";
        }
        if (arg == "--rate") {
            const auto rate = number<uint32_t>(value);
            if (!rate || (*rate != 96000 && *rate != 192000))
                return "--rate takes 96000 or 192000, not " + value;
            run.line.rate = *rate;
        } else if (arg == "--strategy") {
            if (value == "tail")
                run.line.strategy = PulseStrategy::tail;
            else if (value == "long-stop")
                run.line.strategy = PulseStrategy::fixed3Stop;
            else if (value == "round-down")
                run.line.strategy = PulseStrategy::none;
            else
                return "--strategy takes tail, long-stop or round-down, not " + value;
        } else if (arg == "--trs-type") {
            if (value != "A" && value != "B" && value != "a" && value != "b")
                return "--trs-type takes A or B, not " + value;
            run.line.reversed = value == "A" || value == "a";
        } else if (arg == "--amplitude") {
            const auto level = number<double>(value);
            // Written as a negated range test because NaN fails both comparisons and is refused
            // that way.
            if (!level || !(*level >= 0.0 && *level <= 1.0))
                return "--amplitude takes a level from 0 to 1, not " + value;
            // A level of 0.2 is accepted and becomes 0.5.
            run.line.amplitude = static_cast<float>(std::max(*level, 0.5));
        } else if (arg == "--spacing") {
            const auto ms = number<double>(value);
            // Infinity and NaN are refused here, since clamp gives no useful result for NaN.
            // Finite values out of range are not errors: -3 becomes 0.
            if (!ms || !std::isfinite(*ms))
                return "--spacing takes milliseconds, not " + value;
            run.line.messageIntervalMS = std::clamp(*ms, 0.0, Settings::kLongestMessageIntervalMS);
        } else if (arg == "--channel") {
            const auto channel = number<int>(value);
            if (!channel || *channel < 1 || *channel > 16)
                return "--channel takes 1 to 16, not " + value;
            // Counted from 1 on the command line and from 0 in the status byte, so channel 10 is
            // stored as 9.
            run.line.channel = static_cast<uint8_t>(*channel - 1);
        }
    }
    if (!run.help && run.files.size() != 2)
        return "give one MIDI file to read and one WAV file to write";
    return std::nullopt;
}

// A bar on the terminal, once the work has lasted long enough to wait for.
class Progress {
public:
    Progress(std::ostream& err, bool enabled) : err_(err), enabled_(enabled) {}

    void update(uint64_t done, uint64_t expected) {
        if (!enabled_)
            return;
        // Nothing is drawn in the first two seconds, so a short render leaves no bar behind. Once
        // shown, the bar no longer depends on the time.
        if (!shown_ && std::chrono::steady_clock::now() - start_ < std::chrono::seconds(2))
            return;
        shown_ = true;
        // Capped at 100 because the expected length is an estimate. An expected length of 0 counts
        // as finished, which also avoids dividing by it.
        const int percent = expected == 0 ? 100 : static_cast<int>(std::min<uint64_t>(100, done * 100 / expected));
        // Redraws only when the percentage changes, at most about a hundred times however many
        // blocks there are.
        if (percent == percent_)
            return;
        percent_ = percent;
        constexpr int kWidth = 40;
        const int filled = percent * kWidth / 100;
        // The carriage return takes the cursor back to the start of the line, so each bar
        // overwrites the last; at 50 percent 20 of the 40 places are filled.
        err_ << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, '-') << "] " << percent << "%"
             << std::flush;
    }

    // Ends the bar's line, full when the work is done, so that what follows starts on a line of its own.
    void finish(bool done) {
        if (!shown_)
            return;
        if (done)
            update(1, 1);
        err_ << '\n';
    }

private:
    std::ostream& err_;
    bool enabled_;
    bool shown_ = false;
    int percent_ = -1;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// SIGINT, SIGTERM and SIGHUP while the WAV is written end the render at the
// next block, through the path that removes the unfinished file. A signal
// the process was told to ignore (nohup) stays ignored.
class StopSignals {
public:
    StopSignals() {
        // Cleared before the handlers go in, so that a signal from an earlier render does not stop
        // this one.
        received_ = 0;
        struct sigaction action {};
        // The handler only stores the number; the render loop does the stopping, outside signal
        // context.
        action.sa_handler = [](int number) { received_ = number; };
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < kSignals.size(); ++i) {
            sigaction(kSignals[i], &action, &previous_[i]);
            // The old action is known only once the new one is in, so an ignored signal is put
            // back right after.
            if (previous_[i].sa_handler == SIG_IGN)
                sigaction(kSignals[i], &previous_[i], nullptr);
        }
    }
    ~StopSignals() {
        for (size_t i = 0; i < kSignals.size(); ++i)
            sigaction(kSignals[i], &previous_[i], nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int received() const { return received_; }

private:
    static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
    // Static because a signal handler gets no object to work on, so two instances at a time would
    // share it. volatile sig_atomic_t is the type a handler may write while the program reads it.
    static inline volatile std::sig_atomic_t received_ = 0;
    std::array<struct sigaction, kSignals.size()> previous_{};
};

// Not derived from std::exception, so the general handler in runRenderCommand() does not take a
// signal for an error.
struct Stopped {
    int signal;
};

// Megabytes are rounded up, so a small file does not show as 0 MB. Ten minutes of float at 96000
// Hz, 460800000 bytes, give "461 MB".
std::string sizeText(double bytes) {
    char text[32];
    if (bytes >= 1e9)
        std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    else
        std::snprintf(text, sizeof text, "%.0f MB", std::ceil(bytes / 1e6));
    return text;
}

// Compares device and inode, so different spellings, symbolic links and hard links to one file all
// match. An output that does not exist yet fails its stat and counts as different.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

}  // namespace

int runRenderCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress,
                     const LineOptions& defaults) {
    Invocation run;
    run.line = defaults;
    // Looked at before help, so a faulty command line returns 2 even when --help is on it.
    if (const auto problem = parse(args, run)) {
        err << kName << ": " << *problem << "\nTry 'kelvane-midi render --help'.\n";
        return 2;
    }
    if (run.help) {
        out << kHelp;
        return 0;
    }
    const std::string& input = run.files[0];
    const std::string& output = run.files[1];

    std::optional<MIDIFile> file;
    try {
        file = MIDIFile::load(input);
    } catch (const MIDIFileError& e) {
        err << kName << ": " << input << ": " << e.what() << '\n';
        return 1;
    }
    // Also through a link: the WAV would take the MIDI file's place.
    if (sameFile(input, output)) {
        err << kName << ": " << output << " is the MIDI file being read; give the WAV another name\n";
        return 1;
    }

    Progress bar(err, progress);
    // Kept outside the try block because the OutputFile is already destroyed when a handler needs
    // the answer.
    bool replaces = false;
    try {
        // Comes before the OutputFile, so a file refused for its length leaves the output's folder
        // untouched.
        LineRenderer renderer(*file, run.line);
        // Declared before target and therefore destroyed after it: the handlers stay in place
        // until the temporary file has been renamed or removed.
        const StopSignals stop;
        OutputFile target(output);
        replaces = target.replaces();
        const int sampleBytes = run.encoding == WavWriter::Encoding::float32 ? 4 : 3;
        const char* encoding = run.encoding == WavWriter::Encoding::float32 ? "32-bit float" : "24-bit PCM";
        const auto expected = static_cast<double>(renderer.framesExpected());
        // Two channels a frame. Two hours at 192000 Hz in float come to about 11.1 GB, the same in
        // 24 bits to about 8.3 GB.
        const double bytes = expected * 2 * sampleBytes;
        if (expected >= kAnnouncedSeconds * run.line.rate || bytes > kPlainWavBytes) {
            out << output << ": " << clockText(expected / run.line.rate) << " of line at " << run.line.rate
                << " Hz, " << encoding << ", " << sizeText(bytes) << "; rendering it now" << std::endl;
        }
        if (bytes > kPlainWavBytes) {
            out << output << ": larger than 4 GB, so it is written as RF64, which some players cannot open"
                << (run.encoding == WavWriter::Encoding::float32 ? " (--pcm24 makes it a quarter smaller)" : "")
                << std::endl;
        }
        WavWriter wav(target.descriptor(), run.line.rate, run.encoding);
        // left() and right() show the renderer's own buffers, which the following next()
        // overwrites, so each block is written before the loop goes round. A signal is noticed
        // once a block, every 4096 frames at most.
        while (renderer.next()) {
            if (stop.received() != 0)
                throw Stopped{stop.received()};
            wav.write(renderer.left(), renderer.right());
            bar.update(renderer.framesDone(), renderer.framesExpected());
        }
        // Must precede commit(), which closes the descriptor the writer was given.
        wav.close();
        target.commit();
        bar.finish(true);
        out << output << ": " << static_cast<double>(renderer.framesDone()) / run.line.rate << " s at "
            << run.line.rate << " Hz, " << encoding << ", " << file->messages().size() << " messages and a Panic\n";
        return 0;
    } catch (const Stopped& stopped) {
        bar.finish(false);
        err << kName << ": stopped by SIG" << sigabbrev_np(stopped.signal) << "; " << output
            << (replaces ? " is left as it was\n" : " was not written\n");
        // The shell's convention for a process ended by a signal: 130 for SIGINT.
        return 128 + stopped.signal;
    } catch (const std::exception& e) {
        // The unfinished file is gone by now; an older one is as it was.
        bar.finish(false);
        // RenderError texts name no file, so the input's name goes in front. An OutputFileError
        // already carries the output's path.
        const bool aboutInput = dynamic_cast<const RenderError*>(&e) != nullptr;
        err << kName << ": " << (aboutInput ? input + ": " : std::string()) << e.what() << '\n';
        return 1;
    }
}

LineOptions savedLineOptions(const PreferencesStore& saved) {
    // Settings write sane values back where the stored ones are not: not here.
    const Settings settings(std::make_shared<ReadOnlyView>(saved));
    // No setting fills channel, so it stays empty and messages keep their own channels unless
    // --channel is given.
    LineOptions line;
    line.rate = static_cast<uint32_t>(settings.sampleRate());
    line.strategy = settings.pulseStrategy();
    line.reversed = settings.reversed();
    line.amplitude = static_cast<float>(settings.amplitude());
    line.messageIntervalMS = settings.messageIntervalMS();
    line.velocityZeroNoteOff = settings.velocityZero();
    return line;
}

int runRenderCommand(int argc, char** argv, const PreferencesStore& saved) {
    std::vector<std::string> args;
    // Skips the program's name and the word after it, which chose this command.
    for (int i = 2; i < argc; ++i)
        args.emplace_back(argv[i]);
    // The bar goes to standard error and is enabled only when that is a terminal, so redirected
    // errors hold no carriage returns.
    return runRenderCommand(args, std::cout, std::cerr, isatty(STDERR_FILENO) == 1, savedLineOptions(saved));
}
