// The Preferences dialog: the filter's parameters, iterations and JPEG quality.
#pragma once

#include "filter/FilterParameters.h"

#include <QDialog>

#include <cstdint>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace sorvane {

// The fields' ranges, inclusive, from the one record of the parameters.
inline constexpr float kTimeStepMin = kTimeStep.low, kTimeStepMax = kTimeStep.high;
inline constexpr float kIsotropyMin = kIsotropy.low, kIsotropyMax = kIsotropy.high;
inline constexpr float kSensitivityMin = kSensitivity.low, kSensitivityMax = kSensitivity.high;
inline constexpr float kThresholdMin = kThreshold.low, kThresholdMax = kThreshold.high;
inline constexpr std::int32_t kIterationsMin = kIterationsLow, kIterationsMax = kIterationsHigh;
inline constexpr std::int32_t kJpegQualityMin = 1, kJpegQualityMax = 100, kDefaultJpegQuality = 95;

// Edits the filter parameters, the monochrome switch, the iteration count and
// the quality JPEG pictures are saved with.
// The caller sets every member before exec() and reads them after Accepted.
class CPreferencesDlg : public QDialog {
public:
    explicit CPreferencesDlg(QWidget* parent);

    float m_timeStep = 0.0f;
    float m_isotropy = 0.0f;
    float m_sensitivity = 0.0f;
    float m_threshold = 0.0f;
    std::int32_t m_monochrome = 0;
    std::int32_t m_spaceControl = 0;
    std::int32_t m_iterations = 0;
    std::int32_t m_jpegQuality = kDefaultJpegQuality;

    // Fills the controls from the members (false) or reads and checks them in
    // field order (true); false when a check failed and its message was shown.
    bool DoDataExchange(bool saveAndValidate);
    void OnDefault();

    // Fills the controls and puts the focus on OK; exec() calls it through
    // showEvent, tests may call it before show().
    void OnInitDialog();

    QLineEdit* timeStepEdit() const { return m_editTimeStep; }
    QLineEdit* isotropyEdit() const { return m_editIsotropy; }
    QLineEdit* sensitivityEdit() const { return m_editSensitivity; }
    QLineEdit* thresholdEdit() const { return m_editThreshold; }
    QLineEdit* iterationsEdit() const { return m_editIterations; }
    QLineEdit* jpegQualityEdit() const { return m_editJpegQuality; }
    QCheckBox* monochromeCheck() const { return m_checkMonochrome; }
    QCheckBox* spaceControlCheck() const { return m_checkSpaceControl; }
    QPushButton* okButton() const { return m_buttonOk; }
    QPushButton* cancelButton() const { return m_buttonCancel; }
    QPushButton* defaultButton() const { return m_buttonDefault; }
    QLabel* stableHint() const { return m_stableHint; }

    void accept() override; // OK: closes only when every field passes

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool ExchangeFloat(bool save, QLineEdit* edit, float& member, float low, float high);
    bool ExchangeInt(bool save, QLineEdit* edit, std::int32_t& member, std::int32_t low, std::int32_t high);
    void ExchangeCheck(bool save, QCheckBox* box, std::int32_t& member);
    void Fail(QLineEdit* edit, const QString& message);

    QPushButton* m_buttonOk;
    QPushButton* m_buttonCancel;
    QLineEdit* m_editTimeStep;
    QLineEdit* m_editIsotropy;
    QLineEdit* m_editSensitivity;
    QCheckBox* m_checkMonochrome;
    QPushButton* m_buttonDefault;
    QCheckBox* m_checkSpaceControl;
    QLineEdit* m_editThreshold;
    QLineEdit* m_editIterations;
    QLineEdit* m_editJpegQuality;
    QLabel* m_stableHint;
    bool m_initialised = false;
};

} // namespace sorvane
