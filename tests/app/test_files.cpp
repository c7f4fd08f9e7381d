// Pictures in and out of the window: the file dialogs' formats, the name and
// type Save proposes, dropped files, the recent files, the JPEG quality, and
// loads and saves that leave the window working.

#include "ChildView.h"
#include "GuiTestSupport.h"
#include "MainFrame.h"
#include "PreferencesDlg.h"
#include "Settings.h"
#include "io/PictureFile.h"
#include "IoResults.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QSettings>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdlib>

namespace sorvane {
namespace {

using test::ModalAnswerer;
using test::WaitUntil;

QString ScratchFile(const QString& name)
{
    return test::ScratchDir() + QLatin1Char('/') + name;
}

// Writes a w x h picture through the library's writer in the format of the
// name's extension: red x % 256, green y % 256, blue 200 (with `noise`, specks
// the filter smooths away).
QString WritePictureFile(const QString& name, int w, int h, bool noise = false)
{
    FloatPlane r, g, b, alpha;
    test::PatternPlanes(w, h, noise, r, g, b);
    const QString path = ScratchFile(name);
    const std::string format = OutputFormatForPath(test::LocalPath(path), "png");
    FileError error;
    if (format == "bmp") {
        EXPECT_TRUE(test::Succeeded(WriteBmp(test::LocalPath(path), r, g, b), &error)) << error.reason;
    } else {
        PictureFormat source;
        source.format = format;
        EXPECT_TRUE(test::Succeeded(
            WritePicture(test::LocalPath(path), format, r, g, b, alpha, source, PictureMetadata(), SaveOptions()),
            &error))
            << error.reason;
    }
    return path;
}

// The format a file holds, as the library reads it; empty when unreadable.
std::string FormatOf(const QString& path)
{
    const Result<Picture> loaded = LoadPicture(test::LocalPath(path));
    return loaded ? loaded.value().format.format : std::string();
}

class FileTest : public testing::Test {
protected:
    void SetUp() override { test::ClearSettings(); }
    void TearDown() override { delete frame_.data(); }

    void Create() { test::CreateFrame(frame_); }
    // Closes the frame and waits until it is gone, settings written.
    void Close()
    {
        frame_->close();
        ASSERT_TRUE(WaitUntil([this] {
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return frame_.isNull();
        }));
    }
    bool Enabled(int id)
    {
        frame_->UpdateCommandStates();
        return frame_->menuAction(id)->isEnabled();
    }
    void Filter(int iterations)
    {
        frame_->image().SetIterations(iterations);
        frame_->OnCommand(ID_SET_FILTER, CommandSource::Menu);
        ASSERT_TRUE(WaitUntil([this] { return !frame_->IsFiltering(); }, 60000));
    }
    // Runs File > Save; `edit` acts on the dialog before it is accepted.
    // Returns the name the dialog proposed.
    QString Save(const std::function<void(QFileDialog&, QLineEdit&)>& edit = {})
    {
        QString proposed;
        ModalAnswerer answerer([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(name, nullptr);
            proposed = name->text();
            if (edit)
                edit(*dialog, *name);
            static_cast<QDialog*>(dialog)->accept();
        });
        frame_->OnCommand(ID_FILE_SAVE, CommandSource::Menu);
        EXPECT_EQ(answerer.dialogsSeen, 1);
        EXPECT_TRUE(answerer.boxes.empty()) << answerer.boxes[0].text.toStdString();
        return proposed;
    }
    QStringList RecentMenuTexts()
    {
        QStringList texts;
        for (QAction* action : frame_->recentMenu()->actions())
            if (!action->isSeparator())
                texts << action->text();
        return texts;
    }

    QPointer<CMainFrame> frame_;
};

TEST_F(FileTest, LoadOffersEveryReadableFormatAndOpensThem)
{
    Create();
    const QString png = WritePictureFile(QStringLiteral("offered.png"), 7, 5);
    QStringList filters, shown;
    int listWidth = 0;
    ModalAnswerer answerer([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
        filters = dialog->nameFilters();
        // What the dialog's file-type list shows, and how wide it makes itself.
        auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        ASSERT_NE(types, nullptr);
        for (int i = 0; i < types->count(); ++i)
            shown << types->itemText(i);
        listWidth = types->sizeHint().width();
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(png);
        static_cast<QDialog*>(dialog)->accept();
    });
    frame_->OnCommand(ID_FILE_LOAD, CommandSource::Menu);
    ASSERT_GE(filters.size(), 3);
    const QStringList patterns =
        filters[0].mid(filters[0].lastIndexOf(QLatin1Char('(')) + 1).chopped(1).split(QLatin1Char(' '));
    for (const char* ext : {"*.bmp", "*.png", "*.jpg", "*.jpeg", "*.tif", "*.tiff", "*.webp", "*.exr"})
        EXPECT_TRUE(patterns.contains(QLatin1String(ext))) << ext;
    ASSERT_EQ(shown.size(), filters.size());
    EXPECT_TRUE(shown[0].startsWith(QStringLiteral("Pictures (*.bmp "))) << shown[0].toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("Bitmap Images (*.bmp)")));
    EXPECT_TRUE(shown.contains(QStringLiteral("PNG (*.png)")));
    EXPECT_EQ(shown.last(), QStringLiteral("All files (*)"));
    EXPECT_LT(listWidth, 500) << "the list fits a dialog of usual size";

