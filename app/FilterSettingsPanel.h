// The "Filter Settings" panel: sliders and fields for the filter's values, Preview and Apply.
#pragma once

#include "Settings.h"
#include "filter/FilterParameters.h"

#include <QWidget>

#include <array>
#include <functional>
#include <utility>
#include <vector>

class QAbstractSpinBox;
class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QListWidget;
class QPushButton;
class QSlider;
class QSpinBox;

namespace sorvane {

// Where a slider of kSliderSteps steps puts a value of `parameter`: evenly
// over its range, or evenly over its logarithm where the range spans a
// factor of 1000 or more (isotropy 1 to 10000 needs every decade).
inline constexpr int kSliderSteps = 1000;
int SliderPosition(const FloatParameter& parameter, double value);
double SliderValue(const FloatParameter& parameter, int position);

class CFilterSettingsPanel : public QWidget {
public:
    explicit CFilterSettingsPanel(QWidget* parent = nullptr);

    // The values shown; setting them calls no m_onChanged.
    const FilterSettings& values() const { return m_values; }
    void SetValues(const FilterSettings& values);
    bool previewOn() const;
    void SetPreviewOn(bool on);
    // "Preview", "Previewing... 2 of 5" and the like, under the switch.
    void SetPreviewStatus(const QString& text);
    void SetApplyEnabled(bool enabled);
    // Takes a value typed into a field but not yet entered, as Enter would.
    void CommitTyping();

    // A value was changed by the user.
    std::function<void()> m_onChanged;
    // The Preview switch was turned.
    std::function<void(bool)> m_onPreviewToggled;
    // Apply was pressed.
    std::function<void()> m_onApply;

    // The presets listed under the values: each name, and whether it ships
    // with the program (read only). The selection is kept by name.
    struct PresetItem {
        QString name;
        bool shipped = false;
    };
    void SetPresets(const std::vector<PresetItem>& presets);
    // The selected preset's name, or empty.
    QString selectedPreset() const;
    void SelectPreset(const QString& name);
    // Applying one is greyed while the window is busy.
    void SetPresetApplyEnabled(bool enabled);
    // Use (or a double click) on the selected preset.
    std::function<void(const QString&)> m_onApplyPreset;
    // Add, Rename, Delete, Import or Export: the frame's command of that id,
    // on the selected preset.
    std::function<void(int)> m_onPresetCommand;

    // The controls, for tests, in the order of kFloatFields.
    QSlider* slider(int index) const { return m_sliders[index]; }
    QDoubleSpinBox* field(int index) const { return m_fields[index]; }
    QSpinBox* iterationsField() const { return m_iterations; }
    QCheckBox* spaceControlCheck() const { return m_spaceControl; }
    QCheckBox* monochromeCheck() const { return m_monochrome; }
    QCheckBox* previewCheck() const { return m_preview; }
    QPushButton* applyButton() const { return m_apply; }
    QLabel* previewStatus() const { return m_status; }
    QLabel* stableHint() const { return m_stableHint; }
    QListWidget* presetList() const { return m_presets; }
    QPushButton* usePresetButton() const { return m_usePreset; }
    // The button of frame command `id` (ID_PRESET_SAVE_AS ... ID_PRESET_EXPORT), or null.
    QPushButton* presetButton(int id) const;

private:
    float& Member(int index);
    // The value fields and the iterations field.
    std::array<QAbstractSpinBox*, kFloatFieldCount + 1> Fields() const;
    void Show(int draggedSlider = -1);
    void Changed(int draggedSlider = -1);
    void UpdatePresetButtons();

    FilterSettings m_values;
    bool m_showing = false; // values being put into the controls
    std::array<QSlider*, kFloatFieldCount> m_sliders{};
    std::array<QDoubleSpinBox*, kFloatFieldCount> m_fields{};
    QSpinBox* m_iterations = nullptr;
    QCheckBox* m_spaceControl = nullptr;
    QCheckBox* m_monochrome = nullptr;
    QCheckBox* m_preview = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_stableHint = nullptr;
    QPushButton* m_apply = nullptr;
    QListWidget* m_presets = nullptr;
    QPushButton* m_usePreset = nullptr;
    std::vector<std::pair<int, QPushButton*>> m_presetButtons;
    bool m_presetApplyEnabled = true;
};

// The float parameters in the panel's order (kFloatFields).
const FloatParameter& PanelParameter(int index);
// The hint beside the time-step fields of the panel and the Preferences
// dialog: up to which time step the sample pictures stayed stable.
QString StableTimeStepHint();

} // namespace sorvane
