// The Preferences dialog: the filter's parameters, iterations and JPEG quality.

#include "PreferencesDlg.h"

#include "DialogUnits.h"
#include "FieldText.h"
#include "FilterSettingsPanel.h"
#include "MessageBox.h"
#include "filter/FilterParameters.h"
#include "state/FilterRun.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <iterator>

namespace sorvane {
namespace {

// Lays out a fixed-size settings dialog by hand and moves values between its public members and
// its controls. One set of exchange functions works in both directions: with false it writes
// members into controls, on the first show and after Default; with true it reads and checks the
// fields when OK is pressed. A failed check shows a message, returns the focus to the field and
// stops the exchange, so the dialog stays open. Callers must set the members before the first
// show, as later shows do not fill the controls again.
QString Text(const std::string& s)
{
    return QString::fromStdString(s);
}

} // namespace

CPreferencesDlg::CPreferencesDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Preferences"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // Every rectangle below goes through this converter, which is built from the dialog's font as
    // it is here; a font set later would not move the controls.
    const DialogUnits du(font());

    // Group boxes first, so the controls they enclose are drawn above them.
    auto* groupParameters = new QGroupBox(QStringLiteral("Parameters"), this);
    groupParameters->setGeometry(du.rect(3, 3, 89, 66));
    auto* groupSpace = new QGroupBox(QStringLiteral("Space control"), this);
    groupSpace->setGeometry(du.rect(3, 69, 89, 42));
    auto* groupGeneral = new QGroupBox(QStringLiteral("General"), this);
    groupGeneral->setGeometry(du.rect(3, 111, 90, 41));
    auto* groupSaving = new QGroupBox(QStringLiteral("Saving"), this);
    groupSaving->setGeometry(du.rect(3, 152, 90, 30));

    m_buttonOk = new QPushButton(QStringLiteral("OK"), this);
    m_buttonOk->setGeometry(du.rect(97, 7, 50, 14));
    // Enter in a field presses this button, and so goes through the checks in accept().
    m_buttonOk->setDefault(true);
    m_buttonCancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_buttonCancel->setGeometry(du.rect(97, 24, 50, 14));

    const auto edit = [&](int x, int y) {
        auto* e = new QLineEdit(this);
        e->setGeometry(du.rect(x, y, 40, 14));
        return e;
    };
    const auto label = [&](const char* text, int x, int y, int w, int h) {
        auto* l = new QLabel(QString::fromLatin1(text), this);
        QRect r = du.rect(x, y, w, h);
        // The given size is only a minimum: where the font needs more room, the size hint wins and
        // the text is not cut off.
        r.setWidth(std::max(r.width(), l->sizeHint().width()));
        r.setHeight(std::max(r.height(), l->sizeHint().height()));
        l->setGeometry(r);
        return l;
    };
    const auto check = [&](const char* text, int x, int y, int w, int h) {
        auto* c = new QCheckBox(QString::fromLatin1(text), this);
        QRect r = du.rect(x, y, w, h);
        r.setWidth(std::max(r.width(), c->sizeHint().width()));
        r.setHeight(std::max(r.height(), c->sizeHint().height()));
        c->setGeometry(r);
        return c;
    };

    m_editTimeStep = edit(8, 14);
    label("Time step", 54, 17, 32, 8)->setBuddy(m_editTimeStep);
    m_editIsotropy = edit(8, 32);
    label("Isotropy", 54, 35, 28, 8)->setBuddy(m_editIsotropy);
    m_editSensitivity = edit(8, 50);
    label("Sensitivity", 54, 53, 34, 8)->setBuddy(m_editSensitivity);
    m_checkMonochrome = check("Monochrome mode", 8, 139, 72, 10);
    m_buttonDefault = new QPushButton(QStringLiteral("Default"), this);
    m_buttonDefault->setGeometry(du.rect(97, 139, 50, 14));
    m_checkSpaceControl = check("Enable space control", 8, 80, 82, 10);
    m_editThreshold = edit(8, 92);
    label("Threshold", 54, 96, 32, 8)->setBuddy(m_editThreshold);
    m_editIterations = edit(8, 122);
    label("Iterations", 54, 125, 32, 8)->setBuddy(m_editIterations);
    m_editJpegQuality = edit(8, 163);
    label("JPEG quality", 54, 166, 36, 8)->setBuddy(m_editJpegQuality);
    // Beside the parameters, below Cancel (the nearest free place to the
    // time step): how far the time step went without a run going unstable.
    // A hint, not a limit.
    m_stableHint = new QLabel(
        QStringLiteral("Time steps up to %1 stayed stable over 100 iterations").arg(QLatin1String(kStableTimeStepText)),
        this);
    m_stableHint->setWordWrap(true);
    m_stableHint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Disabled only to draw the text greyed, since the label takes no input.
    m_stableHint->setEnabled(false);
    m_stableHint->setGeometry(du.rect(97, 44, 50, 40));
    m_stableHint->setToolTip(StableTimeStepHint());
    m_editTimeStep->setToolTip(StableTimeStepHint());

    // The Tab key follows the order of the controls above.
    QWidget* const tabOrder[] = {m_buttonOk,        m_buttonCancel,    m_editTimeStep,   m_editIsotropy,
                                 m_editSensitivity, m_checkMonochrome, m_buttonDefault,  m_checkSpaceControl,
                                 m_editThreshold,   m_editIterations,  m_editJpegQuality};
    // Each step links one neighbouring pair, so the bound stops one short of the end: eleven
    // controls give ten links.
    for (std::size_t i = 0; i + 1 < std::size(tabOrder); ++i)
        setTabOrder(tabOrder[i], tabOrder[i + 1]);

