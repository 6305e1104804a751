#include "Application.h"
#include "RenderCommand.h"
#include "SettingsPreferencesStore.h"

#include <QQuickWindow>
#include <QSGRendererInterface>

#include <cstring>

int main(int argc, char** argv) {
    // `kelvane-midi render` draws a MIDI file into a WAV file: no window, display or sound server.
    if (argc > 1 && std::strcmp(argv[1], "render") == 0) {
        // The line as the window draws it: the saved settings are the defaults.
        const SettingsPreferencesStore saved;
        return runRenderCommand(argc, argv, saved);
    }
    // The window is text and flat controls that change a few times a second at
    // most: Qt Quick's software renderer draws it in less memory and starts
    // sooner than OpenGL, which on machines without a GPU also loads llvmpipe
    // and its LLVM. A scene graph the user asks for is kept.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return Application::runProcess(argc, argv);
}
