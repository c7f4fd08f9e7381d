#pragma once

#include "state/ImageState.h"

#include <string>
#include <vector>

namespace sorvane::testing {

// The shell's services for tests that only look at the messages shown.
class CollectingShell : public ShellServices {
public:
    void ShowPictureError(const PictureError& error) override { errors.push_back(PictureErrorText(error)); }
    void UpdateTitle() override {}
    void RedrawView() override {}
    void BeginWaitCursor() override {}
    void EndWaitCursor() override {}
    std::vector<std::string> errors;
};

// The shell's services for tests that count the redraws asked for.
class RedrawCounter : public ShellServices {
public:
    void ShowPictureError(const PictureError&) override {}
    void UpdateTitle() override {}
    void RedrawView() override { ++redraws; }
    void BeginWaitCursor() override {}
    void EndWaitCursor() override {}
    int redraws = 0;
};

} // namespace sorvane::testing
