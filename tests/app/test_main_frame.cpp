// The main frame: title, command states, commands, failures and settings.

#include "ChildView.h"
#include "CommandGuard.h"
#include "GuiTestSupport.h"
#include "MainFrame.h"
#include "PreferencesDlg.h"
#include "Settings.h"
#include "io/Bmp.h"

#include <cstdint>
#include <filesystem>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QProgressBar>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>

namespace sorvane {
namespace {

using test::BoxRecord;
using test::ModalAnswerer;
using test::WaitUntil;

// Joins the name to the scratch directory as text only. Nothing is created here, and two calls
// with the same name give the same path, so a later write replaces the earlier file.
QString ScratchFile(const QString& name)
{
    return test::ScratchDir() + QLatin1Char('/') + name;
}

// Writes a w x h BMP whose pixel (x, y) has red x, green y, blue 200.
QString WritePicture(const QString& name, int w, int h)
{
    FloatPlane r, g, b;
    r.Resize(w, h);
    g.Resize(w, h);
    b.Resize(w, h);
    // Small whole numbers pass through the 8-bit file unchanged, so a test can tell which pixel it
    // reads back: (5, 0) has red 5 and (0, 3) has green 3. Keep w and h at 256 or less, as a byte
    // ends at 255.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            r.at(x, y) = float(x);
            g.at(x, y) = float(y);
            b.at(x, y) = 200.0f;
        }
    const QString path = ScratchFile(name);
    // EXPECT rather than ASSERT: the fatal form returns without a value and so does not compile in
    // a function that returns the path.
    EXPECT_TRUE(WriteBmp(test::LocalPath(path), r, g, b));
    return path;
}

// Stores the bytes exactly as given: without the Text flag Qt translates no line ends, and
// WriteOnly empties a file left by an earlier test. The QFile closes as it goes out of scope, so
// the data is on disk before the caller opens or resizes the file.
QString WriteBytes(const QString& name, const QByteArray& bytes)
{
    const QString path = ScratchFile(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

// A BMP header that promises a picture far beyond any memory.
QByteArray HugeBmpHeader()
{
    // 14 bytes of file header and 40 of info header. The zero fill also serves the fields not set
    // below, such as compression, where 0 means plain pixels.
    QByteArray bytes(54, '\0');
    // BMP numbers are little-endian, so the lowest byte goes first whatever the machine: 0x10000
    // is stored as 00 00 01 00.
    const auto put32 = [&bytes](int at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFFu);
    };
    bytes[0] = 'B';
    bytes[1] = 'M';
    put32(2, 54);
    // The pixel data starts right behind the headers, at byte 54.
    put32(10, 54);
    put32(14, 40);
    // 2^32 pixels, the most a picture may have; the file is made long
    // enough to hold them (sparse), so only memory is short.
    put32(18, 0x10000); // width
    put32(22, 0x10000); // height
    // Planes and bit count are two-byte fields. Both values fit the low byte, and the high one is
    // zero from the fill.
    bytes[26] = 1;      // planes
    bytes[28] = 24;     // bits per pixel
    return bytes;
}

// Gives each test empty settings and a place for one main frame. SetUp does not create the frame,
// so a test can first store the settings that the frame is to read at start-up. Tests then drive
// it through OpenFile and OnCommand and read its widgets and image; CloseBy ends it early for
// those that check what closing writes.
class MainFrameTest : public testing::Test {
protected:
    void SetUp() override { test::ClearSettings(); }

    // Deletes the frame if the test left it open. After CloseBy the pointer is already null, and
    // deleting null does nothing.
    void TearDown() override { delete frame_.data(); }

    // Creates and shows the frame, as start-up does.
    void Create() { test::CreateFrame(frame_); }

    // Closes the frame and waits until it is gone, settings written.
    void CloseBy(int how)
    {
        // Any value other than ID_APP_EXIT stands for the close box; the settings test passes 0.
        if (how == ID_APP_EXIT)
            frame_->OnCommand(ID_APP_EXIT, CommandSource::Menu);
        else
            frame_->close();
        // Qt does not carry out a deleteLater from plain event processing at the same loop level,
        // so each poll sends the pending deletions itself. A failed ASSERT leaves only this
        // helper, not the test that called it.
        ASSERT_TRUE(WaitUntil([this] {
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return frame_.isNull();
        }));
    }

    // Enabled state of a command in the menu bar, the right-click menu and the toolbar.
    void ExpectEnabled(int id, bool enabled)
    {
        SCOPED_TRACE(id);
        // Brings the actions up to date with the current picture first, so the checks do not
        // depend on when they were last refreshed.
        frame_->UpdateCommandStates();
        EXPECT_EQ(frame_->menuAction(id)->isEnabled(), enabled);
        // Null for a command that has no toolbar button; such a command is checked in the menu
        // alone.
        if (QAction* tool = frame_->toolbarAction(id)) {
            EXPECT_EQ(tool->isEnabled(), enabled);
        }
        if (frame_->setMenu()->actions().contains(frame_->menuAction(id))) {
            EXPECT_EQ(frame_->menuAction(id)->isEnabled(), enabled);
        }
    }

    // Null until Create, and null again as soon as Qt destroys the frame. A plain pointer would
    // dangle after CloseBy and be deleted twice in TearDown.
    QPointer<CMainFrame> frame_;
};

// Walks the command table and compares it with the widgets built from it, so a new command is
// covered without a change here. The menu titles, the toolbar order and the keys are spelled out
// instead, and must be edited along with the program.
TEST_F(MainFrameTest, MenuAndToolbarAreBuiltFromTheCommandTable)
{
    Create();
    QStringList menus;
    for (QAction* menu : frame_->menuBar()->actions())
        menus << menu->text();
    EXPECT_EQ(menus, (QStringList{"&File", "&Edit", "&View", "&Set", "Mas&k", "&Presets", "&Help"}));
    EXPECT_EQ(frame_->setMenu()->title(), QStringLiteral("&Set"));
    for (const CommandInfo& command : CMainFrame::Commands()) {
        SCOPED_TRACE(command.id);
        QAction* action = frame_->menuAction(command.id);
        // Fatal, because the lines below use the pointer.
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->text(), QString::fromLatin1(command.menuText));
        EXPECT_EQ(action->statusTip(), QString::fromLatin1(command.prompt));
        // The image index decides whether there is a button: 0 and up gives one, a negative index
        // must give none.
        EXPECT_EQ(frame_->toolbarAction(command.id) != nullptr, command.toolbarImage >= 0);
        if (QAction* tool = frame_->toolbarAction(command.id)) {
            EXPECT_EQ(tool->toolTip(), QString::fromLatin1(command.tooltip));
            EXPECT_EQ(tool->statusTip(), QString::fromLatin1(command.prompt));
        }
    }
    // Translates the buttons back to command ids by comparing action pointers. A separator matches
    // no command and keeps the 0, which is how the expected list marks the gaps between groups.
    QList<int> toolbarOrder;
    for (QAction* action : frame_->toolBar()->actions()) {
        int id = 0;
        for (const CommandInfo& command : CMainFrame::Commands())
            if (frame_->toolbarAction(command.id) == action)
                id = command.id;
        toolbarOrder << id;
    }
    EXPECT_EQ(toolbarOrder, (QList<int>{ID_FILE_LOAD, ID_FILE_SAVE, 0, ID_SET_BACKGROUND, ID_SET_FILTER, ID_SET_STOP,
                                        ID_SET_PREFERENCES, 0, ID_VIEW_SHOW_ORIGINAL, ID_VIEW_SPLIT}));
    // The keys a user expects, on the menu items.
    const struct {
        int id;
        QList<QKeySequence> keys;
    } shortcuts[] = {
        {ID_FILE_LOAD, {QKeySequence(QStringLiteral("Ctrl+O"))}},
        {ID_FILE_SAVE, {QKeySequence(QStringLiteral("Ctrl+S"))}},
        {ID_APP_EXIT, {QKeySequence(QStringLiteral("Ctrl+Q"))}},
        {ID_SET_FILTER, {QKeySequence(QStringLiteral("F5"))}},
        {ID_SET_STOP, {QKeySequence(QStringLiteral("Esc"))}},
        {ID_EDIT_UNDO, {QKeySequence(QStringLiteral("Ctrl+Z"))}},
        {ID_EDIT_REDO, {QKeySequence(QStringLiteral("Ctrl+Shift+Z")), QKeySequence(QStringLiteral("Ctrl+Y"))}},
        {ID_VIEW_ZOOM_IN, {QKeySequence(QStringLiteral("Ctrl++")), QKeySequence(QStringLiteral("Ctrl+="))}},
        {ID_VIEW_ZOOM_OUT, {QKeySequence(QStringLiteral("Ctrl+-"))}},
        {ID_VIEW_ACTUAL_SIZE, {QKeySequence(QStringLiteral("Ctrl+1"))}},
        {ID_VIEW_FIT, {QKeySequence(QStringLiteral("Ctrl+0"))}},
    };
    // Compares whole lists, so a missing, extra or reordered key fails. Order counts because Qt
    // takes the first key as the primary one: for Redo that is Ctrl+Shift+Z, with Ctrl+Y second.
    for (const auto& row : shortcuts)
        EXPECT_EQ(frame_->menuAction(row.id)->shortcuts(), row.keys) << row.id;
    EXPECT_TRUE(frame_->toolBar()->isMovable());
    EXPECT_TRUE(frame_->toolBar()->isFloatable());
    EXPECT_EQ(frame_->toolBar()->allowedAreas(), Qt::AllToolBarAreas);
}

// Only the commands that need a picture are grey before one is loaded; the others listed here must
// work from the start.
TEST_F(MainFrameTest, StartsEmptyWithSaveAndFilterGreyedEverywhere)
{
    Create();
    EXPECT_EQ(frame_->windowTitle(), QStringLiteral("Sorvane Filter"));
    ExpectEnabled(ID_FILE_SAVE, false);
    ExpectEnabled(ID_SET_FILTER, false);
    for (int id : {ID_FILE_LOAD, ID_SET_BACKGROUND, ID_SET_PREFERENCES, ID_APP_ABOUT, ID_APP_EXIT})
        ExpectEnabled(id, true);
    EXPECT_TRUE(frame_->readyLabel()->isVisible());
    EXPECT_EQ(frame_->readyLabel()->text(), QStringLiteral("Ready"));
    // A greyed command does not run even when asked for.
    ModalAnswerer answerer;
    // Calling OnCommand directly goes past the greyed QAction, which would swallow a click by
    // itself. The frame has to refuse the command on its own, and a Save dialog would be counted
    // here.
    frame_->OnCommand(ID_FILE_SAVE, CommandSource::Control);
    EXPECT_EQ(answerer.dialogsSeen, 0);
}

TEST_F(MainFrameTest, HoverShowsThePromptAndReadyComesBack)
{
    Create();
    // The toolbar action is not a widget, and the mouse needs one, so the test asks for the button
    // the toolbar made for it.
    QWidget* loadButton = frame_->toolBar()->widgetForAction(frame_->toolbarAction(ID_FILE_LOAD));
    ASSERT_NE(loadButton, nullptr);
    QTest::mouseMove(loadButton, loadButton->rect().center());
    EXPECT_TRUE(WaitUntil([this] { return frame_->statusBar()->currentMessage() == QStringLiteral("Load file"); }));
    // The prompt and the ready label take turns: the label is hidden as long as a prompt is shown.
    EXPECT_FALSE(frame_->readyLabel()->isVisible());
    // Moving onto the view makes the pointer leave the button, which clears the prompt and lets
    // the label return.
    QTest::mouseMove(frame_->centralWidget(), frame_->centralWidget()->rect().center());
    EXPECT_TRUE(WaitUntil([this] { return frame_->statusBar()->currentMessage().isEmpty(); }));
    EXPECT_TRUE(frame_->readyLabel()->isVisible());
}

// The dot inside "my.photo.bmp" is deliberate: only the last extension may be dropped, giving
// "my.photo" in the title and "my.photo_diffused.bmp" as the proposal. The test then saves twice,
// once under a typed name without extension and once under the proposal.
TEST_F(MainFrameTest, LoadingSetsTitleEnablesCommandsAndSaveProposesTheDiffusedName)
{
    Create();
    frame_->OpenFile(WritePicture(QStringLiteral("my.photo.bmp"), 6, 4));
    EXPECT_EQ(frame_->windowTitle(), QStringLiteral("Sorvane Filter - my.photo"));
    ExpectEnabled(ID_FILE_SAVE, true);
    ExpectEnabled(ID_SET_FILTER, true);

    QString proposed;
    const QString target = ScratchFile(QStringLiteral("saved"));
    // Held by pointer so that it can be ended before the second answerer starts. The lambda runs
    // while OnCommand is still inside the dialog, so what it stores in proposed is ready when the
    // command returns.
    auto answerer = std::make_unique<ModalAnswerer>([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(dialog->defaultSuffix(), QStringLiteral("bmp"));
        // The lines below reach for a child widget of Qt's own dialog, which a native one does not
        // have.
        EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
        // Every writable type is offered; the loaded file's is chosen.
        EXPECT_EQ(dialog->nameFilters().value(0), QStringLiteral("Bitmap Images (*.bmp)"));
        EXPECT_GT(dialog->nameFilters().size(), 3);
        EXPECT_EQ(dialog->selectedNameFilter(), QStringLiteral("Bitmap Images (*.bmp)"));
        // The object name is the one Qt itself gives the name field of its file dialog.
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        proposed = name->text();
        // Typed without an extension, so the .bmp read back further down can only come from the
        // default suffix.
        name->setText(target);
        // QFileDialog declares accept protected while QDialog has it public, hence the cast. The
        // call is virtual and still runs the file dialog's own version.
        static_cast<QDialog*>(dialog)->accept();
    });
    frame_->OnCommand(ID_FILE_SAVE, CommandSource::Menu);
    EXPECT_EQ(answerer->dialogsSeen, 1);
    EXPECT_EQ(proposed, QStringLiteral("my.photo_diffused.bmp"));
    EXPECT_TRUE(answerer->boxes.empty());
    // Ends the first answerer, so the next dialog is handled by the new one alone.
    answerer.reset();

    // Accepting the proposal as it stands also gives a .bmp file.
    ModalAnswerer keep([](QWidget* modal) { static_cast<QDialog*>(modal)->accept(); });
    frame_->OnCommand(ID_FILE_SAVE, CommandSource::Menu);
    EXPECT_TRUE(QFileInfo::exists(ScratchFile(QStringLiteral("my.photo_diffused.bmp"))));

    FloatPlane r, g, b;
    ASSERT_TRUE(ReadBmp(test::LocalPath(target + QStringLiteral(".bmp")), r, g, b)) << "default extension added";
    EXPECT_EQ(r.width, 6);
    EXPECT_EQ(r.height, 4);
    // No filter has run, so the saved picture equals the loaded one: red is x, 5 in the last of
    // six columns, and green is y, 3 in the last of four rows.
    EXPECT_EQ(r.at(5, 0), 5.0f);
    EXPECT_EQ(g.at(0, 3), 3.0f);
}

// A good picture is loaded first, so there is something to lose: after the failed load its title,
// its width of 3 and the enabled commands must all still be there.
TEST_F(MainFrameTest, AFileThatIsNoBmpIsReportedAndChangesNothing)
{
    Create();
    frame_->OpenFile(WritePicture(QStringLiteral("photo.bmp"), 3, 3));
    ModalAnswerer answerer;
    const auto text = WriteBytes(QStringLiteral("text.bmp"), QByteArray("hello, this is not a picture"));
    frame_->OpenFile(text);
    // Fatal, since boxes[0] does not exist when nothing was reported.
    ASSERT_EQ(answerer.boxes.size(), 1u);
    EXPECT_EQ(answerer.boxes[0].caption, QStringLiteral("Sorvane"));
    // The status text, then the file on a second line.
    EXPECT_EQ(answerer.boxes[0].text, QString::fromLatin1(BmpStatusMessage(bmp::NotBmp)) + QLatin1Char('\n') + text);
    EXPECT_EQ(answerer.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(frame_->windowTitle(), QStringLiteral("Sorvane Filter - photo"));
    EXPECT_EQ(frame_->image().outputRed().width, 3);
    ExpectEnabled(ID_FILE_SAVE, true);
    ExpectEnabled(ID_SET_FILTER, true);
}

TEST_F(MainFrameTest, OutOfMemoryIsReportedAndTheProgramGoesOn)
{
    Create();
    frame_->OpenFile(WritePicture(QStringLiteral("small.bmp"), 3, 2));
    ModalAnswerer answerer;
    const QString huge = WriteBytes(QStringLiteral("huge.bmp"), HugeBmpHeader());
    // A row of 65536 pixels takes 196608 bytes, a multiple of 4, so there is no row padding and 3
    // * 2^32 is the exact pixel size. The cast comes before the shift because shifting a 32-bit
    // int by 32 is undefined.
    std::filesystem::resize_file(huge.toStdString(), 54 + 3 * (std::uintmax_t(1) << 32));
    // As floats a single plane of this picture takes 2^32 * 4 bytes, or 16 GiB.
    frame_->OpenFile(huge);
    ASSERT_EQ(answerer.boxes.size(), 1u);
    EXPECT_EQ(answerer.boxes[0].text, QStringLiteral("Out of memory."));
    EXPECT_EQ(answerer.boxes[0].icon, QMessageBox::Warning);
    EXPECT_EQ(answerer.boxes[0].caption, QStringLiteral("Sorvane"));
    EXPECT_EQ(frame_->windowTitle(), QStringLiteral("Sorvane Filter - small"));
    // Still working: the next command runs.
    frame_->image().SetIterations(1);
    frame_->OnCommand(ID_SET_FILTER, CommandSource::Control);
    // The filter goes on after OnCommand has returned, so the output may be checked only once
    // IsFiltering is false.
    ASSERT_TRUE(WaitUntil([&] { return !frame_->IsFiltering(); }));
    // Still the one box from the failed load: the filter run reported nothing.
    EXPECT_EQ(answerer.boxes.size(), 1u);
    EXPECT_EQ(frame_->image().outputRed().width, frame_->image().originalRed().width);
}

// Runs handlers that throw and checks the one message box each leads to. Running out of memory is
// a warning with a fixed text, an exception with a text of its own shows that text, and for the
// rest the source picks the wording: "Command failed." for a menu, "Internal application error."
// for a control.
TEST(CommandGuard, EscapingFailuresBecomeMessages)
{
    // Two kinds of row are easy to break. bad_alloc is itself a std::exception, so it has to be
    // told apart before the general case. A thrown 42 is no std::exception at all and is caught
    // only by a catch-all; the bare std::exception must count as having no message, although its
    // what() returns some library text.
    const struct {
        const char* name;
        std::function<void()> handler;
        CommandSource source;
        const char* text;
        QMessageBox::Icon icon;
    } rows[] = {
        {"bad_alloc menu", [] { throw std::bad_alloc(); }, CommandSource::Menu, "Out of memory.", QMessageBox::Warning},
        {"bad_alloc control", [] { throw std::bad_alloc(); }, CommandSource::Control, "Out of memory.",
         QMessageBox::Warning},
        {"own message", [] { throw std::runtime_error("Disk on fire"); }, CommandSource::Control, "Disk on fire",
         QMessageBox::Critical},
        {"no message, menu", [] { throw 42; }, CommandSource::Menu, "Command failed.", QMessageBox::Critical},
        {"no message, control", [] { throw 42; }, CommandSource::Control, "Internal application error.",
         QMessageBox::Critical},
        {"bare exception", [] { throw std::exception(); }, CommandSource::Menu, "Command failed.",
         QMessageBox::Critical},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new answerer for each row, so the count of boxes starts from none.
        ModalAnswerer answerer;
        EXPECT_FALSE(RunGuarded(nullptr, row.source, row.handler));
        ASSERT_EQ(answerer.boxes.size(), 1u);
        EXPECT_EQ(answerer.boxes[0].caption, QStringLiteral("Sorvane"));
        EXPECT_EQ(answerer.boxes[0].text, QString::fromLatin1(row.text));
        EXPECT_EQ(answerer.boxes[0].icon, row.icon);
    }
    ModalAnswerer answerer;
    // The other side of the return value: a handler that ends normally gives true and shows no
    // box.
    EXPECT_TRUE(RunGuarded(nullptr, CommandSource::Menu, [] {}));
    EXPECT_TRUE(answerer.boxes.empty());
}

TEST_F(MainFrameTest, FilterShowsEachIterationInTheProgressBarThenReady)
{
    Create();
    frame_->OpenFile(WritePicture(QStringLiteral("noisy.bmp"), 8, 8));
    frame_->image().SetIterations(3);
    QStringList texts;
    // Reads the label each time the bar's value changes, and Qt sends that signal only for a real
    // change. The frame therefore has to set the new text before the new value, or the list would
    // hold the previous text.
    QObject::connect(frame_->progressBar(), &QProgressBar::valueChanged, frame_.data(),
                     [&](int) { texts << frame_->progressBar()->format(); });
    frame_->OnCommand(ID_SET_FILTER, CommandSource::Menu);
    // Holds straight after the command: the run has started but not ended, and the bar is already
    // visible.
    EXPECT_TRUE(frame_->IsFiltering());
    EXPECT_TRUE(frame_->progressBar()->isVisible());
    ASSERT_TRUE(WaitUntil([&] { return !frame_->IsFiltering(); }));
    // Three iterations give four texts. The first has no time left, as no iteration has been timed
    // yet; the next two carry an estimate, of which only the start and the end are compared
    // because the seconds vary; the last has nothing left to estimate. Fatal, because the list is
    // indexed below.
    ASSERT_EQ(texts.size(), 4);
    EXPECT_EQ(texts[0], QStringLiteral("Iteration 1 of 3"));
    EXPECT_TRUE(texts[1].startsWith(QStringLiteral("Iteration 2 of 3, "))) << texts[1].toStdString();
    EXPECT_TRUE(texts[1].endsWith(QStringLiteral(" s left"))) << texts[1].toStdString();
    EXPECT_TRUE(texts[2].startsWith(QStringLiteral("Iteration 3 of 3, "))) << texts[2].toStdString();
    EXPECT_EQ(texts[3], QStringLiteral("Iteration 3 of 3"));
    EXPECT_FALSE(frame_->progressBar()->isVisible());
    EXPECT_TRUE(frame_->readyLabel()->isVisible());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "no wait cursor: the window keeps working";
}

TEST_F(MainFrameTest, ToolbarAndStatusBarToggleWithCheckMarks)
{
    Create();
    QAction* toolbar = frame_->menuAction(ID_VIEW_TOOLBAR);
    QAction* statusBar = frame_->menuAction(ID_VIEW_STATUS_BAR);
    EXPECT_TRUE(toolbar->isChecked());
    EXPECT_TRUE(statusBar->isChecked());
    QWidget* view = frame_->centralWidget();
    // The height with both bars shown, compared again once both are back.
    const int heightBefore = view->height();

    toolbar->trigger();
    EXPECT_FALSE(toolbar->isChecked());
    EXPECT_TRUE(frame_->toolBar()->isHidden());
    // The layout follows through events after the bar is hidden, so the new height is waited for,
    // not read at once.
    EXPECT_TRUE(WaitUntil([&] { return view->height() > heightBefore; })) << "the view grows into the space";

    statusBar->trigger();
    EXPECT_FALSE(statusBar->isChecked());
    EXPECT_TRUE(frame_->statusBar()->isHidden());

    toolbar->trigger();
    statusBar->trigger();
    EXPECT_TRUE(toolbar->isChecked());
    EXPECT_TRUE(statusBar->isChecked());
    EXPECT_TRUE(WaitUntil([&] { return view->height() == heightBefore; }));
}

// Stores a mix of good and bad values, starts the frame, and checks what it made of them and what
// it writes on closing. Both ways out, File > Exit and the close box, must leave the same
// settings.
TEST_F(MainFrameTest, SettingsRoundTripOnCloseBoxAndExit)
{
    for (int how : {int(ID_APP_EXIT), 0}) {
        SCOPED_TRACE(how == ID_APP_EXIT ? "File > Exit" : "close box");
        // The first pass ends by writing its own settings, so the second has to start from empty
        // ones again.
        test::ClearSettings();
        {
            // The block ends this store before the frame is created and reads the same settings.
            QSettings store;
            store.setValue(QStringLiteral("Filter/TimeStep"), QByteArray::fromHex("0000000000000840")); // 8 bytes
            store.setValue(QStringLiteral("Filter/Isotropy"), FloatToBytes(3.25f));
            store.setValue(QStringLiteral("Filter/Sensitivity"), int(0x3F000000));    // an integer's bytes: 0.5f
            store.setValue(QStringLiteral("Filter/Threshold"), FloatToBytes(999.0f)); // out of range: default
            store.setValue(QStringLiteral("Filter/Monochrome"), 7);
            store.setValue(QStringLiteral("Filter/Iterations"), -2);
            store.setValue(QStringLiteral("Filter/SpaceControl"), 7);
            store.setValue(QStringLiteral("View/Background"), 0x00102030);
        }
        Create();
        const ImageState& image = frame_->image();
        // The eight bytes stored for the time step do not fit a four-byte float, so the default 2
        // is used. The threshold 999 also falls back to its default, 30, and -2 iterations become
        // 1. Monochrome keeps its 7, while the space control is reduced to on or off.
        EXPECT_EQ(image.parameters().timeStep, 2.0f);
        EXPECT_EQ(image.parameters().isotropy, 3.25f);
        EXPECT_EQ(image.parameters().sensitivity, 0.5f);
        EXPECT_EQ(image.parameters().threshold, 30.0f);
        EXPECT_EQ(image.monochrome(), 7);
        EXPECT_EQ(image.iterations(), 1);
        EXPECT_TRUE(image.parameters().spaceControl);
        EXPECT_EQ(frame_->view().m_background, 0x00102030u);

        // Changed in memory only. The store must still show the old colour until the frame closes,
        // which proves that closing is what writes it.
        frame_->view().m_background = 0x00ABCDEF;
        {
            QSettings store;
            EXPECT_EQ(ReadBackground(store), 0x00102030u) << "nothing written while running";
        }
        CloseBy(how);

        // The corrected values are written back, not the ones found at start: the threshold is now
        // 30 and the space control 1 where 7 was stored. Monochrome passes through as 7.
        QSettings store;
        EXPECT_EQ(store.value(QStringLiteral("Filter/TimeStep")).toByteArray(), FloatToBytes(2.0f));
        EXPECT_EQ(store.value(QStringLiteral("Filter/Isotropy")).toByteArray(), FloatToBytes(3.25f));
        EXPECT_EQ(store.value(QStringLiteral("Filter/Sensitivity")).toByteArray(), FloatToBytes(0.5f));
        EXPECT_EQ(store.value(QStringLiteral("Filter/Threshold")).toByteArray(), FloatToBytes(30.0f));
        EXPECT_EQ(store.value(QStringLiteral("Filter/Monochrome")).toInt(), 7);
        EXPECT_EQ(store.value(QStringLiteral("Filter/Iterations")).toInt(), 1);
        EXPECT_EQ(store.value(QStringLiteral("Filter/SpaceControl")).toInt(), 1);
        EXPECT_EQ(ReadBackground(store), 0x00ABCDEFu);
    }
}

// Reads the pixel from the screen, not by rendering the widget, because rendering would paint it
// anew and hide a missing repaint. The alpha bits are forced on so that the result compares equal
// to qRgb, which is always opaque.
QRgb ViewPixel(CChildView& view, int x, int y)
{
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(view.winId()).toImage();
    return shot.pixel(x, y) | 0xFF000000u;
}

TEST_F(MainFrameTest, BackgroundDialogRepaintsAtOnceOrChangesNothing)
{
    Create();
    CChildView& view = frame_->view();
    // Waits for the first paint, so the later checks start from the default colour on the screen.
    ASSERT_TRUE(WaitUntil([&] { return ViewPixel(view, 2, 2) == qRgb(255, 245, 221); }));

    {
        ModalAnswerer cancel([](QWidget* modal) { static_cast<QDialog*>(modal)->reject(); });
        frame_->OnCommand(ID_SET_BACKGROUND, CommandSource::Menu);
        EXPECT_EQ(cancel.dialogsSeen, 1);
        // The stored number has blue in the high byte and red in the low one: 0xDDF5FF is blue
        // 221, green 245, red 255, the same colour as the qRgb above.
        EXPECT_EQ(view.m_background, 0xDDF5FFu);
    }

    QColor initial;
    ModalAnswerer choose([&](QWidget* modal) {
        auto* dialog = qobject_cast<QColorDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        initial = dialog->currentColor();
        // Slots 0 and 15 are the first and last of Qt's sixteen custom colours.
        EXPECT_EQ(QColorDialog::customColor(0), QColor(Qt::white));
        EXPECT_EQ(QColorDialog::customColor(15), QColor(Qt::white));
        dialog->setCurrentColor(QColor(10, 20, 30));
        dialog->accept();
    });
    frame_->OnCommand(ID_SET_BACKGROUND, CommandSource::Control);
    EXPECT_EQ(initial, QColor(255, 245, 221));
    // The same byte order for the chosen colour: blue 30 is 1E, green 20 is 14, red 10 is 0A.
    EXPECT_EQ(view.m_background, 0x1E140Au);
    // Drawn before any paint event could run.
    EXPECT_EQ(ViewPixel(view, 2, 2), qRgb(10, 20, 30));
}

TEST_F(MainFrameTest, RightClickOpensTheSetMenuAtThePointer)
{
    Create();
    CChildView& view = frame_->view();
    QPoint shownAt;
    bool filterEnabled = true;
    // Scheduled before the click, because a menu that runs its own event loop keeps mouseClick
    // from returning until it is closed. The timer fires inside that loop, takes its readings and
    // closes the menu.
    QTimer::singleShot(100, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            shownAt = menu->pos();
            filterEnabled = frame_->menuAction(ID_SET_FILTER)->isEnabled();
            menu->close();
        }
    });
    QTest::mouseClick(&view, Qt::RightButton, Qt::NoModifier, QPoint(10, 20));
    // A null point means that no menu has been seen yet.
    EXPECT_TRUE(WaitUntil([&] { return !shownAt.isNull(); }));
    EXPECT_EQ(shownAt, view.mapToGlobal(QPoint(10, 20)));
    // It began as true, so false comes from the reading taken while the menu was open: with no
    // picture loaded, Filter is grey there as well.
    EXPECT_FALSE(filterEnabled);
}