    EXPECT_EQ(frame_->windowTitle(), QStringLiteral("Sorvane Filter - offered"));
    EXPECT_EQ(frame_->image().originalRed().at(6, 0), 6.0f);
    EXPECT_EQ(frame_->image().originalGreen().at(0, 4), 4.0f);
}

TEST_F(FileTest, SaveProposesTheLoadedFormatAndWritesTheChosenOne)
{
    // Which file type to pick in the dialog (none: keep the proposed one),
    // what to type (none: keep the proposal), and what must come of it.
    const struct {
        const char* loaded;
        const char* proposal;
        const char* filter;
        const char* proposalAfterFilter;
        const char* typed;
        const char* written;
        const char* format;
    } cases[] = {
        {"photo.png", "photo_diffused.png", nullptr, nullptr, nullptr, "photo_diffused.png", "png"},
        {"scan.tif", "scan_diffused.tif", nullptr, nullptr, nullptr, "scan_diffused.tif", "tiff"},
        {"old.bmp", "old_diffused.bmp", nullptr, nullptr, nullptr, "old_diffused.bmp", "bmp"},
        // A BMP name typed without an extension still gets .bmp, also after a dot.
        {"my.pic.bmp", "my.pic_diffused.bmp", nullptr, nullptr, "my.pic_plain", "my.pic_plain.bmp", "bmp"},
        // Choosing the type changes the extension being typed ...
        {"cat.png", "cat_diffused.png", "JPEG (", "cat_diffused.jpg", nullptr, "cat_diffused.jpg", "jpeg"},
        // ... and a name typed without one gets the chosen type's.
        {"dog.png", "dog_diffused.png", "TIFF (", "dog_diffused.tif", "dog_out", "dog_out.tif", "tiff"},
        // A typed extension wins over the chosen type.
        {"eel.bmp", "eel_diffused.bmp", "JPEG (", "eel_diffused.jpg", "eel_out.png", "eel_out.png", "png"},
    };
    Create();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loaded);
        frame_->OpenFile(WritePictureFile(QString::fromLatin1(c.loaded), 6, 4));
        ASSERT_TRUE(frame_->image().CanSave());
        const QString proposed = Save([&](QFileDialog& dialog, QLineEdit& name) {
            auto* types = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
            ASSERT_NE(types, nullptr);
            if (c.filter != nullptr) {
                // As the user does it: the keyboard on the file-type list.
                int target = -1;
                for (int i = 0; i < types->count(); ++i)
                    if (types->itemText(i).startsWith(QLatin1String(c.filter)))
                        target = i;
                ASSERT_GE(target, 0);
                types->setFocus();
                while (types->currentIndex() != target)
                    QTest::keyClick(types, types->currentIndex() < target ? Qt::Key_Down : Qt::Key_Up);
                EXPECT_EQ(name.text(), QLatin1String(c.proposalAfterFilter));
            }
            if (c.typed != nullptr)
                name.setText(QLatin1String(c.typed));
        });
        EXPECT_EQ(proposed, QLatin1String(c.proposal));
        const QString written = ScratchFile(QLatin1String(c.written));
        EXPECT_EQ(FormatOf(written), c.format);
        EXPECT_FALSE(frame_->IsModified());
    }
}

