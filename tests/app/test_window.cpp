// The window's keyboard, menus, readout, monitor profile, dialogs and sizes,
// through the real widgets: one test per fault users met.

#include "ChildView.h"
#include "FilterSettingsPanel.h"
#include "GuiTestSupport.h"
#include "MainFrame.h"
#include "PixelReadout.h"
#include "Preview.h"
#include "PreferencesDlg.h"
#include "Settings.h"
#include "TestProfiles.h"
#include "X11Support.h"
#include "io/Bmp.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QSlider>
#include <QStatusBar>
#include <QTest>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace sorvane {
namespace {

using test::LocalPath;
using test::ModalAnswerer;
using test::RootProfile;
using test::WaitUntil;
using test::WriteBmpPicture;

// A picture of one colour.
QString WriteFlatPicture(const QString& name, int w, int h, float red, float green, float blue)
{
    FloatPlane r, g, b;
    for (FloatPlane* p : {&r, &g, &b})
        p->Resize(w, h);
    for (std::size_t i = 0; i < r.count(); ++i) {
        r.data[i] = red;
        g.data[i] = green;
        b.data[i] = blue;
    }
    const QString path = test::ScratchDir() + QLatin1Char('/') + name;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(WriteBmp(LocalPath(path), r, g, b));
    return path;
}

// Renders before reading the pixels, so the caller sees the present state without waiting for a
// paint event.
QImage Grab(CChildView& view)
{
    view.RenderImage();
    return test::GrabView(view);
}

// The letter after the single '&' of a menu or label text, lower case; 0 for none.
QChar Mnemonic(const QString& text)
{
    // Stops one short of the end, so a trailing '&' is never followed by a read past the text.
    for (int i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != QLatin1Char('&'))
            continue;
        if (text[i + 1] == QLatin1Char('&')) {
            // A doubled '&' is a literal ampersand. Both characters are passed over: otherwise the
            // second one in "R&&D" would make D the letter.
            ++i;
            continue;
        }
        return text[i + 1].toLower();
    }
    return QChar();
}

// Each test starts from cleared settings, and the window is built by Create() rather than in
// SetUp, so a test can store settings or set a monitor profile first.
class WindowFaults : public testing::Test {
protected:
    void SetUp() override { test::ClearSettings(); }
    // The pointer is null when a test ends before Create(), and deleting null does nothing.
    void TearDown() override { delete frame_.data(); }

    void Create(int w = 900, int h = 600) { test::CreateFrame(frame_, w, h); }
    // Keys reach the window only while it is the active one.
    bool Activate()
    {
        // The callers skip their test when this gives false, since the key presses would not be
        // handled as a user's are.
        frame_->activateWindow();
        return QTest::qWaitForWindowActive(frame_.data());
    }
    void WaitForRun()
    {
        // A failed assertion leaves only this helper; the test that called it carries on with its
        // own checks.
        ASSERT_TRUE(WaitUntil([this] { return !frame_->IsFiltering(); }, 60000));
    }
    CFilterSettingsPanel& Panel() { return *frame_->settingsPanel(); }
    QMenu* Menu(const QString& title)
    {
        // Compares the raw text, so the title has to be given with its '&', as in "&View". Gives
        // null when no menu matches.
        for (QAction* action : frame_->menuBar()->actions())
            if (action->text() == title)
                return action->menu();
        return nullptr;
    }
    // Types `keys` into field `index` of the panel as a user does: select all, type.
    void TypeInto(QAbstractSpinBox* field, const QString& keys)
    {
        // Focus is waited for before the text is selected and replaced. No Return is sent, so the
        // text is left typed but not entered, the state the shortcut test needs.
        field->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(WaitUntil([&] { return field->hasFocus(); }));
        field->selectAll();
        QTest::keyClicks(field, keys);
    }

    QPointer<CMainFrame> frame_;
};

// 1. Alt and a menu's letter opens the menu, also with the focus in the panel.
TEST_F(WindowFaults, AltAndAMenusLetterOpensItWithTheFocusInThePanel)
{
    Create();
    if (!Activate())
        GTEST_SKIP() << "the window cannot be made active here";
    std::set<QChar> menuLetters;
    for (QAction* action : frame_->menuBar()->actions())
        menuLetters.insert(Mnemonic(action->text()));
    // No label or button of the window uses a letter of the menu bar.
    for (QLabel* label : frame_->findChildren<QLabel*>())
        if (label->buddy() != nullptr) {
            // A label's letter acts only through its buddy, so labels without one are passed over.
            // A label with no letter gives the null character, which is in the set only if a menu
            // title has no letter either.
            EXPECT_FALSE(menuLetters.count(Mnemonic(label->text()))) << label->text().toStdString();
        }
    for (QAbstractButton* button : frame_->findChildren<QAbstractButton*>()) {
        EXPECT_FALSE(menuLetters.count(Mnemonic(button->text()))) << button->text().toStdString();
    }

    const struct {
        Qt::Key key;
        const char* menu;
    } rows[] = {
        {Qt::Key_V, "&View"}, {Qt::Key_S, "&Set"}, {Qt::Key_H, "&Help"}, {Qt::Key_F, "&File"}, {Qt::Key_P, "&Presets"}};
    // A spin box and a check box, since the two kinds of widget handle keys in their own ways and
    // neither may swallow Alt with a letter.
    for (QWidget* field : {static_cast<QWidget*>(Panel().field(0)), static_cast<QWidget*>(Panel().previewCheck())}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.menu);
            // Set again for each row, because the menu opened by the row before may have taken the
            // focus.
            field->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(WaitUntil([&] { return field->hasFocus(); }));
            QTest::keyClick(field, row.key, Qt::AltModifier);
            EXPECT_TRUE(WaitUntil([&] { return QApplication::activePopupWidget() != nullptr; }, 2000));
            EXPECT_EQ(QApplication::activePopupWidget(), Menu(QString::fromLatin1(row.menu)));
            EXPECT_TRUE(field->hasFocus() || QApplication::activePopupWidget() != nullptr);
            // Closed before the next row; an open popup would receive the next key in place of the
            // field.
            if (QWidget* popup = QApplication::activePopupWidget())
                popup->close();
            WaitUntil([] { return QApplication::activePopupWidget() == nullptr; }, 2000);
            // Matters most for Alt+P with the focus on the Preview box: it has to open Presets and
            // leave the box alone.
            EXPECT_FALSE(Panel().previewOn()) << "no panel control was worked by the key";
        }
    }
}

