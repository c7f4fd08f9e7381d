// The "Filter Settings" panel: sliders and fields for the filter's values, Preview and Apply.
#include "FilterSettingsPanel.h"

#include "Commands.h"
#include "PreferencesDlg.h"
#include "state/FilterRun.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace sorvane {
namespace {

// A field's typing, once entered, is no longer the field's to undo: Ctrl+Z
// goes back to undoing the picture.
void ForgetTyping(QAbstractSpinBox* field)
{
    // A spin box keeps its text in a child line edit, found here by type. With no undo or redo
    // steps there is nothing to forget.
    auto* edit = field->findChild<QLineEdit*>();
    if (edit == nullptr || (!edit->isUndoAvailable() && !edit->isRedoAvailable()))
        return;
    // Setting the text anew clears the field's own undo history.
    const QSignalBlocker quiet(edit);
    // setText moves the cursor to the end, so its place is saved and put back.
    const int at = edit->cursorPosition();
    edit->setText(edit->text());
    edit->setCursorPosition(at);
}

// Picks the scale for both directions of the slider. A range of 1 to 10000 has the ratio 10000 and
// is logarithmic; one of 0.5 to 100 has the ratio 200 and stays linear.
bool Logarithmic(const FloatParameter& parameter)
{
    return double(parameter.high) / double(parameter.low) >= 1000.0;
}

// Digits after the point in the field: finer than one slider step anywhere
// on the slider, so the field names the value each position gives.
int Decimals(const FloatParameter& parameter)
{
    return parameter.decimals;
}

} // namespace

QString StableTimeStepHint()
{
    return QStringLiteral("At the default settings the sample pictures stayed stable over 100 iterations with time "
                          "steps up to %1; a larger one can make a run go unstable, which stops it.")
        .arg(QLatin1String(kStableTimeStepText));
}

// The index is not checked: it must lie from 0 to kFloatFieldCount - 1.
const FloatParameter& PanelParameter(int index)
{
    return *kFloatFields[index].parameter;
}

int SliderPosition(const FloatParameter& parameter, double value)
{
    const double low = parameter.low, high = parameter.high;
    // Clamped first, so that the position stays within 0 to kSliderSteps and nothing below the low
    // end reaches the logarithm.
    value = std::clamp(value, low, high);
    // The share of the way from low to high. On 1 to 10000 the value 100 gives log(100) /
    // log(10000) = 0.5, hence position 500.
    const double t =
        Logarithmic(parameter) ? std::log(value / low) / std::log(high / low) : (value - low) / (high - low);
    return int(std::lround(t * kSliderSteps));
}

// The reverse of SliderPosition, up to rounding. On 1 to 10000, position 333 gives 10000^0.333,
// about 21.478, which two decimals turn into 21.48.
double SliderValue(const FloatParameter& parameter, int position)
{
    const double low = parameter.low, high = parameter.high;
    const double t = double(std::clamp(position, 0, kSliderSteps)) / kSliderSteps;
    const double value = Logarithmic(parameter) ? low * std::pow(high / low, t) : low + (high - low) * t;
    // To what the field shows, so slider and field agree.
    const double scale = std::pow(10.0, Decimals(parameter));
    // Rounding can step over an end: a low of 0.1 held as a float is slightly above 0.1 as a
    // double, so the rounded value would lie below it.
    return std::clamp(std::round(value * scale) / scale, low, high);
}