TEST_F(FileTest, JpegQualityIsAPreferenceKeptInTheSettings)
{
    Create();
    const auto preferences = [this](const std::function<void(CPreferencesDlg&)>& edit) {
        ModalAnswerer answerer([&](QWidget* modal) {
            auto* dialog = dynamic_cast<CPreferencesDlg*>(modal);
            ASSERT_NE(dialog, nullptr);
            edit(*dialog);
        });
        frame_->OnCommand(ID_SET_PREFERENCES, CommandSource::Menu);
        return answerer.boxes;
    };
    preferences([](CPreferencesDlg& dialog) {
        EXPECT_EQ(dialog.jpegQualityEdit()->text(), QStringLiteral("95"));
        dialog.jpegQualityEdit()->setText(QStringLiteral("10"));
        dialog.accept();
    });
    EXPECT_EQ(frame_->jpegQuality(), 10);

    // Saving uses it: the same picture at 10 is far smaller than at 100.
    frame_->OpenFile(WritePictureFile(QStringLiteral("grain.png"), 200, 150, true));
    Save([](QFileDialog&, QLineEdit& name) { name.setText(QStringLiteral("low.jpg")); });
    preferences([](CPreferencesDlg& dialog) {
        dialog.jpegQualityEdit()->setText(QStringLiteral("100"));
        dialog.accept();
    });
    Save([](QFileDialog&, QLineEdit& name) { name.setText(QStringLiteral("high.jpg")); });
    const qint64 low = QFileInfo(ScratchFile(QStringLiteral("low.jpg"))).size();
    const qint64 high = QFileInfo(ScratchFile(QStringLiteral("high.jpg"))).size();
    EXPECT_GT(low, 0);
    EXPECT_LT(2 * low, high);

    // Kept across a restart; Default gives 95 again.
    Close();
    EXPECT_EQ(QSettings().value(QStringLiteral("Save/JpegQuality")).toInt(), 100);
    Create();
    EXPECT_EQ(frame_->jpegQuality(), 100);
    const auto boxes = preferences([](CPreferencesDlg& dialog) {
        EXPECT_EQ(dialog.jpegQualityEdit()->text(), QStringLiteral("100"));
        dialog.OnDefault();
        EXPECT_EQ(dialog.jpegQualityEdit()->text(), QStringLiteral("95"));
        dialog.accept();
    });
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(frame_->jpegQuality(), 95);
}

TEST_F(FileTest, ADroppedPictureOpensAsIfLoaded)
{
    const struct {
        const char* name;
        bool onView; // dropped on the picture, else on the toolbar's side of the frame
        bool modified;
        QMessageBox::StandardButton reply;
        bool opens;
    } cases[] = {
        {"on the frame", false, false, QMessageBox::NoButton, true},
        {"on the view", true, false, QMessageBox::NoButton, true},
        {"unsaved result, discard", true, true, QMessageBox::Discard, true},
        {"unsaved result, cancel", true, true, QMessageBox::Cancel, false},
    };
    const QString dropped = WritePictureFile(QStringLiteral("dropped.png"), 9, 8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Create();
        frame_->OpenFile(WritePictureFile(QStringLiteral("before.bmp"), 20, 20, true));
        if (c.modified)
            Filter(1);
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(dropped)});
        QObject* target = c.onView ? static_cast<QObject*>(&frame_->view()) : static_cast<QObject*>(frame_.data());
        const QPoint at(10, 10);
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        ModalAnswerer answerer;
        answerer.reply = c.reply;
        QCoreApplication::sendEvent(target, &drop);
        EXPECT_TRUE(drop.isAccepted());
        const QString expected =
            c.opens ? QStringLiteral("Sorvane Filter - dropped") : QStringLiteral("Sorvane Filter - before");
        WaitUntil([&] { return frame_->windowTitle() == expected && answerer.boxes.size() == (c.modified ? 1u : 0u); },
                  2000);
        EXPECT_EQ(frame_->windowTitle(), expected);
        ASSERT_EQ(answerer.boxes.size(), c.modified ? 1u : 0u);
        if (c.modified) {
            EXPECT_EQ(answerer.boxes[0].text, QStringLiteral("Save changes to before?"));
        }
        EXPECT_EQ(frame_->image().originalRed().width, c.opens ? 9 : 20);
        delete frame_.data();
    }

    // Nothing that is not a local file is taken.
    Create();
    QMimeData text;
    text.setText(QStringLiteral("hello"));
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(frame_.data(), &enter);
    EXPECT_FALSE(enter.isAccepted());
}