// 2. One letter per item in each menu, submenus included.
TEST_F(WindowFaults, EveryItemOfAMenuHasALetterOfItsOwn)
{
    Create();
    frame_->OpenFile(WriteBmpPicture(QStringLiteral("recent.bmp"), 20, 10)); // fills Open Recent
    // The loop gathers the top-level menus; Open Recent and Presets > Apply lie inside others and
    // are added by hand once they have entries.
    std::vector<QMenu*> menus;
    for (QAction* action : frame_->menuBar()->actions())
        menus.push_back(action->menu());
    menus.push_back(frame_->recentMenu());
    // Presets > Apply: its names share first letters ("Strong noise", "Soften skin").
    frame_->SetPresetFolders({test::LocalPath(test::ScratchDir() + QStringLiteral("/no-presets")),
                              test::LocalPath(QStringLiteral(SORVANE_PRESETS_DIR))});
    ASSERT_NE(frame_->presetMenu(), nullptr);
    // With a nearly empty menu the check for shared letters would pass without proving anything.
    ASSERT_GE(frame_->presetMenu()->actions().size(), 4);
    menus.push_back(frame_->presetMenu());
    for (QMenu* menu : menus) {
        SCOPED_TRACE(menu->title().toStdString());
        std::set<QChar> seen;
        for (QAction* action : menu->actions()) {
            // A separator has no text and so needs no letter.
            if (action->isSeparator())
                continue;
            const QChar letter = Mnemonic(action->text());
            EXPECT_FALSE(letter.isNull()) << action->text().toStdString() << " has no letter";
            // insert() reports false when the letter is already in the set. Letters arrive in
            // lower case, so S and s count as the same one.
            EXPECT_TRUE(seen.insert(letter).second) << action->text().toStdString() << " shares its letter";
        }
    }
}

