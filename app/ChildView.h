// The image view window: OpenGL drawing of the picture, zoom, scrolling and compare modes.
#pragma once

#include "ColourTransform.h"
#include "DisplayImage.h"
#include "ViewMath.h"
#include "core/FloatPlane.h"

#include <QPointF>
#include <QString>
#include <QWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QMenu;
class QOpenGLContext;
class QOpenGLFunctions_1_1;
class QWidget;

namespace sorvane {

// What the view shows: the result, the picture as loaded, or the loaded
// picture left of a divider and the result right of it.
enum class CompareMode { Result, Original, Split };

// The image view: a native window with its own OpenGL context and explicit
// buffer swap, so RenderImage puts the picture on the screen at once. The
// picture lives in textures, uploaded once per change and drawn scaled:
// sharp squares above 100 %, smoothly below, pixel for pixel at 100 %.
class CChildView : public QWindow {
public:
    CChildView();
    ~CChildView() override; // releases the context, then stores the background

    // Reads the stored background and sets up OpenGL. False, with a reason,
    // when no usable OpenGL context or native window can be made.
    bool OnCreate(QString* error);
    // Draws now: background, then the picture at the current zoom and
    // position. Does nothing before the display buffer is hooked or without a
    // current context.
    void RenderImage();

    // The display buffer has new contents: they are converted now and
    // uploaded with the next redraw. Only from the interface thread, and only
    // while nothing else writes the buffer.
    void DisplayChanged();
    // Only pixels x0..x1, y0..y1 of the display buffer have changed (a brush
    // dab): the picture shown is refilled there alone and its tiles there
    // uploaded again, when the view holds it alone and draws it without a
    // colour transform; otherwise as DisplayChanged.
    void DisplayRegionChanged(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1);
    // Converts the display buffer now if it has never been: afterwards the
    // view reads it only when told to, so another thread may replace it.
    void ConvertPendingDisplay();
    // A picture already converted (by the filter's thread), shown in place of
    // the display buffer's contents from the next redraw on.
    void SetDisplayImage(std::shared_ptr<const DisplayImage> image);
    // The picture as loaded, for Show Original and Split View; null for none.
    void SetOriginalImage(std::shared_ptr<const DisplayImage> image);
    bool HasOriginalImage() const { return m_originalImage != nullptr; }

    // Draws the result and the original through `transform` from the next
    // redraw on; null draws the bytes as they are. Only the textures change.
    void SetColourTransform(std::shared_ptr<const ColourTransform> transform);
    const ColourTransform* colourTransform() const { return m_colour.get(); }

    // A preview of the part of the picture from pixel (x, y) on, drawn over
    // the result and labelled "Preview"; null takes it away.
    void SetPreviewImage(std::shared_ptr<const DisplayImage> image, std::int32_t x, std::int32_t y);
    bool HasPreviewImage() const { return m_previewImage != nullptr; }
    // The picture pixels the preview covers when it is only part of what the
    // view shows: outlined and labelled "Preview of this region", and moved
    // by dragging it or clicking elsewhere (m_onPreviewMoved). None for no
    // outline.
    void SetPreviewOutline(std::optional<Rect32> region);
    std::optional<Rect32> previewOutline() const { return m_previewOutline; }
    // The outline on the screen (device pixels from the top-left corner).
    std::optional<Rect32> PreviewOutlineOnScreen() const;

    void SetCompareMode(CompareMode mode);
    CompareMode compareMode() const { return m_compare; }
    // The divider of Split View, as a fraction of the view's width.
    double splitPosition() const { return m_split; }
    void SetSplitPosition(double fraction);

    // Zoom and position. Every change calls m_onViewChanged.
    double zoom() const { return m_zoom; }
    bool fitMode() const { return m_fitMode; }
    // Zooms to `zoom`, keeping the picture point under client point `anchor`
    // (device pixels from the top-left corner) where it is.
    void ZoomAbout(double zoom, QPointF anchor);
    void ZoomStep(int direction); // one ladder step about the centre
    void ActualSize();
    void FitInWindow();
    // For a newly loaded picture: fitted when it is larger than the view and
    // `fitLarge` is set, else at 100 %.
    void ResetView(bool fitLarge);
    void SetScroll(std::int32_t x, std::int32_t y);
    PictureLayout Layout() const;
    Rect32 ClientRect() const;
    // Width and height of the largest texture tile the view uploads.
    std::int32_t TileSize() const { return m_tileSize; }
    // Picture size as the view knows it (the last picture handed to it).
    std::int32_t pictureWidth() const { return m_pictureW; }
    std::int32_t pictureHeight() const { return m_pictureH; }

    std::uint32_t m_background = kDefaultBackground;
    // The image state's display buffer (3w x h, fractions of 1); not owned.
    const FloatPlane* m_pDisplayBuffer = nullptr;
    // Or, where no display buffer is kept, the output planes (samples
    // 0..255) it would be made from; not owned. Drawn alike.
    const DisplayPlanes* m_pOutputPlanes = nullptr;
    // The frame's "&Set" menu, opened at the clicked point; not owned.
    QMenu* m_pSetMenu = nullptr;
    // The widget drawing the sunken edge around the view; its outer rectangle
    // is the view's window rectangle for placing the right-click menu.
    QWidget* m_pEdge = nullptr;
    // Called after the zoom, the position or the picture size changed.
    std::function<void()> m_onViewChanged;
    // Called when the pointer moves over the view or leaves it, with the
    // picture pixel under it (none outside the picture or after leaving).
    std::function<void(std::optional<Point32>)> m_onPointerPixel;
    // The outlined preview region was dragged, or the picture clicked
    // outside it, with the picture pixel its middle should now be at.
    std::function<void(Point32)> m_onPreviewMoved;
    // The brush: its radius in picture pixels, outlined around the pointer
    // at the current zoom (0: no brush, the left button pans). Left-button
    // drags then go to m_onBrush with the picture point under the pointer
    // (pixel centres at .5): 0 when pressed, 1 while moving, 2 when released.
    void SetBrushRadius(double radius);
    double brushRadius() const { return m_brushRadius; }
    std::function<void(QPointF, int)> m_onBrush;
    // The picture point (not rounded) drawn at `logical`.
    QPointF PicturePointAt(QPointF logical) const;
    // Where the brush outline is drawn (device pixels), if it is.
    std::optional<QPointF> brushOutlineAt() const { return m_brushAt; }
    // The picture pixel drawn at `logical` (the window's own coordinates).
    std::optional<Point32> PixelAt(QPointF logical) const;

