// Which state of the picture is shown, saved and loaded: undo, redo, revert and the unsaved-changes test.

#include "MainFrame.h"

#include "ChildView.h"
#include "FilterSettingsPanel.h"

namespace sorvane {

bool CMainFrame::IsModified() const
{
    return m_stateId != m_savedId && m_image.CanSave();
}

void CMainFrame::PictureReplaced()
{
    m_history.Reset(m_image);
    m_stateId = m_savedId = m_loadedId = m_nextId++;
    m_previewCentre.reset(); // a new picture previews its middle first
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
    m_wndView->DisplayChanged();
    UpdateCompareMode();
    m_wndView->RenderImage();
    UpdateHistogram();
    UpdateReadout();
    if (previewing)
        RestartPreview();
}

void CMainFrame::OnFileRevert()
{
    m_history.Revert(m_image, m_stateId);
    m_stateId = m_loadedId;
    PictureChanged();
}

void CMainFrame::OnEditUndo()
{
    m_stateId = m_history.Undo(m_image, m_stateId);
    PictureChanged();
}

void CMainFrame::OnEditRedo()
{
    m_stateId = m_history.Redo(m_image, m_stateId);
    PictureChanged();
}

bool CMainFrame::CanRevert() const
{
    return IsIdle() && m_image.CanFilter() && m_stateId != m_loadedId;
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
