#pragma once

class Clock;

// Points the worker's table of library entry points at the link library. Library
// waits and the trace clock run on `clock` (null: real time); call it before the
// worker starts, while no library connection is open.
void bindLinkLibrary(Clock* clock = nullptr);
