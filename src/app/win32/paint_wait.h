// The wait between two lock attempts in the Win32 shell. The kit waits a second between two
// attempts at a lock another program holds, up to ten seconds of retries in all, on the one
// thread that also owns the window; a plain sleep would leave the window unpainted (and, on
// Windows, "Not Responding") for that long.
#pragma once

namespace win32shell {

// Returns after about `milliseconds`, having painted the thread's windows meanwhile (the
// status the pass has just shown, a part of the window that was uncovered). Nothing else is
// dispatched: no timer tick, no input, no tray callback, no menu command; those stay queued
// for the message loop, so nothing acts in the middle of a pass. Messages other threads send
// to the window are delivered, as every wait for messages does.
void waitPainting(int milliseconds);

}  // namespace win32shell