// 3. Undo after typing in a field and F5; the field's own typing is undone
// inside it; Escape goes back to the picture.
TEST_F(WindowFaults, WindowShortcutsWorkFromThePanelAndEscapeReturnsToThePicture)
{
    Create();
    frame_->OpenFile(WriteBmpPicture(QStringLiteral("keys.bmp"), 64, 48));
    if (!Activate())
        GTEST_SKIP() << "the window cannot be made active here";
    QDoubleSpinBox* timeStep = Panel().field(0);
    TypeInto(timeStep, QStringLiteral("3.5"));
    // F5 comes straight after the typing, without Return, so the shortcut itself has to enter the
    // 3.5 before the run starts.
    QTest::keyClick(timeStep, Qt::Key_F5);
    WaitForRun();
    EXPECT_EQ(frame_->image().parameters().timeStep, 3.5f) << "F5 runs the value typed";
    // The undo checks below rest on the run having left a step in the history.
    ASSERT_TRUE(frame_->history().CanUndo());
    // With the focus in the field whose typing was run.
    timeStep->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(WaitUntil([&] { return timeStep->hasFocus(); }));
    // The typed value was entered by the run, so the field has nothing of its own to undo and the
    // key must reach the window.
    QTest::keyClick(timeStep, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(frame_->history().CanRedo()) << "Ctrl+Z undid the run";
    // The run was the only step, so undoing it empties the undo side.
    EXPECT_FALSE(frame_->history().CanUndo());
    QTest::keyClick(timeStep, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(frame_->history().CanUndo()) << "Ctrl+Shift+Z redid it";
    // And from the picture, a window of its own inside the frame.
    QTest::keyClick(&frame_->view(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(frame_->history().CanRedo()) << "Ctrl+Z on the picture";
    QTest::keyClick(&frame_->view(), Qt::Key_Y, Qt::ControlModifier);
    EXPECT_TRUE(frame_->history().CanUndo()) << "Ctrl+Y on the picture";

    // Typing not yet entered is the field's to undo.
    TypeInto(timeStep, QStringLiteral("4"));
    // The same key as before, but now the field holds text that was not entered, and it must keep
    // the key for itself. The text goes back to the last entered value, shown with three decimals.
    QTest::keyClick(timeStep, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(timeStep->text(), QStringLiteral("3.500")) << "the typing undone";
    EXPECT_TRUE(frame_->history().CanUndo()) << "the picture untouched";
    EXPECT_FALSE(frame_->history().CanRedo());

    // Focus must land on the frame's focus proxy, the widget that takes the focus on the frame's
    // behalf.
    QTest::keyClick(timeStep, Qt::Key_Escape);
    EXPECT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == frame_->focusProxy(); }))
        << "Escape gives the focus back to the picture";
}

// 4. The readout follows the picture under a pointer that does not move.
TEST_F(WindowFaults, ReadoutRefreshesUnderAStillPointer)
{
    Create();
    frame_->OpenFile(WriteBmpPicture(QStringLiteral("still.bmp"), 60, 40));
    CChildView& view = frame_->view();
    const PictureLayout layout = view.Layout();
    const QPoint at(layout.left + 9, layout.top + 5); // pixel (9, 5) at 100 %
    // The pointer is placed once and then left alone. From here on the readout has to change
    // without another mouse event.
    QCursor::setPos(view.mapToGlobal(at));
    QTest::mouseMove(&view, at);
    const ImageState& image = frame_->image();
    // Works out the text anew at each call from the samples the image holds at that moment. The
    // Current part is read from the output planes.
    const auto expected = [&] {
        const FloatPlane* original[3] = {&image.originalRed(), &image.originalGreen(), &image.originalBlue()};
        const FloatPlane* current[3] = {&image.outputRed(), &image.outputGreen(), &image.outputBlue()};
        return ReadoutText({9, 5}, original, current);
    };
    QLabel* readout = frame_->readoutLabel();
    ASSERT_TRUE(WaitUntil([&] { return readout->text() == expected(); })) << readout->text().toStdString();
    const QString loaded = readout->text();

    // Each iteration of a run.
    frame_->image().SetIterations(200);
    frame_->OnCommand(ID_SET_FILTER, CommandSource::Menu);
    EXPECT_TRUE(WaitUntil([&] { return frame_->completedIterations() >= 2 && readout->text() != loaded; }))
        << "the readout follows the run: " << readout->text().toStdString();
    EXPECT_TRUE(readout->text().contains(QStringLiteral("Current"))) << readout->text().toStdString();
    frame_->OnCommand(ID_SET_STOP, CommandSource::Menu);
    WaitForRun();
    // Compared at once, with no further wait: the readout has to be up to date when the run is
    // over. The same holds for undo, redo and revert below.
    EXPECT_EQ(readout->text(), expected()) << "after the run";
    const QString filtered = readout->text();
    // If filtering had left this pixel's text as it was, the comparisons after undo and redo could
    // not tell the two states apart.
    ASSERT_NE(filtered, loaded);

    frame_->OnCommand(ID_EDIT_UNDO, CommandSource::Menu);
    EXPECT_EQ(readout->text(), loaded) << "after undo";
    frame_->OnCommand(ID_EDIT_REDO, CommandSource::Menu);
    EXPECT_EQ(readout->text(), filtered) << "after redo";
    frame_->OnCommand(ID_FILE_REVERT, CommandSource::Menu);
    EXPECT_EQ(readout->text(), loaded) << "after revert";
    {
        // Answers a question about replacing the picture with Discard. The inner block ends the
        // answerer before the readout is checked.
        ModalAnswerer discard;
        discard.reply = QMessageBox::Discard;
        frame_->OpenFile(WriteFlatPicture(QStringLiteral("other.bmp"), 60, 40, 10, 20, 30));
    }
    // The new picture has the same 60 x 40 size, so the still pointer remains over pixel (9, 5).
    EXPECT_EQ(readout->text(), QStringLiteral("x 9, y 5   Original 10.0 20.0 30.0   Current 10.0 20.0 30.0"))
        << "after a load";
}

// 5. A new monitor profile while the program runs redraws through it.
TEST_F(WindowFaults, MonitorProfileChangeIsFollowedAtOnce)
{
    RootProfile root;
    if (!root.usable())
        GTEST_SKIP() << "not an X11 display";
    // Set before the window is created, so the first comparison does not depend on a profile the
    // display already had.
    root.Set({});
    Create();
    frame_->OpenFile(WriteFlatPicture(QStringLiteral("srgb.bmp"), 40, 30, 200, 100, 50));
    CChildView& view = frame_->view();
    const PictureLayout layout = view.Layout();
    const QPoint middle(layout.left + 20, layout.top + 15);
    ASSERT_EQ(Grab(view).pixel(middle), qRgb(200, 100, 50)) << "sRGB on an sRGB monitor";

    const std::string p3 = test::WideGamutProfile();
    root.Set(p3);
    // The expected colour comes from a transform made by the test itself, apart from the window's
    // own drawing.
    const std::vector<std::uint8_t> wide = test::LcmsTransform("", p3, {200, 100, 50});
    const QRgb expected = qRgb(wide[0], wide[1], wide[2]);
    // Each poll draws the view again, so the loop ends as soon as the window has taken up the new
    // profile, or fails after three seconds.
    EXPECT_TRUE(WaitUntil([&] { return Grab(view).pixel(middle) == expected; }, 3000))
        << "drawn through the new monitor profile";
    root.Set({});
    EXPECT_TRUE(WaitUntil([&] { return Grab(view).pixel(middle) == qRgb(200, 100, 50); }, 3000))
        << "and back when it goes";
}

// 6. The panel and Preferences show one set of values.
TEST_F(WindowFaults, PanelAndPreferencesShowOneSetOfValues)
{
    {
        // Written before the window exists, since that is when the stored value is taken up. The
        // block destroys the QSettings object, which writes out its pending changes.
        QSettings store;
        store.setValue(QStringLiteral("Filter/Monochrome"), 7);
    }
    Create();
    EXPECT_TRUE(Panel().monochromeCheck()->isChecked()) << "a stored non-zero is on";
    QDoubleSpinBox* threshold = Panel().field(3);
    threshold->setFocus();
    threshold->selectAll();
    QTest::keyClicks(threshold, QStringLiteral("12.5")); // typed, not entered
    QString shownThreshold;
    bool shownMonochrome = false;
    // Runs while the dialog is open and copies what it shows into locals, because the dialog is no
    // longer there to ask once the command has returned.
    ModalAnswerer answerer([&](QWidget* modal) {
        auto* dialog = dynamic_cast<CPreferencesDlg*>(modal);
        ASSERT_NE(dialog, nullptr);
        shownThreshold = dialog->thresholdEdit()->text();
        shownMonochrome = dialog->monochromeCheck()->isChecked();
        // Closed by rejection, so the later check shows that cancelling leaves the typed 12.5 in
        // the panel.
        dialog->reject();
    });
    // Returns only after the dialog has closed, which is why the answerer is set up first.
    frame_->OnCommand(ID_SET_PREFERENCES, CommandSource::Menu);
    EXPECT_EQ(answerer.dialogsSeen, 1);
    EXPECT_EQ(shownThreshold, QStringLiteral("12.5")) << "the value typed in the panel";
    EXPECT_TRUE(shownMonochrome) << "Monochrome=7 is on in the dialog as in the panel";
    EXPECT_EQ(Panel().values().threshold, 12.5f) << "cancelled: the panel keeps what was typed";
}

// 7. Greyed menu items show their prompt too.
TEST_F(WindowFaults, GreyedMenuItemsShowTheirPrompt)
{
    Create();
    QStatusBar* bar = frame_->statusBar();
    for (const int id : {ID_FILE_SAVE, ID_FILE_REVERT, ID_VIEW_ZOOM_IN, ID_VIEW_SHOW_ORIGINAL}) {
        SCOPED_TRACE(id);
        QAction* action = frame_->menuAction(id);
        QMenu* menu = nullptr;
        // Looks for the top-level menu that holds the action directly, as the pointer has to hover
        // over the item in that very menu.
        for (QAction* top : frame_->menuBar()->actions())
            if (top->menu()->actions().contains(action))
                menu = top->menu();
        ASSERT_NE(menu, nullptr);
        frame_->UpdateCommandStates();
        // With no picture open these commands must be greyed; an enabled item would test nothing
        // here.
        ASSERT_FALSE(action->isEnabled());
        // Cleared first, so a message left from the item before cannot pass for this one's.
        bar->clearMessage();
        menu->popup(frame_->mapToGlobal(QPoint(20, 20)));
        // The pointer is moved only once the menu is on the screen and its items have their
        // places.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
        QTest::mouseMove(menu, menu->actionGeometry(action).center());
        EXPECT_TRUE(WaitUntil([&] { return bar->currentMessage() == action->statusTip(); }, 2000))
            << bar->currentMessage().toStdString();
        menu->close();
        WaitUntil([&] { return !menu->isVisible(); }, 2000);
    }
}

// 8. Keyboard panning at 100 %.
TEST_F(WindowFaults, KeysPanThePicture)
{
    Create();
    frame_->OpenFile(WriteBmpPicture(QStringLiteral("large.bmp"), 2000, 1500));
    CChildView& view = frame_->view();
    view.ActualSize();
    view.SetScroll(0, 0);
    const Rect32 client = view.ClientRect();
    const auto scroll = [&] {
        const PictureLayout layout = view.Layout();
        return QPoint(layout.scrollX, layout.scrollY);
    };
    const PictureLayout layout = view.Layout();
    // The first PageDown must have a whole page to move. With a client height of 500 the range is
    // 1500 + 2 - 500 = 1002, more than a page.
    ASSERT_GT(layout.scrollMaxY, client.bottom);
    // An arrow key moves a twentieth of the view and at least one pixel: 640 wide gives steps of
    // 32.
    const int stepX = std::max(client.right / 20, 1), stepY = std::max(client.bottom / 20, 1);
    const struct {
        Qt::Key key;
        // The scroll after the key. The rows build on each other, so their order matters: with a
        // height of 600 and a range of 902 the second PageDown stops at 902, and PageUp from there
        // gives 302.
        QPoint after;
    } rows[] = {
        {Qt::Key_Right, {stepX, 0}},
        {Qt::Key_Down, {stepX, stepY}},
        {Qt::Key_Left, {0, stepY}},
        {Qt::Key_Up, {0, 0}},
        {Qt::Key_Up, {0, 0}}, // at the edge
        {Qt::Key_PageDown, {0, client.bottom}},
        {Qt::Key_PageDown, {0, std::min(2 * client.bottom, layout.scrollMaxY)}},
        {Qt::Key_PageUp, {0, std::min(2 * client.bottom, layout.scrollMaxY) - client.bottom}},
        {Qt::Key_End, {layout.scrollMaxX, layout.scrollMaxY}},
        {Qt::Key_PageDown, {layout.scrollMaxX, layout.scrollMaxY}},
        {Qt::Key_Home, {0, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        QTest::keyClick(&view, row.key);
        EXPECT_EQ(scroll(), row.after);
    }
    EXPECT_EQ(frame_->verticalScrollBar()->value(), 0) << "the scroll bars follow";
}

// 9. Small things: the count in the singular, the smallest window, the
// readout's format, the dialogs' buttons, the exit.
TEST_F(WindowFaults, PreviewOfOneIterationSaysIteration)
{
    Create();
    frame_->OpenFile(WriteBmpPicture(QStringLiteral("one.bmp"), 40, 30));
    // Starts from the panel's present values and changes the count alone, leaving the rest of the
    // filter as it was.
    FilterSettings values = Panel().values();
    values.iterations = 1;
    Panel().SetValues(values);
    Panel().previewCheck()->click();
    EXPECT_TRUE(WaitUntil([&] { return Panel().previewStatus()->text() == QStringLiteral("Preview: 1 iteration"); }))
        << Panel().previewStatus()->text().toStdString();
    values.iterations = 2;
    Panel().SetValues(values);
    // SetValues reports no change of its own, so the edit of the field is what tells the window to
    // preview again, now with 3 iterations.
    Panel().iterationsField()->setValue(3);
    EXPECT_TRUE(WaitUntil([&] { return Panel().previewStatus()->text() == QStringLiteral("Preview: 3 iterations"); }))
        << Panel().previewStatus()->text().toStdString();
}

TEST_F(WindowFaults, SmallestWindowKeepsThePictureAndTheSlidersUsable)
{
    Create();
    frame_->resize(1, 1); // clamped to the smallest size the window allows
    // The resize takes effect through events, so the width is waited for; 900 is the width
    // Create() starts with.
    ASSERT_TRUE(WaitUntil([&] { return frame_->width() < 900; }));
    QApplication::processEvents();
    QWidget* view = frame_->centralWidget();
    EXPECT_GE(view->width(), 320) << "the picture keeps a share of the window";
    EXPECT_GE(view->height(), 200);
    for (int i = 0; i < 4; ++i) {
        QSlider* slider = Panel().slider(i);
        // A slider 20 pixels high must be at least 60 wide, enough to show a track along which to
        // drag.
        EXPECT_GE(slider->width(), 3 * slider->height()) << "slider " << i << " is no square";
    }
}

TEST_F(WindowFaults, ReadoutGivesEverySampleToOneDecimal)
{
    Create();
    frame_->OpenFile(WriteFlatPicture(QStringLiteral("flat.bmp"), 30, 20, 84, 0, 255));
    CChildView& view = frame_->view();
    const PictureLayout layout = view.Layout();
    QTest::mouseMove(&view, QPoint(layout.left + 3, layout.top + 2));
    EXPECT_TRUE(WaitUntil([&] {
        return frame_->readoutLabel()->text() ==
               QStringLiteral("x 3, y 2   Original 84.0 0.0 255.0   Current 84.0 0.0 255.0");
    })) << frame_->readoutLabel()->text().toStdString();
    // A single 1 x 1 plane serves as all six. 102.46 is chosen to show rounding to 102.5, where
    // cutting off would give 102.4.
    const FloatPlane a = [] {
        FloatPlane p;
        p.Resize(1, 1);
        p.data[0] = 102.46f;
        return p;
    }();
    const FloatPlane* planes[3] = {&a, &a, &a};
    EXPECT_EQ(ReadoutText({0, 0}, planes, planes),
              QStringLiteral("x 0, y 0   Original 102.5 102.5 102.5   Current 102.5 102.5 102.5"));
}

// The Motif hints a window manager draws the title buttons by, and whether
// the size hints fix the size (nothing to maximize).
struct WmHints {
    // Stays false when the window has no usable Motif property, so missing hints are not taken for
    // hints without buttons.
    bool known = false;
    std::uint32_t flags = 0, functions = 0, decorations = 0;
    bool fixedSize = false;
};

// Reads two window properties through xcb. Each reply is checked for 32-bit format and length
// before its words are used, and a reply that falls short leaves the matching fields at their
// defaults.
WmHints MotifHints(QWidget* window)
{
    WmHints hints;
    xcb_connection_t* connection = test::X11Connection();
    if (connection == nullptr)
        return hints;
    const xcb_atom_t atom = test::X11Atom(connection, "_MOTIF_WM_HINTS");
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, xcb_window_t(window->winId()), atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 5), nullptr);
    // Twelve bytes are the three words read below: flags, functions and decorations.
    if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) >= 12) {
        const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        hints = {true, values[0], values[1], values[2], false};
    }
    // xcb hands over ownership of each reply, to be released with free(), which accepts null.
    free(reply);
    reply = xcb_get_property_reply(connection,
                                   xcb_get_property(connection, 0, xcb_window_t(window->winId()),
                                                    XCB_ATOM_WM_NORMAL_HINTS, XCB_GET_PROPERTY_TYPE_ANY, 0, 18),
                                   nullptr);
    // The highest word read is number 8, so nine words, 36 bytes, must be there.
    if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) >= 36) {
        const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        constexpr std::uint32_t kMinSize = 16, kMaxSize = 32;
        // Words 5 and 6 are the least width and height, 7 and 8 the greatest. They count only when
        // both flag bits say they are given; equal pairs, say 400 x 200 in both, mean the window
        // cannot be resized.
        hints.fixedSize =
            (values[0] & kMinSize) && (values[0] & kMaxSize) && values[5] == values[7] && values[6] == values[8];
    }
    free(reply);
    return hints;
}

