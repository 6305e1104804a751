/*
 * Turns the process arguments into one action, decided once during construction; the accessors
 * then only read that result or ask the parser. Plain runs keep the default action, with the
 * start, hidden and device options refining them.
 */
#include "CommandLine.h"

CommandLine::CommandLine(const QStringList& arguments)
    : start_(QStringLiteral("start"), QStringLiteral("Start the adapter with the stored output and rate.")),
      hidden_(QStringLiteral("hidden"), QStringLiteral("Open to the tray icon only, where the desktop has a tray.")),
      device_(QStringLiteral("device"),
              QStringLiteral("With --start: the output to start on, by the name --list-devices shows or its node name."),
              QStringLiteral("NAME")),
      listDevices_(QStringLiteral("list-devices"), QStringLiteral("List the stereo outputs and their rates, then end.")),
      help_(QStringList{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help, then end.")),
      version_(QStringLiteral("version"), QStringLiteral("Show the version, then end.")) {
    parser_.setApplicationDescription(
        QStringLiteral("Turns the headphone output into a TRS MIDI output: MIDI sent to \"Kelvane MIDI Out\" is drawn "
                       "as serial frames on the headphone jack.\n\nkelvane-midi render --help: a MIDI file drawn into "
                       "a WAV file."));
    parser_.addOptions({start_, hidden_, device_, listDevices_, help_, version_});
    // parse() only returns false on an unknown option or a missing value, where process() would
    // end the program itself. The order of the branches is the precedence: errors win over help,
    // so --help --device X is an error for want of --start, while --help --version shows the help.
    if (!parser_.parse(arguments)) {
        action_ = Action::error;
        error_ = parser_.errorText();
    } else if (!parser_.positionalArguments().isEmpty()) {
        action_ = Action::error;
        // Only the first stray argument is named, however many there are.
        error_ = QStringLiteral("Unknown argument '%1'.").arg(parser_.positionalArguments().constFirst());
    } else if (parser_.isSet(device_) && !parser_.isSet(start_)) {
        action_ = Action::error;
        error_ = QStringLiteral("--device goes with --start.");
    } else if (parser_.isSet(help_))
        action_ = Action::help;
    else if (parser_.isSet(version_))
        action_ = Action::version;
    else if (parser_.isSet(listDevices_))
        action_ = Action::listDevices;
}