// Runs the Preferences command; `edit` acts on the dialog and closes it.
void RunPreferences(CMainFrame& frame, const std::function<void(CPreferencesDlg&)>& edit)
{
    ModalAnswerer answerer([&](QWidget* modal) {
        auto* dialog = dynamic_cast<CPreferencesDlg*>(modal);
        ASSERT_NE(dialog, nullptr);
        edit(*dialog);
    });
    // Returns after edit has closed the dialog, so the caller can check the image right away. The
    // count below proves that edit was really given a dialog.
    frame.OnCommand(ID_SET_PREFERENCES, CommandSource::Menu);
    EXPECT_EQ(answerer.dialogsSeen, 1);
}

// Time step and isotropy both start at 2, so the defaults alone could not reveal two fields that
// were swapped. The new values all differ, and each must arrive in its own parameter.
TEST_F(MainFrameTest, PreferencesCopyInAndOutInOrder)
{
    Create();
    ImageState& image = frame_->image();
    RunPreferences(*frame_, [](CPreferencesDlg& dialog) {
        EXPECT_EQ(dialog.timeStepEdit()->text(), QStringLiteral("2"));
        EXPECT_EQ(dialog.isotropyEdit()->text(), QStringLiteral("2"));
        EXPECT_EQ(dialog.sensitivityEdit()->text(), QStringLiteral("0.9"));
        EXPECT_EQ(dialog.thresholdEdit()->text(), QStringLiteral("30"));
        EXPECT_EQ(dialog.iterationsEdit()->text(), QStringLiteral("1"));
        EXPECT_TRUE(dialog.spaceControlCheck()->isChecked());
        EXPECT_FALSE(dialog.monochromeCheck()->isChecked());
        dialog.timeStepEdit()->setText(QStringLiteral("0.5"));
        dialog.isotropyEdit()->setText(QStringLiteral("100"));
        dialog.sensitivityEdit()->setText(QStringLiteral("0.25"));
        dialog.thresholdEdit()->setText(QStringLiteral("12"));
        dialog.iterationsEdit()->setText(QStringLiteral("20"));
        dialog.spaceControlCheck()->setChecked(false);
        dialog.accept();
    });
    EXPECT_EQ(image.parameters().timeStep, 0.5f);
    EXPECT_EQ(image.parameters().isotropy, 100.0f);
    EXPECT_EQ(image.parameters().sensitivity, 0.25f);
    EXPECT_EQ(image.parameters().threshold, 12.0f);
    EXPECT_EQ(image.iterations(), 20);
    EXPECT_FALSE(image.parameters().spaceControl);

    // A stored 0.123456789 shows as 0.123457 and comes back as that float.
    FilterParameters stored = image.parameters();
    stored.timeStep = 0.123456789f;
    image.SetParameters(stored);
    RunPreferences(*frame_, [](CPreferencesDlg& dialog) {
        EXPECT_EQ(dialog.timeStepEdit()->text(), QStringLiteral("0.123457"));
        dialog.accept();
    });
    EXPECT_EQ(image.parameters().timeStep, 0.123457f);

    // Cancel, also after Default, changes nothing.
    RunPreferences(*frame_, [](CPreferencesDlg& dialog) {
        // Fills in the dialog's fields only; the image takes them over on accept, which never
        // comes here.
        dialog.OnDefault();
        dialog.reject();
    });
    EXPECT_EQ(image.parameters().isotropy, 100.0f);
    EXPECT_EQ(image.iterations(), 20);
}

