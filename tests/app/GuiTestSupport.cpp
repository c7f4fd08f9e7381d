/*
 * Drives the program's windows from a test and prepares pictures for them. ModalAnswerer works
 * from a timer, which keeps firing inside the event loop a modal window runs, so the blocked test
 * code gets its answer. WaitUntil and CreateFrame run the event loop for the caller until a
 * condition holds or time runs out. PatternPlanes is the one source of picture data, used both for
 * BMP files and for an ImageState filled directly.
 */
#include "GuiTestSupport.h"

#include "ChildView.h"
#include "MainFrame.h"
#include "core/FloatPlane.h"
#include "io/Bmp.h"
#include "state/ImageState.h"
#include "state/ImageStateProbe.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace sorvane::test {

ModalAnswerer::ModalAnswerer(std::function<void(QWidget*)> onDialog) : onDialog_(std::move(onDialog))
{
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start();
}

ModalAnswerer::~ModalAnswerer()
{
    timer_.stop();
}

void ModalAnswerer::Poll()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible())
        return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        // Recorded before the click, since the click can close the box and end its life.
        boxes.push_back({box->windowTitle(), box->text(), box->icon()});
        // button() gives null for a button the box lacks, so an unsuitable `reply` falls through
        // to OK, then Yes; done(0) closes a box that has neither.
        if (QAbstractButton* chosen = reply != QMessageBox::NoButton ? box->button(reply) : nullptr)
            chosen->click();
        else if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else if (QAbstractButton* yes = box->button(QMessageBox::Yes))
            yes->click();
        else
            box->done(0);
        return;
    }
    // A handler that runs the event loop itself lets the timer call Poll again for the same
    // dialog. Message boxes are dealt with above this check, so one opened by the handler is still
    // answered.
    if (modal == lastDialog_)
        return; // the handler is still working on it
    lastDialog_ = modal;
    ++dialogsSeen;
    if (onDialog_) {
        onDialog_(modal);
    } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        dialog->reject();
    }
    // Cleared so that the same dialog shown again, or a new one at the same address, is handled
    // too.
    lastDialog_ = nullptr;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // `done` is tested before the clock, so a condition that already holds succeeds even with a
    // timeout of 0.
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

void ClearSettings()
{
    QSettings store;
    store.clear();
    store.sync();
}

QString ScratchDir()
{
    // The test program's main sets this variable before any test runs; mkpath does nothing when
    // the folder exists.
    const QString dir = qEnvironmentVariable("SORVANE_TEST_SCRATCH");
    QDir().mkpath(dir);
    return dir;
}

QString SamplePath(const char* name)
{
    return QStringLiteral(SORVANE_SAMPLES_DIR "/") + QLatin1String(name);
}

void PatternPlanes(int w, int h, bool noise, FloatPlane& r, FloatPlane& g, FloatPlane& b)
{
    r.Resize(w, h);
    g.Resize(w, h);
    b.Resize(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // With noise, (5, 0) gets a speck as 35 % 5 is 0: red 2.5 + 60 = 62.5, green 60, blue
            // 140. Halving the ramps keeps the highest value at 127.5 + 60, below 255.
            const float speck = noise && ((x * 7 + y * 13) % 5 == 0) ? 60.0f : 0.0f;
            r.at(x, y) = float(x % 256) * (noise ? 0.5f : 1.0f) + speck;
            g.at(x, y) = float(y % 256) * (noise ? 0.5f : 1.0f) + speck;
            b.at(x, y) = 200.0f - speck;
        }
}

std::filesystem::path LocalPath(const QString& path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

QString WriteBmpPicture(const QString& name, int w, int h, bool noise)
{
    FloatPlane r, g, b;
    PatternPlanes(w, h, noise, r, g, b);
    const QString path = ScratchDir() + QLatin1Char('/') + name;
    // EXPECT rather than ASSERT, as the function returns a value; the path comes back even when
    // writing failed.
    EXPECT_TRUE(WriteBmp(LocalPath(path), r, g, b));
    return path;
}

QImage GrabView(CChildView& view)
{
    return QGuiApplication::primaryScreen()->grabWindow(view.winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

// A failed ASSERT leaves only this function, so callers check for a fatal failure before using the
// frame. The QPointer turns null once closing has deleted it.
void CreateFrame(QPointer<CMainFrame>& frame, int w, int h)
{
    frame = new CMainFrame;
    frame->setAttribute(Qt::WA_DeleteOnClose);
    QString error;
    ASSERT_TRUE(frame->OnCreate(&error)) << error.toStdString();
    frame->resize(w, h);
    frame->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.data()));
}

void LoadPattern(ImageState& image, int w, int h)
{
    using P = ImageStateProbe;
    PatternPlanes(w, h, true, P::originalRed(image), P::originalGreen(image), P::originalBlue(image));
    // The first pair is spelled out so that the list's type can be deduced; the samples are
    // copied, so later changes to the current planes leave the original alone.
    for (auto [from, to] : {std::pair{&P::originalRed(image), &P::currentRed(image)},
                            {&P::originalGreen(image), &P::currentGreen(image)},
                            {&P::originalBlue(image), &P::currentBlue(image)}}) {
        to->Resize(from->size());
        std::copy_n(from->data.get(), from->count(), to->data.get());
    }
    // Only sized here; no picture is copied into the outputs.
    for (FloatPlane* p : {&P::outputRed(image), &P::outputGreen(image), &P::outputBlue(image)})
        p->Resize(P::originalRed(image).size());
}

} // namespace sorvane::test
