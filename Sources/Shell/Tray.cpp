/*
 * Keeps a tray icon and its menu in step with the adapter. The constructor draws an icon for each
 * condition, builds the menu and ties its entries to the adapter, the test panel or the caller's
 * callbacks. From then on refresh() copies the adapter's state to the icon, tooltip and entries,
 * once at the start and again on each change signal.
 */
#include "Tray.h"

#include <QAction>
#include <QPainter>
#include <QPixmap>

namespace {

const char* const kAppIcon = ":/qt/qml/KelvaneMIDI/icons/kelvane-midi.svg";

// The application's icon with a dot at its lower right: green running, grey
// stopped, red failed; ringed in white so that it reads on any panel.
QIcon withDot(const QColor& colour) {
    const QIcon base(QString::fromLatin1(kAppIcon));
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap = base.pixmap(size, size);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // At size 16 the diameter is 8, so the dot fills the lower right quarter from (8, 8) with
        // a pen 1 wide; at 64 it is 32 with a pen of 4.
        const qreal diameter = size * 0.5;
        const QRectF dot(size - diameter, size - diameter, diameter, diameter);
        painter.setPen(QPen(Qt::white, std::max(1.0, size / 16.0)));
        painter.setBrush(colour);
        painter.drawEllipse(dot.adjusted(0.5, 0.5, -0.5, -0.5));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace

Tray::Tray(Adapter& adapter, TestPanel& tests, std::function<void()> show, std::function<void()> quit,
           QObject* parent)
    : QObject(parent), adapter_(adapter), startStop_(nullptr), panic_(nullptr) {
    icon_.setObjectName(QStringLiteral("trayIcon"));
    // Indexed by the condition's value, as refresh() looks them up; a condition added to Adapter
    // needs its icon here too.
    icons_[static_cast<size_t>(Adapter::Condition::Stopped)] = withDot(QColor(0x8a, 0x8a, 0x8a));
    icons_[static_cast<size_t>(Adapter::Condition::Running)] = withDot(QColor(0x1f, 0x9d, 0x3a));
    icons_[static_cast<size_t>(Adapter::Condition::Failed)] = withDot(QColor(0xd7, 0x00, 0x15));

    connect(add(tr("Show Kelvane MIDI"), "trayShow"), &QAction::triggered, this, [show] { show(); });
    menu_.addSeparator();
    startStop_ = add(QString(), "trayStartStop");
    connect(startStop_, &QAction::triggered, &adapter_, &Adapter::startOrStop);
    panic_ = add(tr("Panic"), "trayPanic");
    connect(panic_, &QAction::triggered, &tests, &TestPanel::panic);
    menu_.addSeparator();
    connect(add(tr("Quit"), "trayQuit"), &QAction::triggered, this, [quit] { quit(); });
    icon_.setContextMenu(&menu_);
    connect(&icon_, &QSystemTrayIcon::activated, this, [show](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            show();
    });

    // Whichever signal arrives, refresh() reads everything afresh, so their order does not matter.
    for (const auto changed : {&Adapter::conditionChanged, &Adapter::connectionChanged, &Adapter::statusChanged,
                               &Adapter::lifecycleChanged, &Adapter::startStopEnabledChanged})
        connect(&adapter_, changed, this, &Tray::refresh);
    // The signals tell only of later changes, so the first state is read here: the icon gets its
    // image before it is shown, and the empty start entry its text.
    refresh();
    icon_.show();
}

// The action belongs to this object; the menu lists it without taking ownership.
QAction* Tray::add(const QString& text, const char* name) {
    auto* action = new QAction(text, this);
    action->setObjectName(QString::fromLatin1(name));
    menu_.addAction(action);
    return action;
}

void Tray::notify(const QString& title, const QString& text) {
    icon_.showMessage(title, text, icon_.icon());
}

void Tray::refresh() {
    icon_.setIcon(icons_[static_cast<size_t>(adapter_.condition())]);
    // The state in a word, then the status line as the window says it.
    icon_.setToolTip(tr("Kelvane MIDI: %1\n%2").arg(adapter_.connectionTitle(), adapter_.status()));
    startStop_->setText(adapter_.startStopText());
    startStop_->setEnabled(adapter_.startStopEnabled());
    panic_->setEnabled(adapter_.usable());
}
