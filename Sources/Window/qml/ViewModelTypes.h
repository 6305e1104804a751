// The view-model's types as the window's QML knows them, so that bindings are
// typed and checked.
#pragma once

#include "AppState.h"

#include <QtQml/qqml.h>

struct AppStateForeign {
    Q_GADGET
    QML_FOREIGN(AppState)
    QML_NAMED_ELEMENT(AppState)
    QML_UNCREATABLE("The application makes the one AppState.")
};

struct LogModelForeign {
    Q_GADGET
    QML_FOREIGN(LogModel)
    QML_NAMED_ELEMENT(LogModel)
    QML_UNCREATABLE("The state keeps the one log.")
};

struct LineViewForeign {
    Q_GADGET
    QML_FOREIGN(LineView)
    QML_NAMED_ELEMENT(LineView)
    QML_UNCREATABLE("The state keeps the one line view.")
};
