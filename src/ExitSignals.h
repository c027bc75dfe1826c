#pragma once

class QWidget;

// Makes SIGTERM, SIGINT and SIGHUP (a kill, Ctrl+C, the end of a session)
// close `window` through its normal close path, so that the relays are
// released as on a click of the close box. A no-op where there are no such
// signals.
void closeOnExitSignals(QWidget *window);
