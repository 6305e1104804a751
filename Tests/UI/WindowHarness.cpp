/*
 * Runs the application on simulated services and plays its user, while virtual time moves only
 * when a test asks. make() hands the application its environment, launch() adds the window, and
 * the input helpers let the layout settle around the events they send. run() advances the clock
 * and gathers the rendered samples in `out`, from which decode() reads the MIDI bytes back. Store,
 * tray and home settings must be in place before make(); `screen` and `findable` are read at each
 * request and may change later.
 */
#include "WindowHarness.h"

#include "SimulatedLine.h"

#include <QCoreApplication>
#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>
#include <QQmlExpression>
#include <QtQuickTest/quicktest.h>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>

WindowHarness::WindowHarness() {
    mainQueue = sim.scheduler.makeQueue("main");
}

WindowHarness::~WindowHarness() {
    // The application goes first, while `out` and the recording lists its callbacks write to still
    // exist; they are declared after it and would otherwise be destroyed before it.
    application.reset();
    QCoreApplication::processEvents();
}

Application& WindowHarness::make() {
    Application::Environment env;
    env.defaults = store;
    env.platform = sim.platform();
    env.mainQueue = mainQueue;
    env.trayAvailable = trayAvailable;
    env.terminate = [this] {
        // Setting the flag makes ended() true, which stops run(); the sample count shows how much
        // was rendered by then.
        terminated = true;
        renderedAtTermination = out.size();
    };
    env.abandon = [this] {
        abandoned = true;
        renderedAtTermination = out.size();
    };
    env.openUrl = [this](const QUrl& url) { openedUrls.push_back(url); };
    env.startProgram = [this](const QString& program, const QStringList& arguments) {
        startedPrograms.push_back(QStringList{program} + arguments);
        return true;
    };
    env.findExecutable = [this](const QString& name) {
        for (const QString& installed : findable) {
            if (installed == name)
                return QStringLiteral("/usr/bin/") + name;
        }
        // An empty path means that the program is not installed.
        return QString();
    };
    env.availableScreenGeometry = [this](QQuickWindow&) { return screen; };
    env.notify = [this](const QString& title, const QString& text) { notices.push_back({title, text}); };
    env.configHome = homeKnown ? configHome.path() : QString();
    env.executable = QStringLiteral("/usr/bin/kelvane-midi");
    application = std::make_unique<Application>(std::move(env));
    // The application's first moment: the transport publishes the destination.
    sim.scheduler.runReady();
    return *application;
}

Application& WindowHarness::launch() {
    // A test may call make() itself and act before the window exists; the application is then
    // kept.
    if (!application)
        make();
    application->showWindow();
    EXPECT_NE(application->window(), nullptr) << "the main window was not built";
    // EXPECT_NE lets the code go on, and window() would dereference null.
    if (application->window() == nullptr)
        throw std::runtime_error("no window");
    window().requestActivate();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window()));
    settle();
    return *application;
}

void WindowHarness::run(double seconds) {
    const uint64_t end = sim.clock->now() + hostTicks(seconds);
    while (sim.clock->now() < end && !ended()) {
        sim.scheduler.runReady();
        // While a line is open, pulling a buffer is the one step here that can move the clock.
        // Time may therefore pass `end` by part of a buffer: 128 frames at 96 kHz last 1.33 ms.
        if (SimulatedLine* line = sim.audio->line()) {
            line->pull(bufferFrames, out.left, out.right);
        } else {
            // Without a line, time jumps from deadline to deadline instead of straight to `end`,
            // because the work done at one of them may open a line that must be pulled from then
            // on.
            const auto next = sim.scheduler.nextDeadline();
            sim.scheduler.runUntil(next && *next < end ? *next : end);
        }
    }
    if (!ended())
        sim.scheduler.runReady();
    settle();
}

void WindowHarness::settle() {
    QCoreApplication::processEvents();
    if (application && application->window() != nullptr) {
        // Layouts settle over a few passes when wrapped texts change height.
        for (int i = 0; i < 4 && QQuickTest::qIsPolishScheduled(&window()); ++i)
            QQuickTest::qWaitForPolish(&window());
    }
    QCoreApplication::processEvents();
}

namespace {

// Along the visual tree: items made by repeaters and loaders have no QObject parent.
QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (root->objectName() == name)
        return root;
    // Depth first, so of several items with the same name the first in child order is found.
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = findItem(child, name))
            return found;
    }
    return nullptr;
}

}  // namespace

QQuickItem* WindowHarness::item(const char* objectName) {
    QQuickItem* found = findItem(window().contentItem(), QString::fromLatin1(objectName));
    EXPECT_NE(found, nullptr) << "no item named " << objectName;
    // Leaves the test at once, as callers use the result without checking it.
    if (found == nullptr)
        throw std::runtime_error(std::string("no item named ") + objectName);
    return found;
}

