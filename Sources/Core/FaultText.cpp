/*
 * Builds the sentences from the loss, names and rates passed in and returns each as a new string.
 * lostStatus() and lostHelp() read the same loss: the status has one wording for a disconnected
 * line and one for the rest, while the help differs by cause. programs() makes the list that
 * otherSound() sets into its sentence.
 */
#include "FaultText.h"

namespace FaultText {

std::string lostStatus(const LineLoss& loss, const std::string& output) {
    if (loss.cause == LineLoss::Cause::disconnected)
        return "The sound server disconnected the adapter from " + output + ".";
    return "Output device disconnected or sample rate changed. Output stopped; reconnect and restart.";
}

std::string lostHelp(const LineLoss& loss, const std::string& output, const std::string& soundServer, int64_t rate) {
    switch (loss.cause) {
    case LineLoss::Cause::deviceRemoved:
        return output + " was removed: plug it back in or choose another output.";
    case LineLoss::Cause::rateChanged:
        // With a loss.rate of 0 there is no new rate to name, so the sentence leaves the number
        // out. The parentheses keep the choice apart from the text joined after it, as + binds
        // tighter than ?:.
        return (loss.rate != 0 ? "Another program set " + output + " to " + std::to_string(loss.rate) + " Hz"
                               : output + " changed its rate") +
               ", and the adapter stopped rather than play a resampled signal. End that program or let it play at " +
               std::to_string(rate) + " Hz, then start again.";
    case LineLoss::Cause::serverStopped:
        return (soundServer.empty() ? std::string("The sound server") : soundServer) +
               " stopped; the adapter will be ready again when it is back.";
    case LineLoss::Cause::disconnected:
        return "Something took the line's connection to " + output +
               " away (a patchbay, pw-link -d), or the graph stopped running it. Start the adapter again.";
    case LineLoss::Cause::none:
        break;
    }
    // Reached for a cause of none: there is nothing to explain, so the text is empty.
    return {};
}

std::string programs(const std::vector<OtherStream>& others) {
    constexpr size_t kNamed = 3;
    std::string text;
    for (size_t i = 0; i < others.size() && i < kNamed; ++i) {
        // The last name takes "and" only when nothing follows it. Three programs give "A, B and
        // C"; five give "A, B, C and 2 more", as i + 1 never reaches 5 in the loop.
        if (i > 0)
            text += i + 1 == others.size() ? " and " : ", ";
        text += others[i].program;
        if (!others[i].media.empty())
            text += " (" + others[i].media + ")";
    }
    if (others.size() > kNamed)
        text += " and " + std::to_string(others.size() - kNamed) + " more";
    return text;
}

std::string otherSound(const std::string& output, const std::vector<OtherStream>& others) {
    return "Other sound is playing into " + output + ": " + programs(others) +
           ". It mixes into the MIDI signal and can play wrong notes on the instrument. Choose an output only the "
           "adapter uses, or stop that program.";
}

std::string otherSoundEnded(const std::string& output) {
    return "No other program plays into " + output + " any longer.";
}

std::string switchedToHeadphones(const std::string& to) {
    return "Headphones were plugged in: the adapter now uses " + to + ".";
}

std::string switchedAfterRemoval(const std::string& from, const std::string& to) {
    return from + " was removed: the adapter uses " + to + " until it is back.";
}

std::string returnedTo(const std::string& output) {
    return output + " is back: the adapter uses it again.";
}

}  // namespace FaultText