    // Leaves a small margin: the buttons end at 97 + 50 = 147 of 150 units across, the last group
    // at 152 + 30 = 182 of 186 down.
    setFixedSize(du.x(150), du.y(186));

    connect(m_buttonOk, &QPushButton::clicked, this, &CPreferencesDlg::accept);
    connect(m_buttonCancel, &QPushButton::clicked, this, &CPreferencesDlg::reject);
    connect(m_buttonDefault, &QPushButton::clicked, this, &CPreferencesDlg::OnDefault);
}

// A caller that runs this before show() sets m_initialised too, so showEvent does not fill the
// controls a second time.
void CPreferencesDlg::OnInitDialog()
{
    DoDataExchange(false);
    m_buttonOk->setFocus(Qt::OtherFocusReason);
    m_initialised = true;
}

void CPreferencesDlg::showEvent(QShowEvent* event)
{
    // Show events also arrive when a minimised window is restored; without the flag, text typed
    // but not yet accepted would be overwritten.
    if (!m_initialised)
        OnInitDialog();
    QDialog::showEvent(event);
}

void CPreferencesDlg::accept()
{
    // After a refusal the members checked so far already hold the new values, and the refused
    // field's member may too. That is why the members count only after Accepted.
    if (DoDataExchange(true))
        QDialog::accept();
}

// The && chain stops at the first field that fails, so one message appears at a time and later
// members stay as they were. When filling, each call returns true and the whole chain runs. The
// check boxes cannot fail, so the comma operator turns their void calls into true.
bool CPreferencesDlg::DoDataExchange(bool save)
{
    // Each field is read and checked before the next one is read.
    return ExchangeFloat(save, m_editTimeStep, m_timeStep, kTimeStep.low, kTimeStep.high) &&
           ExchangeFloat(save, m_editIsotropy, m_isotropy, kIsotropy.low, kIsotropy.high) &&
           ExchangeFloat(save, m_editSensitivity, m_sensitivity, kSensitivity.low, kSensitivity.high) &&
           ExchangeFloat(save, m_editThreshold, m_threshold, kThreshold.low, kThreshold.high) &&
           ExchangeInt(save, m_editIterations, m_iterations, kIterationsLow, kIterationsHigh) &&
           ExchangeInt(save, m_editJpegQuality, m_jpegQuality, kJpegQualityMin, kJpegQualityMax) &&
           (ExchangeCheck(save, m_checkMonochrome, m_monochrome), true) &&
           (ExchangeCheck(save, m_checkSpaceControl, m_spaceControl), true);
}

bool CPreferencesDlg::ExchangeFloat(bool save, QLineEdit* edit, float& member, float low, float high)
{
    if (!save) {
        edit->setText(Text(FormatFloat(member)));
        return true;
    }
    const std::optional<double> scanned = ScanDouble(edit->text().toStdString());
    if (!scanned) {
        Fail(edit, QStringLiteral("Please enter a number."));
        return false;
    }
    // Narrowed before the comparison so that value and limits have the same precision. With a
    // limit of 0.7f, which is slightly below 0.7, a typed 0.7 would be refused as a double but
    // equals the limit as a float.
    member = static_cast<float>(*scanned);
    // Written as a negated "inside" test because comparisons with NaN are false: NaN is refused
    // here, while "below low or above high" would let it pass.
    if (!(member >= low && member <= high)) {
        Fail(edit, QStringLiteral("Please enter a number between %1 and %2.")
                       .arg(Text(FormatFloat(low)), Text(FormatFloat(high))));
        return false;
    }
    return true;
}

bool CPreferencesDlg::ExchangeInt(bool save, QLineEdit* edit, std::int32_t& member, std::int32_t low, std::int32_t high)
{
    if (!save) {
        edit->setText(QString::number(member));
        return true;
    }
    const std::optional<std::int32_t> scanned = ScanInt(edit->text().toStdString());
    if (!scanned) {
        Fail(edit, QStringLiteral("Please enter an integer."));
        return false;
    }
    member = *scanned;
    // Both limits are allowed values; integers have no NaN, so the plain outside test is enough.
    if (member < low || member > high) {
        Fail(edit, QStringLiteral("Please enter an integer between %1 and %2.").arg(low).arg(high));
        return false;
    }
    return true;
}

void CPreferencesDlg::ExchangeCheck(bool save, QCheckBox* box, std::int32_t& member)
{
    if (save) {
        // Saving stores exactly 1 or 0, so a member that came in as 5 leaves as 1 if the box stays
        // ticked.
        member = box->isChecked() ? 1 : 0;
        return;
    }
    // Any stored value but 0 is on, as the filter and the panel take it.
    box->setChecked(member != 0);
}

void CPreferencesDlg::Fail(QLineEdit* edit, const QString& message)
{
    ShowMessageBox(this, QMessageBox::Warning, message);
    // The box took the activation; take it back before moving the focus.
    activateWindow();
    edit->setFocus(Qt::OtherFocusReason);
    // With the whole text selected, the next keystroke replaces the refused entry.
    edit->selectAll();
}

// Replaces the members first and then refills the controls from them, so whatever was typed is
// dropped unchecked. The dialog stays open, and Cancel does not bring the members' earlier values
// back.
void CPreferencesDlg::OnDefault()
{
    m_timeStep = kDefaultTimeStep;
    m_isotropy = kDefaultIsotropy;
    m_spaceControl = kDefaultSpaceControl ? 1 : 0;
    m_monochrome = kDefaultMonochrome;
    m_sensitivity = kDefaultSensitivity;
    m_iterations = kDefaultIterations;
    m_threshold = kDefaultThreshold;
    m_jpegQuality = kDefaultJpegQuality;
    DoDataExchange(false);
}

} // namespace sorvane