// Makes and connects the controls, lays them out and only then fills them from m_values. The
// handlers of the values share one path: write into m_values, then call Changed, which brings the
// controls in line and tells the owner.
CFilterSettingsPanel::CFilterSettingsPanel(QWidget* parent) : QWidget(parent)
{
    // Made without a parent: the addLayout call further down hands it to the panel's own layout.
    auto* grid = new QGridLayout;
    int row = 0;
    for (int i = 0; i < kFloatFieldCount; ++i) {
        const FloatParameter& parameter = *kFloatFields[i].parameter;
        auto* label = new QLabel(QString::fromLatin1(parameter.label), this);
        m_sliders[i] = new QSlider(Qt::Horizontal, this);
        m_sliders[i]->setRange(0, kSliderSteps);
        // Never squeezed into a square: a slider needs room to be dragged.
        m_sliders[i]->setMinimumWidth(100);
        m_fields[i] = new QDoubleSpinBox(this);
        // The field rounds its range to its decimals: with only two, a low of 0.001 would become
        // 0.
        m_fields[i]->setDecimals(Decimals(parameter));
        m_fields[i]->setRange(parameter.low, parameter.high);
        m_fields[i]->setSingleStep(parameter.step);
        // Reports a typed value once it is entered, not at each digit: typing 250 would otherwise
        // count as 2, 25 and 250.
        m_fields[i]->setKeyboardTracking(false);
        m_fields[i]->setToolTip(QStringLiteral("%1 to %2, default %3")
                                    .arg(QLatin1String(parameter.lowText), QLatin1String(parameter.highText),
                                         QLatin1String(parameter.defaultText)));
        label->setBuddy(m_fields[i]);
        grid->addWidget(label, row, 0);
        grid->addWidget(m_sliders[i], row, 1);
        grid->addWidget(m_fields[i], row, 2);
        ++row;
        // Connected after setRange, which can itself move the value and emit valueChanged; that
        // would pass for a change by the user, as m_showing is off here.
        connect(m_sliders[i], &QSlider::valueChanged, this, [this, i](int position) {
            if (m_showing)
                return;
            Member(i) = static_cast<float>(SliderValue(*kFloatFields[i].parameter, position));
            // Passing the index keeps Show from moving this slider to the rounded value's position
            // while it is dragged.
            Changed(i);
        });
        connect(m_fields[i], &QDoubleSpinBox::valueChanged, this, [this, i](double value) {
            if (m_showing)
                return;
            Member(i) = static_cast<float>(value);
            // Without an index Show moves the slider too, to the position nearest the typed value.
            Changed();
        });
        // Compared by address: the table must point at kTimeStep itself, not at an equal copy, or
        // the hint is never made.
        if (&parameter != &kTimeStep)
            continue;
        // Under the time step's slider and field: how far it went without a
        // run going unstable (a hint; the range stays as it is). Wrapped, so
        // that it never widens the panel.
        m_stableHint = new QLabel(QStringLiteral("stable up to %1").arg(QLatin1String(kStableTimeStepText)), this);
        m_stableHint->setToolTip(StableTimeStepHint());
        m_stableHint->setWordWrap(true);
        m_stableHint->setAlignment(Qt::AlignRight | Qt::AlignTop);
        m_stableHint->setEnabled(false);
        // Spans the slider's and the field's columns in a row of its own, hence the second step of
        // `row`.
        grid->addWidget(m_stableHint, row, 1, 1, 2);
        ++row;
    }
    auto* iterationsLabel = new QLabel(QStringLiteral("Ite&rations per run"), this);
    m_iterations = new QSpinBox(this);
    m_iterations->setRange(kIterationsLow, kIterationsHigh);
    m_iterations->setKeyboardTracking(false);
    iterationsLabel->setBuddy(m_iterations);
    grid->addWidget(iterationsLabel, row, 0);
    grid->addWidget(m_iterations, row, 2);
    connect(m_iterations, &QSpinBox::valueChanged, this, [this](int value) {
        if (m_showing)
            return;
        m_values.iterations = value;
        Changed();
    });

    // Not P: that letter opens the Presets menu.
    m_spaceControl = new QCheckBox(QStringLiteral("Space &control"), this);
    m_monochrome = new QCheckBox(QStringLiteral("&Monochrome"), this);
    // toggled also fires when Show sets the box, so this handler needs the m_showing check as much
    // as the sliders do.
    connect(m_spaceControl, &QCheckBox::toggled, this, [this](bool on) {
        if (m_showing)
            return;
        m_values.spaceControl = on;
        Changed();
    });
    connect(m_monochrome, &QCheckBox::toggled, this, [this](bool on) {
        if (m_showing)
            return;
        // Kept as a number: the panel writes 1 or 0, while Show ticks the box for anything but 0.
        m_values.monochrome = on ? 1 : 0;
        Changed();
    });

    m_preview = new QCheckBox(QStringLiteral("Previe&w"), this);
    m_status = new QLabel(this);
    m_status->setWordWrap(true); // a preview that went unstable says why
    m_apply = new QPushButton(QStringLiteral("&Apply (F5)"), this);
    m_apply->setToolTip(QStringLiteral("Filter the whole picture with these values and keep them as the settings"));
    connect(m_preview, &QCheckBox::toggled, this, [this](bool on) {
        // Looked up when the signal comes, so the owner may set the callback after construction or
        // leave it empty; calling an empty std::function would throw.
        if (m_onPreviewToggled)
            m_onPreviewToggled(on);
    });
    connect(m_apply, &QPushButton::clicked, this, [this] {
        if (m_onApply)
            m_onApply();
    });

    // The presets: their letters stay clear of the menu bar's (F E V S K P H)
    // and of the values' above.
    m_presets = new QListWidget(this);
    m_presets->setToolTip(QStringLiteral("Double-click a preset to apply it"));
    m_presets->setMinimumHeight(60);
    m_usePreset = new QPushButton(QStringLiteral("&Use"), this);
    m_usePreset->setToolTip(
        QStringLiteral("Put the selected preset's values into the panel and keep them as the settings"));
    const struct {
        int id;
        const char* text;
        const char* tip;
    } presetCommands[] = {
        {ID_PRESET_SAVE_AS, "A&dd...", "Save the panel's values as a new preset"},
        {ID_PRESET_RENAME, "Rename...", "Rename the selected preset"},
        {ID_PRESET_DELETE, "De&lete...", "Delete the selected preset"},
        {ID_PRESET_IMPORT, "Import...", "Take a preset file into your presets"},
        {ID_PRESET_EXPORT, "E&xport...", "Write the selected preset to a file"},
    };
    auto* presetButtons = new QGridLayout;
    presetButtons->addWidget(m_usePreset, 0, 0);
    // Use has cell 0, so the commands start at 1, three to a row: 1 is row 0, column 1; 3 is row
    // 1, column 0; 5 is row 1, column 2.
    int at = 1;
    for (const auto& command : presetCommands) {
        auto* button = new QPushButton(QString::fromLatin1(command.text), this);
        button->setToolTip(QString::fromLatin1(command.tip));
        presetButtons->addWidget(button, at / 3, at % 3);
        ++at;
        m_presetButtons.emplace_back(command.id, button);
        // The id is copied into the handler because the table it comes from is gone once the
        // constructor returns.
        connect(button, &QPushButton::clicked, this, [this, id = command.id] {
            if (m_onPresetCommand)
                m_onPresetCommand(id);
        });
    }
    // Shared by the Use button and the list's activation. Greying the button does not stop an
    // activation in the list, so m_presetApplyEnabled is checked here as well.
    const auto applySelected = [this] {
        const QString name = selectedPreset();
        if (!name.isEmpty() && m_presetApplyEnabled && m_onApplyPreset)
            m_onApplyPreset(name);
    };
    connect(m_usePreset, &QPushButton::clicked, this, applySelected);
    connect(m_presets, &QListWidget::itemActivated, this, applySelected);
    connect(m_presets, &QListWidget::itemSelectionChanged, this, [this] { UpdatePresetButtons(); });

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(m_spaceControl);
    layout->addWidget(m_monochrome);
    layout->addSpacing(8);
    layout->addWidget(m_preview);
    layout->addWidget(m_status);
    layout->addWidget(m_apply);
    layout->addSpacing(8);
    layout->addWidget(new QLabel(QStringLiteral("Presets"), this));
    layout->addWidget(m_presets);
    layout->addLayout(presetButtons);
    layout->addStretch(1);
    for (QAbstractSpinBox* field : Fields())
        connect(field, &QAbstractSpinBox::editingFinished, this, [field] { ForgetTyping(field); });
    // Needs all the value controls to exist, so it comes last.
    Show();
    UpdatePresetButtons();
}

