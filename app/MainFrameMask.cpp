// The mask in the window: the brush, the red overlay, Clear, Invert, Fill,
// the parametric ranges and mask files, each change a step of the history.

#include "MainFrame.h"

#include "ChildView.h"
#include "FilterSettingsPanel.h"
#include "MessageBox.h"
#include "state/Mask.h"
#include "state/MaskRefine.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>

namespace sorvane {

namespace {

// Lets the user make, edit, load, save and display the mask that limits where the filter acts.
// Commands that replace the whole mask build a new plane and pass it to SetMaskAsStep, which
// records the old mask in the history, installs the new one and refreshes the window. The brush
// works differently: BrushAt edits the picture's mask in place while a stroke is open, and
// EndStroke turns the finished stroke into one history step. The parametric dialog previews by
// setting masks without recording them, then puts the starting mask back before committing. An
// open stroke must therefore be ended before another change captures the mask.
FloatPlane Filled(FloatPlane::Size size, float value)
{
    FloatPlane plane;
    plane.Resize(size);
    std::fill(plane.data.get(), plane.data.get() + plane.count(), value);
    return plane;
}

} // namespace

// Builds a new image row by row through the callback, turning samples into fractions of 255. The
// tint needs a mask of exactly the picture's size, because both are indexed with the same x0 and
// y; with an absent or differently sized mask the plain picture comes out.
std::shared_ptr<DisplayImage> MaskOverlayImage(const DisplayPlanes& planes, const FloatPlane& mask,
                                               std::int32_t tileSize)
{
    const FloatPlane& red = *planes.red;
    const bool tint = mask.width == red.width && mask.height == red.height;
    return MakeDisplayImage(red.width, red.height, tileSize,
                            [&](std::int32_t x0, std::int32_t y, std::int32_t count, float* d) {
                                const float* r = planes.red->row(y) + x0;
                                const float* g = planes.green->row(y) + x0;
                                const float* b = planes.blue->row(y) + x0;
                                for (std::int32_t x = 0; x < count; ++x) {
                                    d[3 * x] = r[x] / 255.0f;
                                    d[3 * x + 1] = g[x] / 255.0f;
                                    d[3 * x + 2] = b[x] / 255.0f;
                                }
                                if (!tint)
                                    return;
                                // Half-way toward red where the mask lets the filter through.
                                const float* m = mask.row(y) + x0;
                                for (std::int32_t x = 0; x < count; ++x) {
                                    // At mask 1, a is 0.5, so a grey of 0.4 becomes red 0.7 with
                                    // green and blue 0.2. At mask 0 the pixel stays as it was, and
                                    // the clamp keeps values outside 0 to 1 from tinting further
                                    // than half-way.
                                    const float a = 0.5f * std::clamp(m[x], 0.0f, 1.0f);
                                    d[3 * x] = d[3 * x] * (1.0f - a) + a;
                                    d[3 * x + 1] *= 1.0f - a;
                                    d[3 * x + 2] *= 1.0f - a;
                                }
                            });
}

void CMainFrame::ShowMaskedResult()
{
    // The overlay image is composed afresh from the output planes and the mask, so this has to run
    // again after either changes. Empty output planes take the plain path, since there are no rows
    // to tint.
    if (m_maskOverlay && m_image.HasMask() && !m_image.outputRed().empty())
        m_wndView->SetDisplayImage(MaskOverlayImage(m_outputPlanes, m_image.mask(), m_wndView->TileSize()));
    else
        m_wndView->DisplayChanged();
    m_wndView->RenderImage();
}

void CMainFrame::MaskChanged()
{
    m_originalStale = true;
    // Read before StopPreview, so that the choice to restart rests on the state before this method
    // touched it. A running preview was computed with the old mask and has to begin again.
    const bool previewing = m_panel != nullptr && m_panel->previewOn();
    StopPreview();
    ShowMaskedResult();
    UpdateHistogram();
    UpdateReadout();
    if (previewing)
        RestartPreview();
}

// The order matters: ending an open stroke first gives it its own step, and the capture must come
// before SetMask or Undo would return to the new mask. Since Changed follows SetMask, a throw
// there leaves no step in the history for a change that never happened.
void CMainFrame::SetMaskAsStep(FloatPlane mask)
{
    EndStroke();
    auto before = m_history.CaptureMask(m_image);
    m_image.SetMask(std::move(mask)); // throws with nothing changed
    m_history.Changed(std::move(before));
    MaskChanged();
}

// Returns a copy the caller may alter freely. The given value fills the plane when the picture has
// no mask; callers here pass 1, which matches the filter acting everywhere without one.
FloatPlane CMainFrame::MaskOrFull(float value) const
{
    FloatPlane mask;
    if (m_image.HasMask())
        mask.CopyFrom(m_image.mask());
    else
        mask = Filled(m_image.originalRed().size(), value);
    return mask;
}

// Installs a plane of zeros rather than removing the mask: no mask at all would let the filter
// through everywhere, the opposite result.
void CMainFrame::OnMaskClear()
{
    SetMaskAsStep(Filled(m_image.originalRed().size(), 0.0f));
}

void CMainFrame::OnMaskFill()
{
    SetMaskAsStep(Filled(m_image.originalRed().size(), 1.0f));
}

// With no mask the starting plane is all 1, so inverting gives all 0. Otherwise 0.25 becomes 0.75,
// and a value above 1 is clamped first so that the result cannot fall below 0.
void CMainFrame::OnMaskInvert()
{
    FloatPlane mask = MaskOrFull(1.0f);
    for (std::size_t i = 0; i < mask.count(); ++i)
        mask.data[i] = 1.0f - std::clamp(mask.data[i], 0.0f, 1.0f);
    SetMaskAsStep(std::move(mask));
}

void CMainFrame::OnMaskOverlay()
{
    m_maskOverlay = !m_maskOverlay;
    // While a job owns the image state its end shows the overlay (or not).
    if (IsIdle())
        ShowMaskedResult();
}

// Mode 0 is off, 1 paints and 2 erases. The view receives radius 0 when the brush is off, while
// m_brush keeps its own radius for the next time it is switched on.
void CMainFrame::SetBrushMode(int mode)
{
    m_brushMode = mode;
    m_brush.erase = mode == 2;
    m_wndView->SetBrushRadius(mode != 0 ? m_brush.radius : 0.0);
}

void CMainFrame::OnMaskBrush()
{
    SetBrushMode(m_brushMode == 1 ? 0 : 1);
}

void CMainFrame::OnMaskErase()
{
    SetBrushMode(m_brushMode == 2 ? 0 : 2);
}

// Whether the brush erases follows from the mode, not from the settings, so the current flag
// survives the assignment. The view hears of the new radius just while a brush mode is on;
// otherwise SetBrushMode passes it on later.
void CMainFrame::SetBrush(const BrushSettings& brush)
{
    const bool erase = m_brush.erase;
    m_brush = brush;
    m_brush.radius = std::clamp(m_brush.radius, kBrushRadiusMin, kBrushRadiusMax);
    m_brush.erase = erase;
    if (m_brushMode != 0)
        m_wndView->SetBrushRadius(m_brush.radius);
}

// Phase 0 opens a stroke, 2 closes it, and other values continue it. The press and the release
// also paint at their own point, so a single click leaves a mark. A move without an open stroke
// does nothing.
void CMainFrame::BrushAt(QPointF point, int phase)
{
    if (!IsIdle() || !m_image.CanFilter())
        return;
    if (phase == 0) {
        EndStroke(); // one whose release never came
        // Without a mask the filter shows everywhere: painting starts from
        // none of it, erasing from all of it.
        m_strokeHadMask = m_image.HasMask();
        // The plane has to be in place before the stroke is constructed from m_image.mask().
        // m_strokeHadMask remembers that it was made here, which EndStroke needs for Undo.
        if (!m_strokeHadMask)
            m_image.SetMask(Filled(m_image.originalRed().size(), m_brush.erase ? 1.0f : 0.0f));
        m_stroke = std::make_unique<BrushStroke>(m_image.mask(), m_brush);
    }
    // Checked before the stroke touches the mask, because its coordinates and its kept start
    // belong to a plane of its own size. A stroke dropped here adds no history step.
    if (!m_stroke || !m_image.HasMask() || m_image.mask().width != m_stroke->width() ||
        m_image.mask().height != m_stroke->height()) {
        m_stroke.reset(); // the picture changed under the stroke
        return;
    }
    const BrushRect reach = m_stroke->Reach(point.x(), point.y());
    m_image.EditMask(reach.x0, reach.y0, reach.x1, reach.y1,
                     [&](FloatPlane& mask) { m_stroke->MoveTo(point.x(), point.y(), mask); });
    // The overlay is a separate composed image and is rebuilt whole; without it, refreshing the
    // rectangle the brush reached is enough.
    if (m_maskOverlay) {
        ShowMaskedResult();
    } else {
        m_wndView->DisplayRegionChanged(reach.x0, reach.y0, reach.x1, reach.y1);
        m_wndView->RenderImage();
    }
    if (phase == 2)
        EndStroke();
}

// Does nothing without an open stroke, so callers can use it as a plain precaution. The mask
// already holds the painted result; what is handed to the history is the state before, taken out
// of the stroke before the stroke is destroyed. The snapshot's mask stays empty when there was
// none.
void CMainFrame::EndStroke()
{
    if (!m_stroke)
        return;
    // The stroke is one undo step, kept within the history's budget. Undo
    // returns to no mask at all when the stroke made the first one.
    auto before = std::make_unique<PictureSnapshot>();
    FloatPlane start = m_stroke->TakeStart();
    if (m_strokeHadMask)
        before->mask = std::move(start);
    m_stroke.reset();
    m_history.ChangedMask(std::move(before));
    UpdateHistogram();
    UpdateReadout();
    UpdateCommandStates();
}

// Returns an empty string on success, otherwise the text to show. The file is read into a local
// plane, so a failed load leaves the picture's mask and the history alone.
QString CMainFrame::LoadMaskFile(const QString& path)
{
    FloatPlane mask;
    const std::string error = LoadMask(path.toStdString(), m_image.originalRed().size(), mask);
    if (!error.empty())
        return QString::fromStdString(error);
    SetMaskAsStep(std::move(mask));
    return {};
}

// Without a mask, a plane of ones is written, which stands for the same effect as having none.
QString CMainFrame::SaveMaskFile(const QString& path)
{
    const FloatPlane mask = MaskOrFull(1.0f);
    return QString::fromStdString(SaveMask(path.toStdString(), mask));
}

void CMainFrame::OnMaskLoad()
{
    const QString path = QFileDialog::getOpenFileName(
        this, QStringLiteral("Load Mask"), m_folder,
        QStringLiteral("Grey pictures (*.png *.tif *.tiff);;All files (*)"), nullptr, QFileDialog::DontUseNativeDialog);
    if (path.isEmpty())
        return;
    const QString error = LoadMaskFile(path);
    if (!error.isEmpty())
        ShowMessageBox(this, QMessageBox::Critical, error);
}

void CMainFrame::OnMaskSave()
{
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save Mask"), m_folder,
                                                      QStringLiteral("PNG (*.png);;TIFF (*.tif *.tiff)"), nullptr,
                                                      QFileDialog::DontUseNativeDialog);
    if (path.isEmpty())
        return;
    const QString error = SaveMaskFile(path);
    if (!error.isEmpty())
        ShowMessageBox(this, QMessageBox::Critical, error);
}

