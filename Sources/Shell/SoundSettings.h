// The desktop's sound settings program: the first one installed of a fixed
// list, started with a fixed argument list and never through a shell.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace SoundSettings {

// What "Open Sound Settings" says where none of the programs is installed.
constexpr const char* kNoProgramMessage =
    "No sound settings program is installed: install pavucontrol (sudo apt install pavucontrol), or set the volume "
    "with wpctl set-volume @DEFAULT_AUDIO_SINK@ 100%.";

struct Command {
    QString program;  // absolute path as found on PATH
    QStringList arguments;

    bool operator==(const Command&) const = default;
};

struct Candidate {
    const char* name;
    QStringList arguments;
};

// In order of preference: the mixers first, then the desktops' own panels.
const std::vector<Candidate>& candidates();

// `findExecutable` answers the absolute path of a program name, or an empty
// string when it is not installed (QStandardPaths::findExecutable).
std::optional<Command> command(const std::function<QString(const QString&)>& findExecutable);

}  // namespace SoundSettings