TEST_F(WindowFaults, DialogsHaveNeitherMinimizeNorMaximize)
{
    if (test::X11Connection() == nullptr)
        GTEST_SKIP() << "not an X11 display";
    Create();
    // Bits of the flags word that say whether the functions and the decorations word are filled
    // in.
    constexpr std::uint32_t kFunctions = 1, kDecorations = 2;
    constexpr std::uint32_t kFuncMinimize = 8, kFuncMaximize = 16, kDecorMinimize = 32, kDecorMaximize = 64;
    std::vector<std::pair<QString, WmHints>> seen;
    ModalAnswerer answerer([&](QWidget* modal) {
        // Read while the dialog is still open, since its window and properties go once it is
        // rejected.
        seen.emplace_back(modal->windowTitle(), MotifHints(modal));

        static_cast<QDialog*>(modal)->reject();
    });
    frame_->OnCommand(ID_APP_ABOUT, CommandSource::Menu);
    frame_->OnCommand(ID_SET_PREFERENCES, CommandSource::Menu);
    // The message box is looked at before the answerer closes it.
    QTimer look;
    look.setInterval(1);
    QObject::connect(&look, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // A size of 2 means About and Preferences are already recorded. Adding the box makes it 3,
        // so later ticks do not record it twice.
        if (box != nullptr && box->isVisible() && seen.size() == 2)
            seen.emplace_back(QStringLiteral("message box"), MotifHints(box));
    });
    look.start();
    // Does not return until the answerer has closed the box; the timer keeps firing meanwhile in
    // the box's own event loop.
    frame_->OpenFile(test::ScratchDir() + QStringLiteral("/missing.bmp")); // says it cannot be read
    look.stop();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& [title, hints] : seen) {
        SCOPED_TRACE(title.toStdString());
        ASSERT_TRUE(hints.known);
        EXPECT_TRUE(hints.flags & kFunctions) << "the functions are given";
        // Tested as a mask, so either bit alone fails the check.
        EXPECT_FALSE(hints.functions & (kFuncMinimize | kFuncMaximize));
        EXPECT_TRUE(hints.flags & kDecorations);
        EXPECT_FALSE(hints.decorations & (kDecorMinimize | kDecorMaximize));
        EXPECT_TRUE(hints.fixedSize) << "a window manager offers no maximize for a window of fixed size";
    }
}