// Leaves the history alone, since it runs for every slider movement. It starts from the given
// base, not from the mask on the picture, because that one already holds the previous preview and
// the ranges would multiply in again.
void CMainFrame::PreviewParametric(const FloatPlane& base, const MaskRule& luminance, const MaskRule& saturation)
{
    m_image.SetMask(ParametricFrom(base, luminance, saturation));
    MaskChanged();
}

// An empty base means no mask and becomes all ones, which is neutral when multiplied. Active rules
// combine as a product: a base of 0.5 with luminance 0.8 and saturation 0.5 gives 0.2. The rules
// read the original planes, so the filter's output does not shift the ranges.
FloatPlane CMainFrame::ParametricFrom(const FloatPlane& base, const MaskRule& luminance, const MaskRule& saturation)
{
    FloatPlane mask;
    if (base.empty())
        mask = Filled(m_image.originalRed().size(), 1.0f);
    else
        mask.CopyFrom(base);
    for (const MaskRule* rule : {&luminance, &saturation}) {
        if (rule->kind == MaskKind::None)
            continue;
        const FloatPlane by = ParametricMask(m_image.originalRed(), m_image.originalGreen(), m_image.originalBlue(),
                                             *rule, &m_image.engine());
        MultiplyMask(mask, by);
    }
    return mask;
}

