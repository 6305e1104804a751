/*
 * Chooses a sound settings program by asking the caller's lookup for each listed name in turn; the
 * result is only returned, not started.
 */
#include "SoundSettings.h"

namespace SoundSettings {

const std::vector<Candidate>& candidates() {
    static const std::vector<Candidate> list = {
        {"pavucontrol", {}},
        {"pavucontrol-qt", {}},
        {"pwvucontrol", {}},
        {"gnome-control-center", {QStringLiteral("sound")}},
        {"systemsettings", {QStringLiteral("kcm_pulseaudio")}},
        {"systemsettings5", {QStringLiteral("kcm_pulseaudio")}},
        {"mate-volume-control", {}},
    };
    return list;
}

std::optional<Command> command(const std::function<QString(const QString&)>& findExecutable) {
    // With pwvucontrol and systemsettings installed, the first two lookups come back empty and the
    // third wins; systemsettings is not asked for.
    for (const Candidate& c : candidates()) {
        const QString path = findExecutable(QString::fromLatin1(c.name));
        if (!path.isEmpty())
            return Command{path, c.arguments};
    }
    return std::nullopt;
}

}  // namespace SoundSettings