// The program's top-level window once it is shown: the one that carries its
// process id and a title.
xcb_window_t ProgramWindow(xcb_connection_t* connection, qint64 pid)
{
    // Walks the direct children of the first screen's root window and stops at the first match.
    // Gives 0 when there is none yet, so the caller can poll until the program has shown its
    // window.
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const xcb_atom_t pidAtom = test::X11Atom(connection, "_NET_WM_PID");
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    if (tree == nullptr)
        return 0;
    xcb_window_t found = 0;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && found == 0; ++i) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, children[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        // The length is checked before the value is read: a process id is one 32-bit word, four
        // bytes.
        if (reply != nullptr && xcb_get_property_value_length(reply) == 4 &&
            *static_cast<const std::uint32_t*>(xcb_get_property_value(reply)) == std::uint32_t(pid)) {
            xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
                connection, xcb_get_window_attributes(connection, children[i]), nullptr);
            // Windows the program has created but not shown carry its process id as well; only one
            // that is viewable is taken.
            if (attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
                found = children[i];
            free(attributes);
        }
        free(reply);
    }
    free(tree);
    return found;
}

// The close box, as a window manager sends it.
void SendClose(xcb_connection_t* connection, xcb_window_t window)
{
    // Zeroed first, so the data words that are not set below go out as 0.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = test::X11Atom(connection, "WM_PROTOCOLS");
    // This asks the program to close its window itself, so it goes through its normal exit, which
    // the test checks by its exit code.
    message.data.data32[0] = test::X11Atom(connection, "WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    // xcb buffers requests; without the flush the event could stay in this process while the clock
    // runs.
    xcb_flush(connection);
}

// The processes whose parent is `pid`.
std::vector<qint64> Children(qint64 pid)
{
    std::vector<qint64> children;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only directories named by digits alone stand for processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        QFile stat(QString::fromStdString(entry.path().string() + "/stat"));
        // A process may end between the listing and this open; it is then passed over.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // pid (comm) state ppid ...: the name may hold blanks, the last ')' ends it.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // After the name come the state and then the parent: "12 (a b) S 7 ..." leaves "S 7 ...",
        // so fields[1] is 7.
        if (fields.size() > 1 && fields[1].toLongLong() == pid)
            children.push_back(std::stoll(name));
    }
    return children;
}

