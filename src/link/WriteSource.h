// Where a parameter write came from. The page or tool that queues a write sets it on the queued
// command; the link hands it on to the commissioning journal with the write. The numbers are
// stored in the journal file: never renumber.
#pragma once

enum class WriteSource : int {
    GridEdit = 0,   // a value typed into a parameter grid
    Paste = 1,      // a paste into a grid
    Cut = 2,        // a cut in a grid (the cells go back to their defaults)
    Undo = 3,       // Ctrl+Z in a page
    Download = 4,   // the compare-and-download dialog
    ModeSwitch = 5, // the one-step control mode switch (with the restart it asks for)
    Jog = 6,        // jog left / right / stop (with the mode change and restart it may ask for)
    SoftReset = 7,  // the soft reset command (PA-60)
    ToolCommand = 8 // melsa-cli
};
constexpr int kWriteSourceCount = 9;
