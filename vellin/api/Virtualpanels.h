#pragma once

// Attaches the virtual panels described by VirtualPanels.ini in the program
// folder, once per process, when the first handle or device list is made:
// later than the library's load, when every static object is ready.
void AttachVirtualPanelsOnce();