// Running, not a zombie waiting to be reaped.
bool Alive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // No stat file means that the process is gone.
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const QByteArray rest = text.mid(text.lastIndexOf(')') + 2);
    // The state is the first letter after the name. A helper that has ended but is not yet reaped
    // still has its file, and counting it as alive would keep the caller waiting.
    return !rest.startsWith('Z') && !rest.startsWith('X');
}

TEST(WindowExit, ProcessEndsPromptlyOnceItsWindowCloses)
{
    xcb_connection_t* connection = test::X11Connection();
    if (connection == nullptr)
        GTEST_SKIP() << "not an X11 display";
    const QString picture = WriteBmpPicture(QStringLiteral("exit.bmp"), 200, 150);
    qint64 slowest = 0;
    for (int run = 0; run < 2; ++run) {
        QProcess program;
        // Lets the program's error output through to the test's own, where it helps to explain a
        // failure.
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QStringLiteral(SORVANE_APP_PATH), {picture});
        ASSERT_TRUE(program.waitForStarted(10000));
        xcb_window_t window = 0;
        // The lambda stores the window it finds, so the value is ready for SendClose when the wait
        // ends.
        ASSERT_TRUE(WaitUntil([&] { return (window = ProgramWindow(connection, program.processId())) != 0; }, 20000));
        // Closed at once (the format helper may still be starting), then
        // once everything has settled.
        QTest::qWait(run == 0 ? 0 : 500);
        // Taken before the close: once the program has ended, its children get another parent and
        // can no longer be found through its id.
        const std::vector<qint64> helpers = Children(program.processId());
        QElapsedTimer clock;
        clock.start();
        SendClose(connection, window);
        ASSERT_TRUE(program.waitForFinished(10000));
        // The format helpers go with it.
        EXPECT_TRUE(WaitUntil(
            [&] { return std::none_of(helpers.begin(), helpers.end(), [](qint64 pid) { return Alive(pid); }); },
            10000));
        // Includes the wait for the helpers, not only for the program itself, and keeps the worse
        // of the two runs.
        slowest = std::max(slowest, clock.elapsed());
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
    }
    // What is left after the window has gone is writing the settings and
    // letting the threads and the helper go: tens of milliseconds, well under
    // a second also on a busy machine.
    EXPECT_LT(slowest, 800) << "ms from the close box to the end of the process";
}

// The preview's region within its time budget.
TEST(PreviewBudget, WholeVisiblePartWhenItFitsElseAnOutlinedPartOfItsShape)
{
    const Rect32 client{0, 0, 800, 600};
    // The first factor is widened to 64 bits, so the product is formed in 64 bits too.
    const auto area = [](const Rect32& r) { return std::int64_t(r.right - r.left) * (r.bottom - r.top); };
    // A 4000 x 3000 picture fitted at 20 %: all of it is visible.
    const PictureLayout fitted = LayoutPicture(client, 4000, 3000, 0.2, 0, 0);
    const PreviewRegion whole = ChooseBudgetedPreviewRegion(fitted, client, 4000, 3000, 13'000'000);
    EXPECT_FALSE(whole.partial) << "a budget of 13 MP takes all 12 MP";
    // At 20 % the picture is drawn 800 x 600, one pixel too large each way for the margins. The
    // view shows 799 x 599 of it, which is 799 / 0.2 = 3995 columns and 599 / 0.2 = 2995 rows.
    EXPECT_GE(area(whole.shown), 3995 * 2995) << "all the view shows of it";

    for (const std::int64_t budget : {std::int64_t(1'000'000), std::int64_t(4'000'000)}) {
        SCOPED_TRACE(budget);
        const PreviewRegion part = ChooseBudgetedPreviewRegion(fitted, client, 4000, 3000, budget);
        EXPECT_TRUE(part.partial);
        // The filtered area is what costs time, so it is held to the budget rather than the shown
        // area inside it.
        EXPECT_LE(area(part.filtered), budget) << "the margin counts";
        EXPECT_GT(area(part.filtered), budget * 9 / 10) << "and the budget is used";
        const double aspect = double(part.shown.right - part.shown.left) / (part.shown.bottom - part.shown.top);
        EXPECT_NEAR(aspect, 4.0 / 3.0, 0.02) << "the visible part's shape";
        // The visible part ends a few columns short of the picture, so its middle lies slightly
        // left of 2000; the tolerance covers that.
        EXPECT_NEAR((part.shown.left + part.shown.right) / 2, 2000, 5) << "in the middle";
        EXPECT_NEAR((part.shown.top + part.shown.bottom) / 2, 1500, 5);
    }
    // Put elsewhere, and kept inside the picture near its edge.
    const PreviewRegion moved = ChooseBudgetedPreviewRegion(fitted, client, 4000, 3000, 1'000'000, Point32{1000, 900});
    EXPECT_EQ((moved.shown.left + moved.shown.right) / 2, 1000);
    EXPECT_EQ((moved.shown.top + moved.shown.bottom) / 2, 900);
    // A region centred on (3990, 5) would hang over the right and the top edge. It is pushed back
    // inside instead, so it ends near column 3995 and starts at row 0.
    const PreviewRegion corner = ChooseBudgetedPreviewRegion(fitted, client, 4000, 3000, 1'000'000, Point32{3990, 5});
    EXPECT_GE(corner.shown.right, 3995) << "up to the last column the view shows";
    EXPECT_EQ(corner.shown.top, 0);

    // At 100 % the visible part is the view's size: previewed whole.
    const PictureLayout actual = LayoutPicture(client, 4000, 3000, 1.0, 1000, 1000);
    // The view covers at most 800 x 600 = 480,000 pixels here, less than half the budget.
    const PreviewRegion view = ChooseBudgetedPreviewRegion(actual, client, 4000, 3000, 1'000'000);
    EXPECT_FALSE(view.partial);
    EXPECT_GE(view.shown.right - view.shown.left, 799);

    // The budget is a time: twice the speed, twice the pixels.
    const std::int64_t one = PreviewBudgetPixels(kPreviewSecondsPerPixelPlaneOneCore, 3);
    // The result is a whole number, so rounding `one` by up to 1 can shift its double by 2.
    EXPECT_NEAR(double(PreviewBudgetPixels(kPreviewSecondsPerPixelPlaneOneCore / 2, 3)), 2.0 * one, 2.0);
    // Twice the cost per plane but a third of the planes: 3 / 2 = 1.5 times the pixels.
    EXPECT_NEAR(double(PreviewBudgetPixels(2 * kPreviewSecondsPerPixelPlaneOneCore, 1)), 1.5 * one, 3.0)
        << "one plane instead of three";
    EXPECT_NEAR(double(one), kPreviewBudgetSeconds / (3 * kPreviewSecondsPerPixelPlaneOneCore), 1.0);
    // At 64 times the speed the time alone would allow more, so the fixed upper limit takes over.
    EXPECT_EQ(PreviewBudgetPixels(kPreviewSecondsPerPixelPlaneOneCore / 64, 3), kPreviewMostPixels)
        << "the memory it takes is bounded all the same";
}

