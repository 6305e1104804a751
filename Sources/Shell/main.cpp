#include "KelvaneMIDIApp.h"

#include <QQuickWindow>
#include <QSGRendererInterface>

int main(int argc, char** argv) {
    // The window is text and flat controls that change a few times a second at
    // most: Qt Quick's software renderer draws it in less memory and starts
    // sooner than OpenGL, which on machines without a GPU also loads llvmpipe
    // and its LLVM. A scene graph the user asks for is kept.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return KelvaneMIDIApp::run(argc, argv);
}
