// The display connection breaking under the running application: the X
// server or the Wayland compositor gone. Qt's platform plugin says so in a
// warning and then ends the process with exit(1) from whichever thread
// noticed: the main thread's event processing (xcb), Xlib's I/O error
// handler on the Qt Quick render thread, the Wayland event thread. exit()
// would run the static destructors while the render thread still draws, and
// no Panic would go out.
//
// The message handler installed here keeps such a warning from returning.
// The first thread to report runs `lost`, which is to send the Panic, stop
// the output and end the process; every other reporting thread, the drawing
// ones included, waits for that end. When it has not come within the limit,
// the process ends at once, saying so.
#pragma once

#include <QString>

#include <functional>

class DisplayLoss {
public:
    static constexpr int kExitCode = 1;

    // Whether a message of the platform plugin says the display connection is gone.
    static bool isLossMessage(const QString& message);

    // Installs the handler once per process; every message goes on to the
    // handler that was there before. `lost` may run on any thread.
    static void install(std::function<void()> lost, double limitSeconds);
};
