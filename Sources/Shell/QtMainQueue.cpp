#include "QtMainQueue.h"

#include <QThread>
#include <QTimer>

#include <memory>

namespace {

// Arms a single-shot timer for the time left; a timer that fires a little
// early re-arms, so work never runs before its deadline.
void armTimer(QObject* context, uint64_t deadline, std::shared_ptr<SerialQueue::Work> work) {
    const SystemHostClock clock;
    const uint64_t now = clock.now();
    if (deadline <= now) {
        (*work)();
        return;
    }
    const uint64_t nanoseconds = deadline - now;
    const auto milliseconds = static_cast<int>(std::min<uint64_t>((nanoseconds + 999'999) / 1'000'000, INT32_MAX));
    QTimer::singleShot(milliseconds, Qt::PreciseTimer, context,
                       [context, deadline, work = std::move(work)] { armTimer(context, deadline, work); });
}

}  // namespace

QtMainQueue::QtMainQueue() : context_(new QObject) {}

QtMainQueue::~QtMainQueue() {
    // The last owner may be a worker thread; the context must die on its own.
    if (context_->thread() == QThread::currentThread())
        delete context_;
    else
        context_->deleteLater();
}

void QtMainQueue::post(Work work) {
    QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
}

void QtMainQueue::postAt(uint64_t deadline, Work work) {
    // Timers belong to the main thread, so the timer is armed there.
    QMetaObject::invokeMethod(
        context_,
        [context = context_, deadline, work = std::make_shared<Work>(std::move(work))]() mutable {
            armTimer(context, deadline, std::move(work));
        },
        Qt::QueuedConnection);
}
