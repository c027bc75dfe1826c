// SPDX-License-Identifier: MIT
#pragma once

class QWidget;

// The ends the system asks for besides the close box, made to release the
// relays too.

// On Unix, SIGTERM, SIGINT and SIGHUP (a kill, Ctrl+C, the end of a session)
// close `window` through its normal close path; a signal the program was
// started with ignored (nohup) stays ignored. On Windows, log-off and
// shut-down (WM_ENDSESSION), after which Windows ends the process at once,
// hand the port to the serial-line layer's last act.
void closeOnExitSignals(QWidget *window);

// Makes the ends that never reach the close path (on Unix a crash, an abort,
// Ctrl+\ or any other signal that ends the process; on Windows an unhandled
// exception or abort()) drive the open port's lines to 0 first. The process
// still ends as it would have, by the same signal.
void releaseLinesOnFatalSignals();
