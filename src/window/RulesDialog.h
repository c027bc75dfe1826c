// SPDX-License-Identifier: MIT
#pragma once

class QDialog;
class QWidget;
class Relays;

// The rules of `relay` (0 to 2) on the board in use, in a small dialog over
// `parent`: its name, its longest on-time and whether a press asks before it
// goes on, and the board's interlock with its wait. Saving hands the rules
// the user changed to Relays::configure(), in one step; a refusal is shown in
// the dialog, which stays open, and nothing is kept. Opens no port.
QDialog *openRulesDialog(QWidget *parent, Relays *relays, int relay);

// Closes `dialog` unanswered once the board it was opened for is no longer
// the one in use (another COM, another device behind it): a script or MQTT
// may change it while the dialog is open, and an answer meant for one board
// must not act on another.
void closeOnBoardChange(QDialog *dialog, Relays *relays);