TEST_F(MainFrameTest, MonochromeTurnsGreyAtOnceAndDefaultSwitchesItOffWithoutColour)
{
    Create();
    frame_->OpenFile(WritePicture(QStringLiteral("colour.bmp"), 4, 4));
    ImageState& image = frame_->image();
    // The display plane holds three neighbouring values for each pixel, so pixel (1, 2) begins at
    // column 3 of row 2. The picture has to be coloured at this point, or the grey check below
    // would prove nothing.
    ASSERT_NE(image.ProduceDisplay().at(3 * 1, 2), image.ProduceDisplay().at(3 * 1 + 1, 2)); // red 1, green 2

    RunPreferences(*frame_, [](CPreferencesDlg& dialog) {
        dialog.monochromeCheck()->setChecked(true);
        dialog.accept();
    });
    EXPECT_EQ(image.monochrome(), 1);
    // The mean of 2, 1 and 200 is 203 / 3, about 67.67. It is worked out in double and rounded to
    // float once, since the comparison below is exact.
    const float grey = static_cast<float>((double(2.0f) + double(1.0f) + double(200.0f)) / 3.0);
    EXPECT_EQ(image.outputRed().at(1, 2), grey);
    EXPECT_EQ(image.ProduceDisplay().at(3 * 1, 2), image.ProduceDisplay().at(3 * 1 + 1, 2));

    // Differs from the default 1, so the reset by Default can be seen.
    image.SetIterations(5);
    RunPreferences(*frame_, [](CPreferencesDlg& dialog) {
        dialog.OnDefault();
        dialog.accept();
    });
    EXPECT_EQ(image.monochrome(), 0);
    EXPECT_EQ(image.iterations(), 1);
    // The conversion overwrote the colour in the planes, so clearing the flag has nothing to bring
    // back.
    EXPECT_EQ(image.outputRed().at(1, 2), grey) << "switching off keeps the picture grey";
    EXPECT_EQ(image.outputGreen().at(1, 2), grey);
}