std::array<QAbstractSpinBox*, kFloatFieldCount + 1> CFilterSettingsPanel::Fields() const
{
    std::array<QAbstractSpinBox*, kFloatFieldCount + 1> fields{};
    std::copy(m_fields.begin(), m_fields.end(), fields.begin());
    fields.back() = m_iterations;
    return fields;
}

// Reaches the value through the table's pointer to member and returns a reference, so the handlers
// write straight into m_values.
float& CFilterSettingsPanel::Member(int index)
{
    return m_values.*kFloatFields[index].member;
}

// m_values keeps the values exactly as given, even where a control can only show them rounded or
// held to its range, since Show writes nothing back.
void CFilterSettingsPanel::SetValues(const FilterSettings& values)
{
    m_values = values;
    Show();
}

// Copies m_values into the controls with m_showing set, so that their signals are ignored. Without
// it a typed 101 on a range of 1 to 10000 would move the slider to position 501, whose handler
// would then replace the value with about 100.93.
void CFilterSettingsPanel::Show(int draggedSlider)
{
    m_showing = true;
    for (int i = 0; i < kFloatFieldCount; ++i) {
        // The slider being dragged stays where the pointer puts it.
        if (i != draggedSlider)
            m_sliders[i]->setValue(SliderPosition(*kFloatFields[i].parameter, Member(i)));
        m_fields[i]->setValue(Member(i));
    }
    m_iterations->setValue(m_values.iterations);
    m_spaceControl->setChecked(m_values.spaceControl);
    m_monochrome->setChecked(m_values.monochrome != 0);
    m_showing = false;
}

