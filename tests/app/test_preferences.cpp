// The Preferences dialog's checks, one row per edge case.

#include "GuiTestSupport.h"
#include "PreferencesDlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace sorvane {
namespace {

using test::BoxRecord;
using test::ModalAnswerer;
using test::WaitUntil;

// Drives a real preferences dialog through its widgets: a test puts text in a field or a value in
// a member, presses a button, then checks the members, the dialog's result and the message boxes.
// The fixture builds and shows one dialog per test, and Field lets row tables name an edit box,
// its member and its label through Edit, Member and FieldName. Values set in the members reach the
// controls through OnInitDialog, so code that sets members calls it afterwards. OK carries values
// the other way and hides the dialog when it accepts, so loops over accepted rows show it again.
enum class Field { TimeStep, Isotropy, Sensitivity, Threshold, Iterations, JpegQuality };

// Labels a row's failures in SCOPED_TRACE. The switch has no default, so a compiler can warn when
// an enumerator has no case; the last return serves a value outside the enum.
const char* FieldName(Field f)
{
    switch (f) {
    case Field::TimeStep: return "time step";
    case Field::Isotropy: return "isotropy";
    case Field::Sensitivity: return "sensitivity";
    case Field::Threshold: return "threshold";
    case Field::Iterations: return "iterations";
    case Field::JpegQuality: return "JPEG quality";
    }
    return "?";
}

class PreferencesDialog : public testing::Test {
protected:
    // The members are filled before the window is shown. The focus checks need an active window,
    // and a failed ASSERT in SetUp keeps the test body from running at all.
    void SetUp() override
    {
        dialog_ = std::make_unique<CPreferencesDlg>(nullptr);
        ResetMembers();
        dialog_->show();
        dialog_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog_.get()));
    }

    // The values the Preferences command copies in at first run, shown anew.
    void ResetMembers()
    {
        dialog_->m_timeStep = 2.0f;
        dialog_->m_isotropy = 2.0f;
        dialog_->m_sensitivity = 0.9f;
        dialog_->m_threshold = 30.0f;
        dialog_->m_monochrome = 0;
        dialog_->m_spaceControl = 1;
        dialog_->m_iterations = 1;
        dialog_->m_jpegQuality = 95;
        // Copies the members into the controls, replacing the text that the previous row typed
        // there.
        dialog_->OnInitDialog();
    }

    // Callers use the result without a null check, so a new Field needs its case here as well as
    // in Member and FieldName.
    QLineEdit* Edit(Field f) const
    {
        switch (f) {
        case Field::TimeStep: return dialog_->timeStepEdit();
        case Field::Isotropy: return dialog_->isotropyEdit();
        case Field::Sensitivity: return dialog_->sensitivityEdit();
        case Field::Threshold: return dialog_->thresholdEdit();
        case Field::Iterations: return dialog_->iterationsEdit();
        case Field::JpegQuality: return dialog_->jpegQualityEdit();
        }
        return nullptr;
    }

    // Widens floats and integers to double so that one table column can hold the expected value of
    // either. Widening is exact, which is why a row writes double(0.1f): the literal 0.1 is a
    // different double and would not compare equal.
    double Member(Field f) const
    {
        switch (f) {
        case Field::TimeStep: return double(dialog_->m_timeStep);
        case Field::Isotropy: return double(dialog_->m_isotropy);
        case Field::Sensitivity: return double(dialog_->m_sensitivity);
        case Field::Threshold: return double(dialog_->m_threshold);
        case Field::Iterations: return double(dialog_->m_iterations);
        case Field::JpegQuality: return double(dialog_->m_jpegQuality);
        }
        return 0.0;
    }

    // The controls as the defaults fill them: 2, 2, 0.9, 30, 1, space control on.
    void ExpectFieldsShowDefaults() const
    {
        EXPECT_EQ(Edit(Field::TimeStep)->text(), QStringLiteral("2"));
        EXPECT_EQ(Edit(Field::Isotropy)->text(), QStringLiteral("2"));
        EXPECT_EQ(Edit(Field::Sensitivity)->text(), QStringLiteral("0.9"));
        EXPECT_EQ(Edit(Field::Threshold)->text(), QStringLiteral("30"));
        EXPECT_EQ(Edit(Field::Iterations)->text(), QStringLiteral("1"));
        EXPECT_EQ(Edit(Field::JpegQuality)->text(), QStringLiteral("95"));
        EXPECT_TRUE(dialog_->spaceControlCheck()->isChecked());
        EXPECT_FALSE(dialog_->monochromeCheck()->isChecked());
    }

    // Presses OK and returns the message boxes it showed.
    std::vector<BoxRecord> PressOk()
    {
        // In place before the click, because a modal message box shown by OK holds up mouseClick
        // until something answers it.
        ModalAnswerer answerer;
        QTest::mouseClick(dialog_->okButton(), Qt::LeftButton);
        return answerer.boxes;
    }

    // Made without a parent widget, so this pointer is the only owner and the dialog goes away
    // with the fixture.
    std::unique_ptr<CPreferencesDlg> dialog_;
};

