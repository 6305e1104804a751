// What the window asks of the process around it: quitting, the desktop's
// sound settings, the donation page, and opening at login.
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

class ShellActions : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application provides its shell.")
    Q_PROPERTY(bool openAtLogin READ openAtLogin WRITE setOpenAtLogin NOTIFY openAtLoginChanged)

public:
    using QObject::QObject;

    Q_INVOKABLE virtual void quit() = 0;
    Q_INVOKABLE virtual void openSoundSettings() = 0;
    Q_INVOKABLE virtual void openDonationPage() = 0;

    // Whether the desktop starts the application at login (to its tray icon).
    virtual bool openAtLogin() const = 0;
    virtual void setOpenAtLogin(bool open) = 0;

signals:
    void openAtLoginChanged();
};
