// Which state of the picture is shown, saved and loaded: undo, redo, revert and the unsaved-changes test.

#include "MainFrame.h"

#include "ChildView.h"
#include "FilterSettingsPanel.h"

namespace sorvane {

bool CMainFrame::IsModified() const
{
    return m_history.Unsaved() && m_image.CanSave();
}

void CMainFrame::PictureReplaced()
{
    m_stroke.reset(); // the mask it painted went with the picture
    m_history.Loaded(m_image);
    m_preview.Recentre(); // a new picture previews its middle first
    m_originalStale = true;
    m_wndView->ResetView(m_fitLarge);
    UpdateColourTransform();
    UpdateCompareMode();
    m_wndView->RenderImage();
    UpdateHistogram();
    UpdateTitle();
    FollowPointer();
    RestartPreview();
}

void CMainFrame::PictureChanged()
{
    m_originalStale = true;
    // A preview of the planes before the change is no longer one.
    const bool previewing = m_panel != nullptr && m_panel->previewOn();
    StopPreview();
    UpdateCompareMode();
    ShowMaskedResult();
    UpdateHistogram();
    UpdateReadout();
    if (previewing)
        RestartPreview();
}

void CMainFrame::OnFileRevert()
{
    EndStroke();
    m_history.Revert(m_image);
    PictureChanged();
}

void CMainFrame::OnEditUndo()
{
    EndStroke();
    m_history.Undo(m_image);
    PictureChanged();
}

void CMainFrame::OnEditRedo()
{
    EndStroke();
    m_history.Redo(m_image);
    PictureChanged();
}

bool CMainFrame::CanRevert() const
{
    return IsIdle() && m_image.CanFilter() && m_history.AwayFromLoaded();
}

bool CMainFrame::CanUndo() const
{
    return IsIdle() && m_history.CanUndo();
}

bool CMainFrame::CanRedo() const
{
    return IsIdle() && m_history.CanRedo();
}

} // namespace sorvane
