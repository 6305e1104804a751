// What the window asks of the process around it: quitting, the desktop's
// sound settings, the donation page, and fitting its height to the content.
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

class ShellActions : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application provides its shell.")

public:
    using QObject::QObject;

    Q_INVOKABLE virtual void quit() = 0;
    Q_INVOKABLE virtual void openSoundSettings() = 0;
    Q_INVOKABLE virtual void openDonationPage() = 0;
    // The content's height report.
    Q_INVOKABLE virtual void fitWindowToContent(double height) = 0;
};
