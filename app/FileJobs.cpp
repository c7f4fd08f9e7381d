// A load or a save on the worker thread, waited for in an event loop of its own.

#include "FileJobs.h"

#include <QEventLoop>
#include <QTimer>

#include <exception>

namespace sorvane {

void FileJobs::Run(Kind kind, const QString& what, const std::function<void()>& work)
{
    deferred_.clear();

    // Small files are done before anyone would notice a progress bar.
    QTimer busy;
    busy.setSingleShot(true);
    QObject::connect(&busy, &QTimer::timeout, &busy, [this, &what] { hooks_.showBusy(what); });

    QEventLoop loop;
    std::exception_ptr error;
    std::string why;
    const auto job = kind == Kind::Loading ? JobRunner::Job::Loading : JobRunner::Job::Saving;
    const bool started = jobs_.Start(
        job,
        [&work, &error, &loop] {
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
            QMetaObject::invokeMethod(
                &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
        },
        why);
    if (!started) {
        // Nothing was done: the window stays as it was, ready for another try.
        hooks_.showError(
            std::string(kind == Kind::Loading ? "Cannot start loading the file: " : "Cannot start saving the file: ") +
            why + ". Nothing was changed; try again once fewer programs are running.");
        return;
    }
    hooks_.commandsChanged();
    busy.start(kBusyDelayMs);
    // Modal dialogs opened meanwhile (About, colours) run loops of their own
    // inside this one; the quit waits until they are closed.
    loop.exec();
    jobs_.Finish();

    if (!busy.isActive())
        hooks_.hideBusy();
    busy.stop();
    hooks_.commandsChanged();
    if (closeAfterWork_) {
        closeAfterWork_ = false;
        hooks_.close();
    }
    std::vector<std::string> errors;
    errors.swap(deferred_);
    for (const std::string& message : errors)
        hooks_.showError(message);
    if (error)
        std::rethrow_exception(error);
}

} // namespace sorvane