TEST_F(FileTest, RecentFilesFollowTheLoadsAndSurviveARestart)
{
    Create();
    EXPECT_FALSE(Enabled(ID_FILE_CLEAR_RECENT)) << "nothing to clear at first";
    const QString a = WritePictureFile(QStringLiteral("a.png"), 4, 4);
    const QString b = WritePictureFile(QStringLiteral("b&w.bmp"), 5, 4);
    const QString c = WritePictureFile(QStringLiteral("c.tif"), 6, 4);
    frame_->OpenFile(a);
    frame_->OpenFile(b);
    frame_->OpenFile(c);
    frame_->OpenFile(a); // to the top again, not twice
    {
        ModalAnswerer failing;
        frame_->OpenFile(ScratchFile(QStringLiteral("missing.png"))); // a failed load is not listed
        ASSERT_EQ(failing.boxes.size(), 1u);
    }
    EXPECT_EQ(frame_->recentFiles(), (QStringList{a, c, b}));
    EXPECT_EQ(RecentMenuTexts(), (QStringList{"&1 a.png", "&2 c.tif", "&3 b&&w.bmp", "&Clear List"}));
    EXPECT_EQ(frame_->recentMenu()->actions()[1]->statusTip(), c);

    // Kept through a restart; choosing an entry opens it.
    Close();
    Create();
    EXPECT_EQ(frame_->recentFiles(), (QStringList{a, c, b}));
    ASSERT_EQ(RecentMenuTexts().size(), 4);
    frame_->recentMenu()->actions()[1]->trigger();
    EXPECT_TRUE(WaitUntil([this] { return frame_->windowTitle() == QStringLiteral("Sorvane Filter - c"); }));
    EXPECT_EQ(frame_->recentFiles(), (QStringList{c, a, b}));

    // A file that has gone is reported and taken off; the picture stays.
    ASSERT_TRUE(QFile::remove(b));
    ModalAnswerer answerer;
    frame_->recentMenu()->actions()[2]->trigger();
    ASSERT_TRUE(WaitUntil([&] { return answerer.boxes.size() == 1u; }));
    EXPECT_EQ(answerer.boxes[0].text,
              QStringLiteral("Cannot open file\n%1: No such file\n\nIt has been taken off the recent files.").arg(b));
    EXPECT_EQ(answerer.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(frame_->recentFiles(), (QStringList{c, a}));
    EXPECT_EQ(frame_->windowTitle(), QStringLiteral("Sorvane Filter - c"));

    // At most six, newest first.
    for (int i = 0; i < 7; ++i)
        frame_->OpenFile(WritePictureFile(QStringLiteral("n%1.bmp").arg(i), 3, 3));
    ASSERT_EQ(frame_->recentFiles().size(), 6);
    EXPECT_EQ(frame_->recentFiles().first(), ScratchFile(QStringLiteral("n6.bmp")));
    EXPECT_EQ(frame_->recentFiles().last(), ScratchFile(QStringLiteral("n1.bmp")));

    // Clear List empties it, also in the settings.
    frame_->menuAction(ID_FILE_CLEAR_RECENT)->trigger();
    EXPECT_TRUE(WaitUntil([this] { return frame_->recentFiles().isEmpty(); }));
    Close();
    Create();
    EXPECT_TRUE(frame_->recentFiles().isEmpty());
}

TEST_F(FileTest, LargeLoadsAndSavesLeaveTheWindowWorking)
{
    Create();
    frame_->OpenFile(WritePictureFile(QStringLiteral("small.bmp"), 8, 8));
    const QString large = WritePictureFile(QStringLiteral("large.png"), 3000, 2000, true);

    // A timer keeps firing while the file is read; meanwhile the conflicting
    // commands are greyed and a close waits for the load to end.
    struct Seen {
        int ticks = 0, ticksWhileWorking = 0;
        bool greyed = true, zoomWorks = true, closeAsked = false;
    } seen;
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++seen.ticks;
        if (frame_.isNull() || !frame_->IsWorkingOnFile())
            return;
        ++seen.ticksWhileWorking;
        for (int id : {int(ID_FILE_LOAD), int(ID_FILE_SAVE), int(ID_SET_FILTER), int(ID_SET_PREFERENCES),
                       int(ID_FILE_REVERT), int(ID_EDIT_UNDO)})
            seen.greyed = seen.greyed && !Enabled(id);
        seen.zoomWorks = seen.zoomWorks && Enabled(ID_VIEW_ZOOM_IN);
        if (!seen.closeAsked) {
            seen.closeAsked = true;
            frame_->close();
        }
    });
    timer.start();
    frame_->OpenFile(large);
    ASSERT_FALSE(frame_.isNull());
    EXPECT_GT(seen.ticksWhileWorking, 2) << "the event loop ran during the load";
    EXPECT_TRUE(seen.greyed);
    EXPECT_TRUE(seen.zoomWorks);
    EXPECT_EQ(frame_->image().originalRed().width, 3000) << "loaded completely before the close";
    EXPECT_EQ(frame_->windowTitle(), QStringLiteral("Sorvane Filter - large"));
    // The deferred close comes once the load is done (nothing unsaved: no question).
    EXPECT_TRUE(WaitUntil([this] {
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return frame_.isNull();
    }));

    // The save runs on the worker as well.
    Create();
    frame_->OpenFile(large);
    seen = Seen{};
    seen.closeAsked = true;
    Save([](QFileDialog&, QLineEdit& name) { name.setText(QStringLiteral("large_out.tif")); });
    timer.stop();
    EXPECT_GT(seen.ticksWhileWorking, 2) << "the event loop ran during the save";
    EXPECT_TRUE(seen.greyed);
    EXPECT_EQ(FormatOf(ScratchFile(QStringLiteral("large_out.tif"))), "tiff");
    EXPECT_TRUE(Enabled(ID_FILE_SAVE));

    // A failed load on the worker shows its message here and keeps the picture.
    ModalAnswerer answerer;
    QFile damaged(ScratchFile(QStringLiteral("damaged.png")));
    ASSERT_TRUE(QFile::copy(large, damaged.fileName()));
    ASSERT_TRUE(damaged.resize(damaged.size() / 2));
    frame_->OpenFile(damaged.fileName());
    ASSERT_EQ(answerer.boxes.size(), 1u);
    EXPECT_TRUE(answerer.boxes[0].text.contains(QStringLiteral("damaged.png"))) << answerer.boxes[0].text.toStdString();
    EXPECT_EQ(answerer.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(frame_->windowTitle(), QStringLiteral("Sorvane Filter - large"));
    EXPECT_EQ(frame_->image().outputRed().width, 3000);
    EXPECT_TRUE(Enabled(ID_SET_FILTER));
}

