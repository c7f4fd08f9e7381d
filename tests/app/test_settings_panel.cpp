// The Filter Settings panel through its widgets.

#include "FilterSettingsPanel.h"
#include "GuiTestSupport.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

namespace sorvane {
namespace {

// A table of exact pairs is checked first, then a sweep of positions, each in both directions.
// Three parameters are linear: the middle of 0.1 to 10 is 0.1 + 9.9 / 2 = 5.05. Isotropy is
// logarithmic: 1 to 10000 is four decades, so a quarter of the way gives 10 and half gives 100.
TEST(SettingsPanel, SlidersSpanEachRangeEndToEndAndIsotropysDecadesEvenly)
{
    const struct {
        const FloatParameter* parameter;
        int position;
        double value;
    } rows[] = {
        {&kTimeStep, 0, 0.1},
        {&kTimeStep, kSliderSteps, 10.0},
        {&kTimeStep, kSliderSteps / 2, 5.05},
        {&kIsotropy, 0, 1.0},
        {&kIsotropy, kSliderSteps, 10000.0},
        {&kIsotropy, kSliderSteps / 4, 10.0},
        {&kIsotropy, kSliderSteps / 2, 100.0},
        {&kSensitivity, 0, 0.01},
        {&kSensitivity, kSliderSteps / 2, 0.505},
        {&kSensitivity, kSliderSteps, 1.0},
        {&kThreshold, 0, 1.0},
        {&kThreshold, kSliderSteps, 255.0},
        {&kThreshold, -5, 1.0},
        {&kThreshold, kSliderSteps + 5, 255.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.parameter->settingsName) + " " + std::to_string(row.position));
        EXPECT_NEAR(SliderValue(*row.parameter, row.position), row.value, 1e-6);
        // Positions outside the slider are checked one way only: -5 gives the low end 1.0, and 1.0
        // maps back to 0, not to -5.
        if (row.position >= 0 && row.position <= kSliderSteps) {
            EXPECT_EQ(SliderPosition(*row.parameter, row.value), row.position);
        }
    }
    // Every position gives a value in range that maps back to the same position.
    for (int i = 0; i < 4; ++i)
        for (int position = 0; position <= kSliderSteps; position += 7) {
            const double value = SliderValue(PanelParameter(i), position);
            EXPECT_GE(value, PanelParameter(i).low);
            EXPECT_LE(value, PanelParameter(i).high);
            // One position of slack leaves room for rounding on the way there and back.
            EXPECT_NEAR(SliderPosition(PanelParameter(i), value), position, 1) << i << " " << position;
        }
}

TEST(SettingsPanel, SliderAndFieldFollowEachOtherAndReportEachChangeOnce)
{
    CFilterSettingsPanel panel;
    panel.show();
    int changes = 0;
    panel.m_onChanged = [&] { ++changes; };
    FilterSettings stored;
    stored.timeStep = 0.123456789f; // more digits than the field shows
    stored.iterations = 7;
    stored.spaceControl = false;
    panel.SetValues(stored);
    EXPECT_EQ(changes, 0) << "values put in by the program are no change";
    EXPECT_EQ(panel.values().timeStep, 0.123456789f) << "kept exactly until edited";
    EXPECT_EQ(panel.iterationsField()->value(), 7);
    EXPECT_FALSE(panel.spaceControlCheck()->isChecked());

    // The slider also moves the field, and the two together must count as one change.
    panel.slider(1)->setValue(kSliderSteps / 2); // isotropy, as a drag ends
    EXPECT_EQ(changes, 1);
    EXPECT_FLOAT_EQ(panel.values().isotropy, 100.0f);
    EXPECT_DOUBLE_EQ(panel.field(1)->value(), 100.0);

    // Typing into the threshold field: the slider follows.
    QLineEdit* edit = panel.field(3)->findChild<QLineEdit*>();
    // The keys go to the line edit inside the spin box, so it has to exist before it is used.
    ASSERT_NE(edit, nullptr);
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("42.5"));
    // Return enters the text. The four characters before it must not be reported one by one: the
    // count rises from 1 to 2.
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(panel.values().threshold, 42.5f);
    EXPECT_EQ(panel.slider(3)->value(), SliderPosition(kThreshold, 42.5));
    EXPECT_EQ(panel.values().timeStep, 0.123456789f) << "the others untouched";

    panel.monochromeCheck()->click();
    panel.iterationsField()->setValue(12);
    // One change from the click and one from the spin box, on top of the two before.
    EXPECT_EQ(changes, 4);
    EXPECT_EQ(panel.values().monochrome, 1);
    EXPECT_EQ(panel.values().iterations, 12);

    bool toggled = false, applied = false;
    panel.m_onPreviewToggled = [&](bool on) { toggled = on; };
    panel.m_onApply = [&] { applied = true; };
    panel.previewCheck()->click();
    panel.applyButton()->click();
    EXPECT_TRUE(toggled);
    EXPECT_TRUE(applied);
    EXPECT_EQ(changes, 4) << "Preview and Apply change no value";
}

} // namespace
} // namespace sorvane
