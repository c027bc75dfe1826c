// SPDX-License-Identifier: MIT
#pragma once

class QWidget;

// Makes SIGTERM, SIGINT and SIGHUP (a kill, Ctrl+C, the end of a session)
// close `window` through its normal close path, so that the relays are
// released as on a click of the close box. A signal the program was started
// with ignored (nohup) stays ignored.
void closeOnExitSignals(QWidget *window);

// Makes the ends that never reach the close path (a crash, an abort, Ctrl+\,
// any other signal that ends the process) drive the open port's lines to 0
// first. The process still ends as it would have, by the same signal.
void releaseLinesOnFatalSignals();