bool WindowHarness::shown(const char* objectName) {
    QQuickItem* found = findItem(window().contentItem(), QString::fromLatin1(objectName));
    return found != nullptr && found->isVisible();
}

QString WindowHarness::text(const char* objectName) {
    return item(objectName)->property("text").toString();
}

void WindowHarness::click(const char* objectName, std::optional<QPointF> offset) {
    click(item(objectName), offset);
}

void WindowHarness::reveal(QQuickItem* target) {
    auto* page = qobject_cast<QQuickItem*>(evaluate("contentView", "contentItem").value<QObject*>());
    QQuickItem* content = page != nullptr ? page->property("contentItem").value<QQuickItem*>() : nullptr;
    // An item outside the scrolling page needs no scrolling.
    if (content == nullptr || !content->isAncestorOf(target))
        return;
    const double top = target->mapToItem(content, QPointF(0, 0)).y();
    const double y = page->property("contentY").toDouble();
    const double height = page->height();
    if (top >= y && top + target->height() <= y + height)
        return;
    const double most = std::max(0.0, page->property("contentHeight").toDouble() - height);
    // Puts the item in the middle, within the scroll range. In a page 600 high, an item 40 high at
    // 900 asks for 900 - 280 = 620; content 1000 high limits that to 400.
    page->setProperty("contentY", std::clamp(top - (height - target->height()) / 2, 0.0, most));
    settle();
}

void WindowHarness::click(QQuickItem* target, std::optional<QPointF> offset) {
    settle();
    // Scrolling moves the item, so its scene position is taken afterwards.
    reveal(target);
    const QPointF local = offset ? *offset : QPointF(target->width() / 2, target->height() / 2);
    const QPointF scene = target->mapToScene(local);
    QTest::mouseClick(&window(), Qt::LeftButton, Qt::NoModifier, scene.toPoint());
    settle();
}

void WindowHarness::wheel(const char* objectName, int notches) {
    settle();
    QQuickItem* target = item(objectName);
    const QPointF scene = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    // Positive notches scroll towards the top, as a wheel turned away from the user.
    QWheelEvent event(scene, window().mapToGlobal(scene), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&window(), &event);
    settle();
}

void WindowHarness::key(Qt::Key k, Qt::KeyboardModifiers modifiers) {
    QTest::keyClick(&window(), k, modifiers);
    settle();
}

void WindowHarness::choose(const char* comboObjectName, int index) {
    QQuickItem* combo = item(comboObjectName);
    combo->forceActiveFocus(Qt::TabFocusReason);
    int current = combo->property("currentIndex").toInt();
    // One key press per entry, reading the index back after each, so the loop ends when the picker
    // stops responding.
    while (current != index) {
        key(index > current ? Qt::Key_Down : Qt::Key_Up);
        const int next = combo->property("currentIndex").toInt();
        if (next == current)
            break;  // a disabled picker does not move
        current = next;
    }
}

QVariant WindowHarness::evaluate(const char* objectName, const char* expression) {
    QQuickItem* anchor = item(objectName);
    // The item is the scope object, so an expression can use its properties by bare name, such as
    // "contentY".
    QQmlExpression e(qmlContext(anchor), anchor, QString::fromLatin1(expression));
    const QVariant result = e.evaluate();
    EXPECT_FALSE(e.hasError()) << e.error().toString().toStdString();
    return result;
}

bool WindowHarness::sendMIDI(const std::vector<uint8_t>& bytes) {
    return sim.midi->send(Adapter::kDestinationName, {{0, bytes}});
}

void WindowHarness::startAdapter() {
    click("startStopButton");
    run(0.5);
    // The assertion leaves just this helper; the calling test continues.
    ASSERT_TRUE(state().adapter()->running()) << state().adapter()->status().toStdString();
}

QString WindowHarness::screenshot(const QString& name) {
    QString folder = qEnvironmentVariable("KELVANE_SCREENSHOT_DIR");
    if (folder.isEmpty())
        folder = QDir::currentPath() + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    settle();
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    const QImage image = window().grabWindow();
    EXPECT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(path)) << path.toStdString();
    return path;
}

DecodedLine WindowHarness::decode(size_t from) const {
    // A start past the end gives no samples. Counting from the back keeps both channels the same
    // length: 1000 frames from 400 leave the last 600.
    const size_t count = out.left.size() - std::min(from, out.left.size());
    const std::vector<float> left(out.left.end() - static_cast<ptrdiff_t>(count), out.left.end());
    const std::vector<float> right(out.right.end() - static_cast<ptrdiff_t>(count), out.right.end());
    // The samples are read at the rate set now, so it must not have changed since they were
    // rendered.
    return decodeLine(lineLevels(left, right), static_cast<uint32_t>(application->state().settings()->sampleRate()));
}