    QOpenGLContext* context() const { return m_hGLContext.get(); }

protected:
    void exposeEvent(QExposeEvent* event) override;    // paint
    void resizeEvent(QResizeEvent* event) override;    // size
    void mousePressEvent(QMouseEvent* event) override; // right button down, pan, divider
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override; // arrows, Page Up/Down, Home, End pan
    bool event(QEvent* event) override;

private:
    struct TileTexture {
        std::int32_t x = 0, y = 0, width = 0, height = 0;
        std::vector<std::pair<std::int32_t, std::int32_t>> levels;
        // Per level a texture of its own (0 until the level is first drawn),
        // so OpenGL makes storage for the levels drawn alone; and whether it
        // holds the source's pixels.
        std::vector<unsigned> names;
        std::vector<std::uint8_t> current;
    };
    struct TextureSet {
        std::int32_t width = 0, height = 0;
        std::vector<TileTexture> tiles;
        // The picture the textures hold; a level reaches OpenGL when it is
        // first drawn (a fitted 24 MP photo needs only its eighth-size level).
        std::shared_ptr<const DisplayImage> source;
    };

    bool InitOpenGL(QString* error);
    void OnSize(int width, int height);
    void Upload(TextureSet& set, std::shared_ptr<const DisplayImage> image);
    // Puts the source's `level` of tile `index` into its texture unless it is there.
    void EnsureLevel(TextureSet& set, std::size_t index, std::size_t level);
    void Release(TextureSet& set);
    // `set` covers the picture from pixel (atX, atY) on, in a picture of
    // fullW x fullH pixels (by default the set is the whole picture).
    void DrawSet(TextureSet& set, const PictureLayout& layout, std::int32_t clientHeight, std::int32_t atX = 0,
                 std::int32_t atY = 0, std::int32_t fullW = 0, std::int32_t fullH = 0);
    // The preview over the result, and the labels naming what is shown (ViewOverlay.cpp).
    void DrawPreview(const PictureLayout& layout, std::int32_t clientHeight);
    void DrawLabels(const Rect32& client);
    void DrawPreviewOutline(std::int32_t clientHeight);
    void DrawBrushOutline(std::int32_t clientHeight);
    void DrawLabel(const QString& text, std::int32_t left, std::int32_t top, std::int32_t clientHeight);
    void ReleaseOverlays();
    // One texture over the rectangle, in the view's GL coordinates.
    void DrawTexturedQuad(double x0, double x1, double yTop, double yBottom);
    void PictureSizeFrom(const DisplayImage& image);
    void ViewChanged();
    std::int32_t DividerX() const;
    QPointF DevicePoint(QPointF logical) const;

    std::unique_ptr<QOpenGLContext> m_hGLContext;
    QOpenGLFunctions_1_1* m_gl = nullptr; // owned by the context
    bool m_created = false;               // stored background read: write it back
    bool m_sizeChanged = false;           // rebind the context before the next frame

    std::int32_t m_tileSize = 4096;
    const void* m_convertedFrom = nullptr; // display buffer or planes of the last conversion
    // The planes when given, else the display buffer; null without either.
    const void* DisplaySource() const
    {
        return m_pOutputPlanes != nullptr ? static_cast<const void*>(m_pOutputPlanes)
                                          : static_cast<const void*>(m_pDisplayBuffer);
    }
    std::shared_ptr<const DisplayImage> m_pendingResult;
    // The result last uploaded, kept to upload it again through another transform.
    std::shared_ptr<const DisplayImage> m_shownResult;
    std::shared_ptr<const ColourTransform> m_colour;
    std::shared_ptr<const DisplayImage> m_originalImage;
    bool m_originalPending = false;
    TextureSet m_result, m_original, m_preview;
    std::shared_ptr<const DisplayImage> m_previewImage;
    bool m_previewPending = false;
    std::int32_t m_previewX = 0, m_previewY = 0;
    std::optional<Rect32> m_previewOutline;
    struct LabelTexture {
        unsigned name = 0;
        std::int32_t width = 0, height = 0;
    };
    std::vector<std::pair<QString, LabelTexture>> m_labels;
    std::int32_t m_pictureW = 0, m_pictureH = 0;

    double m_zoom = 1.0;
    bool m_fitMode = false;
    std::int32_t m_scrollX = 0, m_scrollY = 0;
    double m_wheelSteps = 0.0; // partial wheel turns
    CompareMode m_compare = CompareMode::Result;
    double m_split = 0.5;

    double m_brushRadius = 0.0;
    std::optional<QPointF> m_brushAt;
    enum class Drag { None, Pan, Divider, Region, Brush } m_drag = Drag::None;
    QPointF m_dragStart;
    bool m_dragMoved = false; // beyond a click's few pixels
    Rect32 m_dragRegion{};    // the outline when its drag began
    std::int32_t m_dragScrollX = 0, m_dragScrollY = 0;
};

} // namespace sorvane