#ifdef SORVANE_FAULTY_HELPER
// A decoder that crashes or hangs takes neither the window nor the open
// picture with it: the message says what happened, and the next file opens
// (gui_main.cpp chose the helper with its test faults).
TEST_F(FileTest, ADecoderCrashOrHangLeavesTheWindowAndItsPicture)
{
    ASSERT_STREQ(std::getenv("SORVANE_FORMAT_HELPER"), SORVANE_FAULTY_HELPER);
    ::setenv("SORVANE_FORMAT_TIME_LIMIT", "2", 1);
    Create();
    frame_->OpenFile(WritePictureFile(QStringLiteral("kept.png"), 12, 9));
    const QString title = frame_->windowTitle();
    struct Case {
        const char* how;
        const char* says;
    };
    for (const Case& c : {Case{"abort", "the decoder failed (signal 6)"},
                          Case{"segv", "the decoder failed (signal 11)"}, Case{"hang", "took longer than 2 s"}}) {
        SCOPED_TRACE(c.how);
        const QString bad = ScratchFile(QStringLiteral("fault-%1.png").arg(QLatin1String(c.how)));
        QFile file(bad);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("SORVANE TEST FAULT ") + c.how + "\n");
        file.close();
        ModalAnswerer answerer;
        frame_->OpenFile(bad);
        ASSERT_TRUE(WaitUntil([&] { return answerer.boxes.size() == 1u; }, 30000));
        EXPECT_TRUE(answerer.boxes[0].text.contains(QLatin1String(c.says))) << answerer.boxes[0].text.toStdString();
        EXPECT_EQ(answerer.boxes[0].icon, QMessageBox::Critical);
        EXPECT_EQ(frame_->windowTitle(), title);
        EXPECT_EQ(frame_->image().outputRed().width, 12);
        EXPECT_TRUE(Enabled(ID_SET_FILTER));
    }
    // A fresh helper reads the next file.
    frame_->OpenFile(WritePictureFile(QStringLiteral("next.png"), 7, 5));
    EXPECT_EQ(frame_->image().outputRed().width, 7);
    ::unsetenv("SORVANE_FORMAT_TIME_LIMIT");
}
#endif

// What the chosen format cannot hold is said in the status bar as well as
// on stderr: a JPEG's comment saved as PNG.
TEST_F(FileTest, SaveNotesShowInTheStatusBar)
{
    Create();
    const QString jpeg = WritePictureFile(QStringLiteral("noted.jpg"), 40, 30);
    QFile file(jpeg);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray bytes = file.readAll();
    file.close();
    const QByteArray comment = QByteArrayLiteral("A comment");
    bytes.insert(2, QByteArray("\xFF\xFE\x00", 3) + char(comment.size() + 2) + comment);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    frame_->OpenFile(jpeg);
    Save([](QFileDialog&, QLineEdit& name) { name.setText(QStringLiteral("noted.png")); });
    EXPECT_EQ(frame_->statusBar()->currentMessage().toStdString(),
              "noted.png: saved without the JPEG comment, which the format cannot hold");
}

} // namespace
} // namespace sorvane