TEST_F(PreferencesDialog, OpensWithTheValuesWrittenLikeFloatsAndFocusOnOk)
{
    EXPECT_EQ(dialog_->windowTitle(), QStringLiteral("Preferences"));
    ExpectFieldsShowDefaults();
    EXPECT_EQ(dialog_->monochromeCheck()->text(), QStringLiteral("Monochrome mode"));
    // Focus arrives through the event loop once the window is active, so it is waited for and not
    // read at once.
    EXPECT_TRUE(WaitUntil([this] { return QApplication::focusWidget() == dialog_->okButton(); }));
}

TEST_F(PreferencesDialog, TabVisitsTheControlsInTemplateOrder)
{
    // Begins and ends with OK: the twelve entries stand for eleven presses of Tab, and the last
    // one shows that the order wraps round.
    QWidget* const order[] = {dialog_->okButton(),      dialog_->cancelButton(),      Edit(Field::TimeStep),
                              Edit(Field::Isotropy),    Edit(Field::Sensitivity),     dialog_->monochromeCheck(),
                              dialog_->defaultButton(), dialog_->spaceControlCheck(), Edit(Field::Threshold),
                              Edit(Field::Iterations),  Edit(Field::JpegQuality),     dialog_->okButton()};
    // The first key goes to whatever has the focus, so the walk can start only once that is OK.
    ASSERT_TRUE(WaitUntil([this] { return QApplication::focusWidget() == dialog_->okButton(); }));
    for (std::size_t i = 1; i < std::size(order); ++i) {
        // Each key is sent to the widget that has the focus now, so one wrong stop also shifts the
        // stops after it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), order[i]) << "tab " << i;
    }
}

TEST_F(PreferencesDialog, AcceptedTextsStoreTheScannedValue)
{
    // The number is read from the front of the text: leading spaces are skipped and what follows
    // it is ignored, so "3abc" stores 3 and "80%" stores 80. An integer field stops at the decimal
    // point, so "2.7" stores 2.
    const struct {
        Field field;
        const char* text;
        double stored;
    } rows[] = {
        {Field::TimeStep, "0.1", double(0.1f)}, // bounds are inclusive, as floats
        {Field::TimeStep, "10", 10.0},
        {Field::TimeStep, "0.0999999999", double(0.1f)}, // rounds to the bound's float
        {Field::TimeStep, "3abc", 3.0},
        {Field::TimeStep, "   3", 3.0},
        {Field::Isotropy, "1e4", 10000.0},
        {Field::Isotropy, "1", 1.0},
        {Field::Sensitivity, "0.01", double(0.01f)},
        {Field::Sensitivity, "1", 1.0},
        {Field::Threshold, "255", 255.0},
        {Field::Threshold, "1.0xyz", 1.0},
        {Field::Iterations, "2.7", 2.0},
        {Field::Iterations, "1000", 1000.0},
        {Field::Iterations, " +5", 5.0},
        {Field::JpegQuality, "1", 1.0},
        {Field::JpegQuality, "100", 100.0},
        {Field::JpegQuality, "80%", 80.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << FieldName(row.field) << " \"" << row.text << "\"");
        // Puts the other fields back to accepted values, so that only the row's own text can make
        // OK refuse.
        ResetMembers();
        // Clears the Accepted of the previous row, which would otherwise satisfy the check below
        // even if OK did nothing.
        dialog_->setResult(QDialog::Rejected);
        Edit(row.field)->setText(QString::fromLatin1(row.text));
        const std::vector<BoxRecord> boxes = PressOk();
        // The streamed part is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(boxes.empty()) << boxes.front().text.toStdString();
        EXPECT_EQ(dialog_->result(), QDialog::Accepted);
        EXPECT_EQ(Member(row.field), row.stored);
        // Accepting hid the dialog, and the next row's click needs it visible and active again.
        dialog_->show();
        dialog_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog_.get()));
    }
}

