#pragma once

#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <ostream>
#include <vector>

class QWidget;

namespace sorvane {
struct FloatPlane;
class CChildView;
class CMainFrame;
class ImageState;
} // namespace sorvane

// Readable QStrings in test failures.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace sorvane::test {

// What a message box said when it was answered.
struct BoxRecord {
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Answers modal windows from a timer, so no dialog can hang a test: message
// boxes are recorded and confirmed with OK (or Yes); any other modal dialog is handed
// to `onDialog` (which must close it), or rejected when there is none.
class ModalAnswerer {
public:
    explicit ModalAnswerer(std::function<void(QWidget*)> onDialog = {});
    ~ModalAnswerer();

    std::vector<BoxRecord> boxes;
    int dialogsSeen = 0;
    // The button to press in a message box that has it (else OK or Yes).
    QMessageBox::StandardButton reply = QMessageBox::NoButton;

private:
    void Poll();

    QTimer timer_;
    std::function<void(QWidget*)> onDialog_;
    QWidget* lastDialog_ = nullptr;
};

// Processes events until `done` holds or `timeoutMs` passes; returns `done()`.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Removes every stored setting of the program (the tests' scratch folder).
void ClearSettings();

// Folder for files a test writes; emptied at the start of each test binary run.
QString ScratchDir();

// A w x h test picture: red x, green y, blue 200 (halved ramps with bright
// specks when `noise`, something for the filter to smooth).
void PatternPlanes(int w, int h, bool noise, FloatPlane& r, FloatPlane& g, FloatPlane& b);

// Puts a PatternPlanes picture (with noise) of w x h in `image` as if loaded: the
// current planes a copy of the original, the outputs sized to it.
void LoadPattern(ImageState& image, int w, int h);

// Shared test data (the public-domain sample photos).
QString SamplePath(const char* name);

// A Qt path as the file system's path (its local 8-bit encoding).
std::filesystem::path LocalPath(const QString& path);

// Writes a PatternPlanes picture of w x h as BMP file `name` in the scratch folder; returns its path.
QString WriteBmpPicture(const QString& name, int w, int h, bool noise = true);

// What the screen shows of `view`, as RGB32.
QImage GrabView(CChildView& view);

// Makes, sizes and shows a main frame as start-up does (deleted on close), and waits
// until it is exposed.
void CreateFrame(QPointer<CMainFrame>& frame, int w = 640, int h = 480);

} // namespace sorvane::test