// Adds to the window fixture a way to aim at picture pixels on the screen and a way to wait for a
// finished preview newer than a given one.
class PreviewOutline : public WindowFaults {
protected:
    // Picture pixel (x, y) on the screen.
    QPoint OnScreen(Point32 pixel)
    {
        // Scales by drawn over picture size and adds the picture's place in the view: column 300
        // of 1600, drawn 800 wide, is 150 pixels from the left edge.
        const PictureLayout layout = frame_->view().Layout();
        return QPoint(layout.left + int(double(pixel.x) * layout.width / frame_->view().pictureWidth()),
                      layout.top + int(double(pixel.y) * layout.height / frame_->view().pictureHeight()));
    }
    // What a finished preview covered (the window lets the frame go with the next one).
    struct Seen {
        std::uint64_t generation = 0;
        PreviewRegion region;
    };
    // A frame counts once its generation is above `after` and its last iteration is done. Passing
    // the generation seen last keeps an old frame from being taken for the new one; 0 accepts the
    // first. Gives nothing when the wait runs out.
    std::optional<Seen> WaitForFrame(std::uint64_t after)
    {
        if (!WaitUntil([&] {
                return frame_->previewFrame() != nullptr && frame_->previewFrame()->generation > after &&
                       frame_->previewFrame()->done == frame_->previewFrame()->count;
            }))
            return std::nullopt;
        return Seen{frame_->previewFrame()->generation, frame_->previewFrame()->region};
    }
};