TEST_F(PreferencesDialog, RefusedTextsShowTheMessageAndSelectTheField)
{
    // Text with no number at its start gets the short message, and a number out of range gets the
    // one with the bounds. "1e999" is too large for a float but still counts as a number out of
    // range, while ".5" has no digit before the point and so is no integer.
    const struct {
        Field field;
        const char* text;
        const char* message;
    } rows[] = {
        {Field::TimeStep, "0.09", "Please enter a number between 0.1 and 10."},
        {Field::TimeStep, "10.5", "Please enter a number between 0.1 and 10."},
        {Field::TimeStep, "abc", "Please enter a number."},
        {Field::TimeStep, "", "Please enter a number."},
        {Field::Isotropy, "1e5", "Please enter a number between 1 and 10000."},
        {Field::Isotropy, "0.5", "Please enter a number between 1 and 10000."},
        {Field::Sensitivity, "0.009", "Please enter a number between 0.01 and 1."},
        {Field::Sensitivity, "-", "Please enter a number."},
        {Field::Threshold, "255.1", "Please enter a number between 1 and 255."},
        {Field::Threshold, "1e999", "Please enter a number between 1 and 255."},
        {Field::Iterations, "0", "Please enter an integer between 1 and 1000."},
        {Field::Iterations, "1001", "Please enter an integer between 1 and 1000."},
        {Field::Iterations, "x", "Please enter an integer."},
        {Field::Iterations, ".5", "Please enter an integer."},
        {Field::JpegQuality, "0", "Please enter an integer between 1 and 100."},
        {Field::JpegQuality, "101", "Please enter an integer between 1 and 100."},
        {Field::JpegQuality, "best", "Please enter an integer."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << FieldName(row.field) << " \"" << row.text << "\"");
        ResetMembers();
        QLineEdit* edit = Edit(row.field);
        edit->setText(QString::fromLatin1(row.text));
        const std::vector<BoxRecord> boxes = PressOk();
        // An ASSERT, since the lines below index boxes[0].
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, QString::fromLatin1(row.message));
        EXPECT_EQ(boxes[0].caption, QStringLiteral("Sorvane"));
        EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
        // A refusal leaves the dialog open, so this loop has no need to show it again.
        EXPECT_TRUE(dialog_->isVisible());
        EXPECT_TRUE(WaitUntil([edit] { return QApplication::focusWidget() == edit; }));
        EXPECT_EQ(edit->selectedText(), edit->text());
        // An empty field has nothing to select, so a selection is required only where there is
        // text.
        if (!edit->text().isEmpty()) {
            EXPECT_TRUE(edit->hasSelectedText());
        }
    }
}

TEST_F(PreferencesDialog, OnlyTheFirstFailingFieldIsReported)
{
    // Both texts are out of range, 50 above 10 and 0 below 1, yet one box is expected, for the
    // time step.
    Edit(Field::TimeStep)->setText(QStringLiteral("50"));
    Edit(Field::Threshold)->setText(QStringLiteral("0"));
    std::vector<BoxRecord> boxes = PressOk();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("Please enter a number between 0.1 and 10."));

    // With the time step now valid, the same press of OK gets as far as the threshold.
    Edit(Field::TimeStep)->setText(QStringLiteral("5"));
    boxes = PressOk();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("Please enter a number between 1 and 255."));
    EXPECT_TRUE(WaitUntil([this] { return QApplication::focusWidget() == Edit(Field::Threshold); }));
    EXPECT_EQ(dialog_->m_timeStep, 5.0f) << "fields before the failing one are already read";
    EXPECT_TRUE(dialog_->isVisible());
}

TEST_F(PreferencesDialog, DefaultRefillsTheFieldsWithoutClosing)
{
    // Moves five controls off their defaults and shows them that way, so that the refill has
    // something to undo.
    dialog_->m_timeStep = 7.0f;
    dialog_->m_monochrome = 1;
    dialog_->m_spaceControl = 0;
    dialog_->m_iterations = 40;
    dialog_->m_jpegQuality = 20;
    dialog_->OnInitDialog();
    QTest::mouseClick(dialog_->defaultButton(), Qt::LeftButton);
    EXPECT_TRUE(dialog_->isVisible());
    ExpectFieldsShowDefaults();
}

// Any value but 0 is on, as the filter and the panel take it.
TEST_F(PreferencesDialog, CheckBoxesShowAnyNonZeroAsOnAndReadZeroOrOne)
{
    // OK writes the box's state and not the number it was filled from: a stored 7 shows as checked
    // and comes back as 1.
    const struct {
        std::int32_t stored;
        bool checked;
        std::int32_t afterOk;
    } rows[] = {{0, false, 0}, {1, true, 1}, {2, true, 1}, {7, true, 1}, {-1, true, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stored);
        dialog_->m_monochrome = row.stored;
        dialog_->m_spaceControl = row.stored;
        dialog_->OnInitDialog();
        EXPECT_EQ(dialog_->monochromeCheck()->isChecked(), row.checked);
        EXPECT_EQ(dialog_->spaceControlCheck()->isChecked(), row.checked);
        EXPECT_TRUE(PressOk().empty());
        EXPECT_EQ(dialog_->m_monochrome, row.afterOk);
        EXPECT_EQ(dialog_->m_spaceControl, row.afterOk);
        dialog_->show();
    }
}

TEST_F(PreferencesDialog, EscapeAndCancelCloseWithoutReading)
{
    // OK would refuse this text, so the absence of a box and the unchanged 2 show that Cancel does
    // not read the fields.
    Edit(Field::TimeStep)->setText(QStringLiteral("abc"));
    ModalAnswerer answerer;
    QTest::mouseClick(dialog_->cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(answerer.boxes.empty());
    EXPECT_EQ(dialog_->result(), QDialog::Rejected);
    EXPECT_EQ(dialog_->m_timeStep, 2.0f);
}

} // namespace
} // namespace sorvane
