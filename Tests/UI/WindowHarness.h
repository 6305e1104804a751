// The real application and window over the simulated platform: an in-memory
// store, a main queue in virtual time and a line that renders when
// the harness runs time forward. Services that would leave the process
// (ending it, a browser, a program) are recorded instead.
#pragma once

#include "Application.h"
#include "Rendering.h"
#include "SigrokDecoder.h"
#include "SimulatedPlatform.h"

#include <QColor>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct WindowHarness {
    WindowHarness();
    ~WindowHarness();

    // Builds the application (and with it the state) from what the test set up.
    Application& make();
    // make(), then the window, shown and laid out.
    Application& launch();

    AppState& state() { return application->state(); }
    QQuickWindow& window() { return *application->window(); }

    // Runs virtual time forward: due work runs, and while a line
    // is open it renders buffers into `out`. Stops early once the process was
    // told to end.
    void run(double seconds);
    // Lets the window catch up: events, then layout.
    void settle();

    // The named item, failing the test when there is none.
    QQuickItem* item(const char* objectName);
    QString text(const char* objectName);
    bool enabled(const char* objectName) { return item(objectName)->isEnabled(); }
    bool visible(const char* objectName) { return item(objectName)->isVisible(); }
    // Whether the named item is there and visible: a closed section's content is not made at all.
    bool shown(const char* objectName);
    // Scrolls the page until the item is in the window, as a user would before using it.
    void reveal(QQuickItem* item);
    // A click in the middle of the item (or at `offset` from its top-left), scrolled into the window first.
    void click(const char* objectName, std::optional<QPointF> offset = std::nullopt);
    void click(QQuickItem* item, std::optional<QPointF> offset = std::nullopt);
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // A mouse wheel turned over the middle of the item, by whole notches.
    void wheel(const char* objectName, int notches);
    // A picker's entry chosen with the keyboard, as a user may.
    void choose(const char* comboObjectName, int index);
    // A value of the window's theme, e.g. "Theme.orange".
    QColor themeColor(const char* expression) { return evaluate("connectionDot", expression).value<QColor>(); }

    // Starts the adapter from the window and runs until it is on.
    void startAdapter();
    // Saves a picture of the window as <name>.png in the test output folder.
    QString screenshot(const QString& name);

    DecodedLine decode(size_t from = 0) const;
    // MIDI from another application into the virtual destination.
    bool sendMIDI(const std::vector<uint8_t>& bytes);
    // Evaluates a QML expression in the context of the named item.
    QVariant evaluate(const char* objectName, const char* expression);

    SimulatedPlatform sim;
    std::shared_ptr<InMemoryPreferencesStore> store = std::make_shared<InMemoryPreferencesStore>();
    std::shared_ptr<SerialQueue> mainQueue;
    bool trayAvailable = false;
    std::optional<QRect> screen = QRect(0, 0, 1280, 4000);
    std::vector<QString> findable;  // programs that "are installed"
    QTemporaryDir configHome;       // where "Open at login" writes
    bool homeKnown = true;          // else the user has no home to write it under

    std::unique_ptr<Application> application;
    Rendered out;
    uint32_t bufferFrames = 128;
    bool terminated = false;  // through the event loop: exit code 0
    bool abandoned = false;   // at once: exit code 1
    bool ended() const { return terminated || abandoned; }
    size_t renderedAtTermination = 0;
    std::vector<QUrl> openedUrls;
    std::vector<QStringList> startedPrograms;  // program, then its arguments
    std::vector<QStringList> notices;          // the tray's messages: title, then text
};