TEST_F(PreviewOutline, RegionSmallerThanTheViewIsOutlinedLabelledAndMoved)
{
    Create();
    // A fixed budget makes the region's size independent of the machine's speed. 200,000 is far
    // below the picture's 1600 * 1200 = 1,920,000 pixels, so only part of it can be previewed.
    frame_->SetFixedPreviewBudget(200'000);
    frame_->OpenFile(WriteBmpPicture(QStringLiteral("outline.bmp"), 1600, 1200));
    CChildView& view = frame_->view();
    ASSERT_LT(view.zoom(), 1.0) << "fitted";
    // The result as drawn once the view has settled: the docks take their
    // sizes after the window shows, later on a loaded machine, so the layout
    // and the drawing must both hold still for a while.
    QImage before = Grab(view);
    PictureLayout layoutBefore = view.Layout();
    QElapsedTimer still;
    still.start();
    ASSERT_TRUE(WaitUntil([&] {
        QImage again = Grab(view);
        const PictureLayout now = view.Layout();
        // Any difference starts the 300 ms again, so both must stay the same for that long without
        // a break.
        if (again != before || now.left != layoutBefore.left || now.top != layoutBefore.top ||
            now.width != layoutBefore.width || now.height != layoutBefore.height)
            still.restart();
        before = std::move(again);
        layoutBefore = now;
        return still.elapsed() >= 300;
    }));
    EXPECT_EQ(frame_->histogramDock()->windowTitle(), QStringLiteral("Histogram of the picture"));
    Panel().previewCheck()->click();
    const std::optional<Seen> firstFrame = WaitForFrame(0);
    ASSERT_TRUE(firstFrame.has_value());
    const Seen first = *firstFrame; // the window lets it go with the next one
    ASSERT_TRUE(first.region.partial);
    const Rect32 shown = first.region.shown;
    EXPECT_LE(std::int64_t(first.region.filtered.right - first.region.filtered.left) *
                  (first.region.filtered.bottom - first.region.filtered.top),
              200'000);
    ASSERT_TRUE(view.previewOutline().has_value());
    const std::optional<Rect32> outline = view.PreviewOutlineOnScreen();
    ASSERT_TRUE(outline.has_value());

    const QImage shot = Grab(view);
    const int midY = (outline->top + outline->bottom) / 2, midX = (outline->left + outline->right) / 2;
    // The lines are drawn outside the region and cover none of it. The right and bottom edges are
    // exclusive, so pixel `right` is already outside, while on the left the first pixel outside is
    // left - 1.
    EXPECT_EQ(shot.pixel(outline->left - 1, midY), qRgb(255, 255, 255)) << "light line just outside the region";
    EXPECT_EQ(shot.pixel(outline->left - 2, midY), qRgb(38, 38, 38)) << "dark line outside it";
    EXPECT_EQ(shot.pixel(outline->right, midY), qRgb(255, 255, 255));
    EXPECT_EQ(shot.pixel(midX, outline->bottom), qRgb(255, 255, 255));
    // The label: a dark plate just above the region's top-left corner.
    EXPECT_EQ(shot.pixel(outline->left + 1, outline->top - 4), qRgb(40, 40, 40)) << "labelled";
    // (9, 9) is where the label for a preview of the whole view is looked for at the end of this
    // test.
    EXPECT_NE(shot.pixel(9, 9), qRgb(40, 40, 40)) << "no label naming the whole view a preview";
    // The rest of the view is the result as before.
    const PictureLayout layout = view.Layout();
    // Pixels of the two grabs can be paired by a plain shift only if the picture is drawn at the
    // same size in both.
    ASSERT_EQ(layout.width, layoutBefore.width);
    // Leads from a point in the new grab to the same picture point in the old one: a picture that
    // moved from left 20 to 17 gives a shift of 3.
    const QPoint shift(layoutBefore.left - layout.left, layoutBefore.top - layout.top);
    const QPoint far(layout.left + 5, layout.top + 5);
    EXPECT_EQ(shot.pixel(far), before.pixel(far + shift));
    // Three more corners of the picture and two points just beyond the region, ten pixels out to
    // clear the outline.
    for (const QPoint elsewhere : {QPoint(layout.left + layout.width - 6, layout.top + 5),
                                   QPoint(layout.left + 5, layout.top + layout.height - 6),
                                   QPoint(layout.left + layout.width - 6, layout.top + layout.height - 6),
                                   QPoint(outline->right + 10, midY), QPoint(midX, outline->bottom + 10)}) {
        EXPECT_EQ(shot.pixel(elsewhere), before.pixel(elsewhere + shift)) << "the result beside the region";
    }
    // A patch of 20 x 20 is compared, because the filter may leave a single pixel as it was.
    EXPECT_NE(shot.copy(outline->left + 5, outline->top + 5, 20, 20),
              before.copy(outline->left + 5 + shift.x(), outline->top + 5 + shift.y(), 20, 20))
        << "the preview inside it";
    EXPECT_EQ(frame_->histogramDock()->windowTitle(), QStringLiteral("Histogram of the preview region"));
    EXPECT_TRUE(frame_->readyLabel()->text().contains(QStringLiteral("outlined region")))
        << frame_->readyLabel()->text().toStdString();

    // A click elsewhere previews there.
    const Point32 target{300, 250};
    QTest::mouseClick(&view, Qt::LeftButton, {}, OnScreen(target));
    const std::optional<Seen> clickedFrame = WaitForFrame(first.generation);
    ASSERT_TRUE(clickedFrame.has_value());
    const Seen clicked = *clickedFrame;
    // One screen pixel covers more than one picture pixel here, so the click cannot hit the target
    // exactly.
    EXPECT_NEAR((clicked.region.shown.left + clicked.region.shown.right) / 2, target.x, 4);
    EXPECT_NEAR((clicked.region.shown.top + clicked.region.shown.bottom) / 2, target.y, 4);
    EXPECT_EQ(clicked.region.shown.right - clicked.region.shown.left, shown.right - shown.left) << "same size";

    // Dragging its frame moves it by as much.
    const std::optional<Rect32> at = view.PreviewOutlineOnScreen();
    ASSERT_TRUE(at.has_value());
    // The light line just left of the region, half-way down: the drag has to start on the frame,
    // as a press elsewhere has another meaning.
    const QPoint grab(at->left - 1, (at->top + at->bottom) / 2);
    QTest::mousePress(&view, Qt::LeftButton, {}, grab);
    // A step on the way, so the drag arrives as a movement and not as a single jump.
    QTest::mouseMove(&view, grab + QPoint(40, 30));
    QTest::mouseMove(&view, grab + QPoint(80, 60));
    QTest::mouseRelease(&view, Qt::LeftButton, {}, grab + QPoint(80, 60));
    // Turns a distance on the screen into picture pixels: at half size, 80 pixels on the screen
    // are 160 in the picture.
    const double perScreenPixel = double(view.pictureWidth()) / layout.width;
    const std::optional<Seen> draggedFrame = WaitForFrame(clicked.generation);
    ASSERT_TRUE(draggedFrame.has_value());
    const Seen dragged = *draggedFrame;
    EXPECT_NEAR(dragged.region.shown.left - clicked.region.shown.left, 80 * perScreenPixel, 3);
    EXPECT_NEAR(dragged.region.shown.top - clicked.region.shown.top, 60 * perScreenPixel, 3);
    // The same gesture must not also pan the view.
    EXPECT_EQ(layout.scrollX, view.Layout().scrollX) << "the picture itself did not move";

    // With the whole visible part within the budget: all of it, no outline.
    frame_->SetFixedPreviewBudget(100'000'000);
    // A changed value is what brings the next preview, which then uses the larger budget.
    Panel().slider(3)->setValue(SliderPosition(kThreshold, 8.0));
    const std::optional<Seen> whole = WaitForFrame(dragged.generation);
    ASSERT_TRUE(whole.has_value());
    EXPECT_FALSE(whole->region.partial);
    EXPECT_EQ(whole->region.shown.right - whole->region.shown.left, 1600);
    EXPECT_FALSE(view.previewOutline().has_value());
    EXPECT_EQ(frame_->histogramDock()->windowTitle(), QStringLiteral("Histogram of the preview"));
    EXPECT_EQ(Grab(view).pixel(9, 9), qRgb(40, 40, 40)) << "labelled Preview as a whole";

    Panel().previewCheck()->click();
    // Read at once after the click: switching the preview off has to restore the title and remove
    // the outline without a wait.
    EXPECT_EQ(frame_->histogramDock()->windowTitle(), QStringLiteral("Histogram of the picture"));
    EXPECT_FALSE(view.previewOutline().has_value());
}

// The whole picture outside the budget at a fitted zoom, as the machine's
// measured speed sets it.
TEST_F(PreviewOutline, MeasuredBudgetSizesTheRegion)
{
    Create();
    frame_->OpenFile(WriteBmpPicture(QStringLiteral("measured.bmp"), 3000, 2000));
    Panel().previewCheck()->click();
    // No fixed budget is set in this test, so the region's size comes from the speed measured on
    // this machine.
    const std::optional<Seen> frame = WaitForFrame(0);
    ASSERT_TRUE(frame.has_value());
    const Rect32 f = frame->region.filtered;
    // Widened before multiplying, like the budgets it is compared with.
    const std::int64_t filtered = std::int64_t(f.right - f.left) * (f.bottom - f.top);
    // Whatever this machine's speed, the region is outlined exactly when it
    // is less than the picture, and never takes more than the bound.
    EXPECT_EQ(frame->region.partial, filtered < 3000 * 2000);
    // The view must draw an outline exactly when the frame says that it covers a part.
    EXPECT_EQ(frame_->view().previewOutline().has_value(), frame->region.partial);
    EXPECT_GT(filtered, 500'000);
    EXPECT_LE(filtered, kPreviewMostPixels);
}

} // namespace
} // namespace sorvane
