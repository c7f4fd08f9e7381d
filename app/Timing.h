// Start-up and open timings for the benchmarks.
#pragma once

// Timed runs of the desktop program for the benchmarks: with SORVANE_TIMING
// set, stderr gets the time from the start of the process to the first
// drawn window, and from an open command to its picture on screen; with
// SORVANE_TIMING=quit the program ends once that picture is drawn. Nothing
// happens without the variable.

namespace sorvane::timing {

bool Enabled();
// An open command starts now.
void OpenStarted();
// The opened picture has been handed to the view.
void PictureReady();
// The view presented a frame.
void FrameDrawn();

} // namespace sorvane::timing
