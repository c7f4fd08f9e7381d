#pragma once

#include "state/ImageState.h"

namespace sorvane::test {

// The shell's services for tests that look at none of them.
class QuietShell : public ShellServices {
public:
    void ShowPictureError(const PictureError&) override {}
    void UpdateTitle() override {}
    void RedrawView() override {}
    void BeginWaitCursor() override {}
    void EndWaitCursor() override {}
};

} // namespace sorvane::test