void CFilterSettingsPanel::Changed(int draggedSlider)
{
    // The other control of the same value follows, without a second change.
    Show(draggedSlider);
    // Called after Show has finished, so the owner finds the controls in agreement and may itself
    // call SetValues.
    if (m_onChanged)
        m_onChanged();
}

bool CFilterSettingsPanel::previewOn() const
{
    return m_preview->isChecked();
}

void CFilterSettingsPanel::SetPreviewOn(bool on)
{
    // Unlike SetValues, this calls m_onPreviewToggled if the state really changes.
    m_preview->setChecked(on);
}

void CFilterSettingsPanel::SetPreviewStatus(const QString& text)
{
    m_status->setText(text);
}

// interpretText sends a changed value through the field's usual handler, so m_onChanged may run
// before this returns. It does not emit editingFinished, so the typing is forgotten here.
void CFilterSettingsPanel::CommitTyping()
{
    for (QAbstractSpinBox* field : Fields()) {
        field->interpretText();
        ForgetTyping(field);
    }
}

void CFilterSettingsPanel::SetPresets(const std::vector<PresetItem>& presets)
{
    // Read before clear() deletes the items. The list's signals are blocked only during the
    // refill; SelectPreset then updates the buttons once, with nothing selected if the name is
    // gone.
    const QString selected = selectedPreset();
    {
        const QSignalBlocker quiet(m_presets);
        m_presets->clear();
        for (const PresetItem& preset : presets) {
            auto* item = new QListWidgetItem(preset.shipped ? preset.name + QStringLiteral(" (shipped)") : preset.name,
                                             m_presets);
            // The bare name and the shipped flag are kept as data because the text may end in "
            // (shipped)"; lookups go by the data.
            item->setData(Qt::UserRole, preset.name);
            item->setData(Qt::UserRole + 1, preset.shipped);
            if (preset.shipped)
                item->setToolTip(QStringLiteral("Ships with the program: it can be applied and exported, not changed"));
        }
    }
    SelectPreset(selected);
}

QString CFilterSettingsPanel::selectedPreset() const
{
    // In a Qt list the current item need not be selected, so both are checked.
    const QListWidgetItem* item = m_presets->currentItem();
    return item != nullptr && item->isSelected() ? item->data(Qt::UserRole).toString() : QString();
}

// Ignores case and takes the first match. A name that is not found, an empty one included, leaves
// no current item, and selectedPreset then returns an empty string.
void CFilterSettingsPanel::SelectPreset(const QString& name)
{
    for (int i = 0; i < m_presets->count(); ++i) {
        QListWidgetItem* item = m_presets->item(i);
        if (item->data(Qt::UserRole).toString().compare(name, Qt::CaseInsensitive) == 0) {
            m_presets->setCurrentItem(item);
            item->setSelected(true);
            UpdatePresetButtons();
            return;
        }
    }
    m_presets->setCurrentItem(nullptr);
    UpdatePresetButtons();
}

void CFilterSettingsPanel::SetPresetApplyEnabled(bool enabled)
{
    // Remembered, not set on the button directly, since Use also depends on the selection.
    m_presetApplyEnabled = enabled;
    UpdatePresetButtons();
}

QPushButton* CFilterSettingsPanel::presetButton(int id) const
{
    for (const auto& [command, button] : m_presetButtons)
        if (command == id)
            return button;
    return nullptr;
}

// With a shipped preset selected, Export is on but Rename and Delete are grey. Add and Import need
// no selection and are left as they are.
void CFilterSettingsPanel::UpdatePresetButtons()
{
    const QListWidgetItem* item = m_presets->currentItem();
    const bool selected = item != nullptr && item->isSelected();
    const bool own = selected && !item->data(Qt::UserRole + 1).toBool();
    m_usePreset->setEnabled(selected && m_presetApplyEnabled);
    for (const auto& [id, button] : m_presetButtons) {
        if (id == ID_PRESET_RENAME || id == ID_PRESET_DELETE)
            button->setEnabled(own);
        else if (id == ID_PRESET_EXPORT)
            button->setEnabled(selected);
    }
}

void CFilterSettingsPanel::SetApplyEnabled(bool enabled)
{
    m_apply->setEnabled(enabled);
}

} // namespace sorvane