void CMainFrame::ApplyParametric(const MaskRule& luminance, const MaskRule& saturation)
{
    FloatPlane base;
    if (m_image.HasMask())
        base.CopyFrom(m_image.mask());
    SetMaskAsStep(ParametricFrom(base, luminance, saturation));
}

void CMainFrame::OnMaskParametric()
{
    // The mask as it is now, times the ranges; shown live while they move.
    EndStroke();
    FloatPlane base;
    if (m_image.HasMask())
        base.CopyFrom(m_image.mask());
    // A second copy, because base must stay intact for the final computation while this one is
    // moved back into the picture after the dialog.
    FloatPlane start;
    start.CopyFrom(base);
    const bool overlayBefore = m_maskOverlay;
    m_maskOverlay = true;

    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Parametric Mask"));
    auto* layout = new QVBoxLayout(&dialog);
    struct RangeControls {
        QCheckBox* on;
        QSlider *low, *high, *soft;
    };
    const auto addRange = [&](const QString& title) {
        auto* box = new QGroupBox(title, &dialog);
        auto* form = new QFormLayout(box);
        RangeControls c{new QCheckBox(QStringLiteral("&Use"), box), nullptr, nullptr, nullptr};
        const auto slider = [&](int value) {
            auto* s = new QSlider(Qt::Horizontal, box);
            s->setRange(0, 100);
            s->setValue(value);
            return s;
        };
        c.low = slider(0);
        c.high = slider(100);
        c.soft = slider(10);
        form->addRow(c.on);
        form->addRow(QStringLiteral("Low"), c.low);
        form->addRow(QStringLiteral("High"), c.high);
        form->addRow(QStringLiteral("Soft edge"), c.soft);
        layout->addWidget(box);
        return c;
    };
    const RangeControls lum = addRange(QStringLiteral("Luminance"));
    const RangeControls sat = addRange(QStringLiteral("Saturation"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    // The sliders may cross: low 70 and high 30 still give the range 0.30 to 0.70. An unticked box
    // returns a default rule, whatever its sliders show.
    const auto rule = [](const RangeControls& c, MaskKind kind) {
        MaskRule r;
        if (!c.on->isChecked())
            return r;
        r.kind = kind;
        r.range.low = std::min(c.low->value(), c.high->value()) / 100.0;
        r.range.high = std::max(c.low->value(), c.high->value()) / 100.0;
        r.range.soft = c.soft->value() / 100.0;
        return r;
    };
    const auto update = [&] {
        PreviewParametric(base, rule(lum, MaskKind::Luminance), rule(sat, MaskKind::Saturation));
    };
    // Connected after the sliders have their starting values, so setting those up triggers no
    // preview; the first one comes with the user's first change.
    for (const RangeControls* c : {&lum, &sat}) {
        connect(c->on, &QCheckBox::toggled, &dialog, update);
        for (QSlider* s : {c->low, c->high, c->soft})
            connect(s, &QSlider::valueChanged, &dialog, update);
    }
    const bool accepted = dialog.exec() == QDialog::Accepted;
    m_maskOverlay = overlayBefore;
    // Back to the mask as it was, then the result as one step.
    m_image.SetMask(std::move(start));
    // The starting mask must be back by now, as SetMaskAsStep captures whatever the picture holds,
    // and Undo would otherwise return to the last preview. On Cancel, MaskChanged redraws without
    // the preview and with the user's own overlay choice.
    if (accepted)
        SetMaskAsStep(ParametricFrom(base, rule(lum, MaskKind::Luminance), rule(sat, MaskKind::Saturation)));
    else
        MaskChanged();
}

void CMainFrame::OnMaskBrushSettings()
{
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Brush"));
    auto* form = new QFormLayout(&dialog);
    const auto slider = [&](int low, int high, int value) {
        auto* s = new QSlider(Qt::Horizontal, &dialog);
        s->setRange(low, high);
        s->setValue(value);
        return s;
    };
    QSlider* size = slider(1, 1000, int(m_brush.radius));
    // Adding 0.5 rounds to the nearest step, so a fraction such as 0.29 that lands just under 29
    // after multiplying does not slip to 28 whenever the dialog is opened and accepted.
    QSlider* hardness = slider(0, 100, int(m_brush.hardness * 100.0 + 0.5));
    QSlider* strength = slider(1, 100, int(m_brush.strength * 100.0 + 0.5));
    form->addRow(QStringLiteral("Radius (pixels)"), size);
    form->addRow(QStringLiteral("Hardness"), hardness);
    form->addRow(QStringLiteral("Strength"), strength);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Starting from the current brush keeps the fields the dialog has no control for.
    BrushSettings brush = m_brush;
    brush.radius = size->value();
    brush.hardness = hardness->value() / 100.0;
    brush.strength = strength->value() / 100.0;
    SetBrush(brush);
}

bool CMainFrame::CanEditMask() const
{
    return IsIdle() && m_image.CanFilter();
}

bool CMainFrame::CanRefineMask() const
{
    return CanEditMask() && m_image.HasMask();
}

void CMainFrame::OnMaskRefine()
{
    if (!m_image.HasMask())
        return;
    EndStroke();
    // The brush's radius: how far a stroke is likely to have strayed; the
    // feathering over a quarter of it, enough to soften a stroke's end
    // without washing a small stroke out.
    EdgeRefine how;
    // A brush radius of 40 gives a feather of 10. A radius of 1 is raised to 2, whose quarter is 0
    // in integer division, so the feather is held at 1; a radius of 1000 is cut to 200 with a
    // feather of 50.
    how.radius = int(std::clamp(m_brush.radius, 2.0, 200.0));
    how.feather = std::max(1, how.radius / 4);
    BeginWaitCursor();
    FloatPlane refined;
    // The wait cursor has to end on both paths, so an exception is caught just to restore it and
    // then passed on, with the mask still unchanged.
    try {
        refined = RefineMaskByEdges(m_image.mask(), m_image.originalRed(), m_image.originalGreen(),
                                    m_image.originalBlue(), how, &m_image.engine());
    } catch (...) {
        EndWaitCursor();
        throw;
    }
    EndWaitCursor();
    SetMaskAsStep(std::move(refined));
}

bool CMainFrame::IsBrushChecked() const
{
    return m_brushMode == 1;
}

bool CMainFrame::IsEraseChecked() const
{
    return m_brushMode == 2;
}

bool CMainFrame::IsMaskOverlayChecked() const
{
    return m_maskOverlay;
}

} // namespace sorvane