// Any stored value but 0 is on, for the filter, the panel and the dialog alike.
TEST_F(MainFrameTest, StoredMonochromeSevenShowsCheckedAndOkStoresOne)
{
    {
        // Stored before Create, because the frame reads its settings at start-up.
        QSettings store;
        store.setValue(QStringLiteral("Filter/Monochrome"), 7);
    }
    Create();
    EXPECT_EQ(frame_->image().monochrome(), 7);
    RunPreferences(*frame_, [](CPreferencesDlg& dialog) {
        EXPECT_TRUE(dialog.monochromeCheck()->isChecked());
        dialog.accept();
    });
    // The 7 lasts until the dialog is accepted; a check box knows only on and off, and on is
    // stored as 1.
    EXPECT_EQ(frame_->image().monochrome(), 1);
}

TEST_F(MainFrameTest, AboutBoxShowsNameVersionAndCloses)
{
    Create();
    QString title;
    QStringList texts;
    ModalAnswerer answerer([&](QWidget* modal) {
        title = modal->windowTitle();
        // Collected before accept, while the dialog and its labels surely still exist.
        for (QLabel* label : modal->findChildren<QLabel*>())
            texts << label->text();
        static_cast<QDialog*>(modal)->accept();
    });
    frame_->OnCommand(ID_APP_ABOUT, CommandSource::Menu);
    EXPECT_EQ(title, QStringLiteral("About Sorvane"));
    // Must equal a label's whole text, so a new version number has to be entered here too. The
    // filter call at the end looks for a part of a text and expects it in exactly one label.
    EXPECT_TRUE(texts.contains(QStringLiteral("Sorvane Filter 1.02.01")));
    // The program reads far more than BMP files now.
    for (const QString& text : texts)
        EXPECT_FALSE(text.contains(QStringLiteral("24-bit BMP"))) << text.toStdString();
    EXPECT_TRUE(texts.filter(QStringLiteral("PNG, JPEG, TIFF")).size() == 1) << texts.join('|').toStdString();
}

} // namespace
} // namespace sorvane
