// The "Filter Settings" panel: sliders and fields for the filter's values, Preview and Apply.
#include "FilterSettingsPanel.h"

#include "PreferencesDlg.h"
#include "state/FilterRun.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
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
    auto* edit = field->findChild<QLineEdit*>();
    if (edit == nullptr || (!edit->isUndoAvailable() && !edit->isRedoAvailable()))
        return;
    // Setting the text anew clears the field's own undo history.
    const QSignalBlocker quiet(edit);
    const int at = edit->cursorPosition();
    edit->setText(edit->text());
    edit->setCursorPosition(at);
}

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

const FloatParameter& PanelParameter(int index)
{
    return *kFloatFields[index].parameter;
}

int SliderPosition(const FloatParameter& parameter, double value)
{
    const double low = parameter.low, high = parameter.high;
    value = std::clamp(value, low, high);
    const double t = Logarithmic(parameter) ? std::log(value / low) / std::log(high / low)
                                            : (value - low) / (high - low);
    return int(std::lround(t * kSliderSteps));
}

double SliderValue(const FloatParameter& parameter, int position)
{
    const double low = parameter.low, high = parameter.high;
    const double t = double(std::clamp(position, 0, kSliderSteps)) / kSliderSteps;
    const double value = Logarithmic(parameter) ? low * std::pow(high / low, t) : low + (high - low) * t;
    // To what the field shows, so slider and field agree.
    const double scale = std::pow(10.0, Decimals(parameter));
    return std::clamp(std::round(value * scale) / scale, low, high);
}

CFilterSettingsPanel::CFilterSettingsPanel(QWidget* parent) : QWidget(parent)
{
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
        m_fields[i]->setDecimals(Decimals(parameter));
        m_fields[i]->setRange(parameter.low, parameter.high);
        m_fields[i]->setSingleStep(parameter.step);
        m_fields[i]->setKeyboardTracking(false);
        m_fields[i]->setToolTip(QStringLiteral("%1 to %2, default %3")
                                    .arg(QLatin1String(parameter.lowText), QLatin1String(parameter.highText),
                                         QLatin1String(parameter.defaultText)));
        label->setBuddy(m_fields[i]);
        grid->addWidget(label, row, 0);
        grid->addWidget(m_sliders[i], row, 1);
        grid->addWidget(m_fields[i], row, 2);
        ++row;
        connect(m_sliders[i], &QSlider::valueChanged, this, [this, i](int position) {
            if (m_showing)
                return;
            Member(i) = static_cast<float>(SliderValue(*kFloatFields[i].parameter, position));
            Changed(i);
        });
        connect(m_fields[i], &QDoubleSpinBox::valueChanged, this, [this, i](double value) {
            if (m_showing)
                return;
            Member(i) = static_cast<float>(value);
            Changed();
        });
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

    m_spaceControl = new QCheckBox(QStringLiteral("S&pace control"), this);
    m_monochrome = new QCheckBox(QStringLiteral("&Monochrome"), this);
    connect(m_spaceControl, &QCheckBox::toggled, this, [this](bool on) {
        if (m_showing)
            return;
        m_values.spaceControl = on;
        Changed();
    });
    connect(m_monochrome, &QCheckBox::toggled, this, [this](bool on) {
        if (m_showing)
            return;
        m_values.monochrome = on ? 1 : 0;
        Changed();
    });

    m_preview = new QCheckBox(QStringLiteral("Previe&w"), this);
    m_status = new QLabel(this);
    m_status->setWordWrap(true); // a preview that went unstable says why
    m_apply = new QPushButton(QStringLiteral("&Apply (F5)"), this);
    m_apply->setToolTip(QStringLiteral("Filter the whole picture with these values and keep them as the settings"));
    connect(m_preview, &QCheckBox::toggled, this, [this](bool on) {
        if (m_onPreviewToggled)
            m_onPreviewToggled(on);
    });
    connect(m_apply, &QPushButton::clicked, this, [this] {
        if (m_onApply)
            m_onApply();
    });

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(m_spaceControl);
    layout->addWidget(m_monochrome);
    layout->addSpacing(8);
    layout->addWidget(m_preview);
    layout->addWidget(m_status);
    layout->addWidget(m_apply);
    layout->addStretch(1);
    for (QAbstractSpinBox* field : Fields())
        connect(field, &QAbstractSpinBox::editingFinished, this, [field] { ForgetTyping(field); });
    Show();
}

std::array<QAbstractSpinBox*, kFloatFieldCount + 1> CFilterSettingsPanel::Fields() const
{
    std::array<QAbstractSpinBox*, kFloatFieldCount + 1> fields{};
    std::copy(m_fields.begin(), m_fields.end(), fields.begin());
    fields.back() = m_iterations;
    return fields;
}

float& CFilterSettingsPanel::Member(int index)
{
    return m_values.*kFloatFields[index].member;
}

void CFilterSettingsPanel::SetValues(const FilterSettings& values)
{
    m_values = values;
    Show();
}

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
    if (m_onChanged)
        m_onChanged();
}

bool CFilterSettingsPanel::previewOn() const
{
    return m_preview->isChecked();
}

void CFilterSettingsPanel::SetPreviewOn(bool on)
{
    m_preview->setChecked(on);
}

void CFilterSettingsPanel::SetPreviewStatus(const QString& text)
{
    m_status->setText(text);
}

void CFilterSettingsPanel::CommitTyping()
{
    for (QAbstractSpinBox* field : Fields()) {
        field->interpretText();
        ForgetTyping(field);
    }
}

void CFilterSettingsPanel::SetApplyEnabled(bool enabled)
{
    m_apply->setEnabled(enabled);
}

} // namespace sorvane
