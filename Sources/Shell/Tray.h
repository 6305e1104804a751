// The tray icon, where the desktop has a tray: it shows whether the adapter
// runs, is stopped or failed (the icon and its tooltip), brings the window
// back, and offers Start/Stop, Panic and Quit without it.
#pragma once

#include "Adapter.h"
#include "TestPanel.h"

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <array>
#include <functional>

class Tray : public QObject {
    Q_OBJECT

public:
    // `show` brings the window back; `quit` quits as Ctrl+Q does.
    Tray(Adapter& adapter, TestPanel& tests, std::function<void()> show, std::function<void()> quit,
         QObject* parent = nullptr);

    // A message from the icon, where the desktop shows them.
    void notify(const QString& title, const QString& text);

private:
    void refresh();

    // Adds an action named `name` to the menu; the tray owns it.
    QAction* add(const QString& text, const char* name);

    Adapter& adapter_;
    QMenu menu_;
    QSystemTrayIcon icon_{this};
    QAction* startStop_;
    QAction* panic_;
    // One icon per condition: the application's with a dot in its colour.
    std::array<QIcon, 3> icons_;
};
