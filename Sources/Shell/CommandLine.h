// The options of a start from a terminal, an autostart entry or a launcher.
#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

class CommandLine {
public:
    enum class Action { run, help, version, listDevices, error };

    // `arguments` as the process got them, the program first.
    explicit CommandLine(const QStringList& arguments);

    Action action() const { return action_; }
    // Start the adapter at once (or ask the running instance to).
    bool start() const { return parser_.isSet(start_); }
    // The output that start is for, by the name the desktop shows or the
    // system's own (a PipeWire node name); empty for the stored one.
    QString device() const { return parser_.value(device_); }
    // Only the tray icon, where there is a tray.
    bool hidden() const { return parser_.isSet(hidden_); }
    QString errorText() const { return error_; }
    // Needs a QCoreApplication for the program's name and version.
    QString helpText() const { return parser_.helpText(); }

private:
    QCommandLineParser parser_;
    QCommandLineOption start_;
    QCommandLineOption hidden_;
    QCommandLineOption device_;
    QCommandLineOption listDevices_;
    QCommandLineOption help_;
    QCommandLineOption version_;
    Action action_ = Action::run;
    QString error_;
};
