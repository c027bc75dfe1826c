// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

// How scripts reach a window on Windows: its named pipe, and what goes over it.
//
// Names. Each window makes a name of its own, \\.\pipe\Dravelsund-<user's
// SID>-<128 random bits>, and keeps it while it runs, whatever port it is on.
// No one can take it first, as no one can guess it: another user who made
// every name a window could take would leave it scriptless. The window
// publishes it under its PID in HKEY_CURRENT_USER, which only the user (and
// the system) may write, and dravelsundctl tries every name published there:
// this needs no listing of \\.\pipe\ (Wine cannot list it) and nothing
// opened but pipes. A pipe per COM would hide a second window on the same
// COM, which must make a request without --com ambiguous, as on Linux. A
// window creates its first instance with FILE_FLAG_FIRST_PIPE_INSTANCE, so
// that no other process can have made the name first (Windows refuses; Wine
// does not check, so the name is also looked for first), and keeps an
// instance open from then on. Only the user's SID has access (and is the
// owner, which dravelsundctl checks before any wait: a pipe that another user
// made is not a window, nor is one too busy to tell), and remote clients are
// refused.
//
// Lines. Every message is one line of compact JSON in UTF-8, ending in \n:
// JSON escapes the newlines a status may hold, and carries true, false,
// numbers and texts as D-Bus does, so both sides keep Linux's names, checks
// and errors. A request is {"method": M, "args": [...]}, M one of GetAll,
// Set ({"Re1": true, ...}), Toggle (relay), Pulse (relay, milliseconds),
// AllOff, ChoosePort (COM), ChooseDevice (COM, device), Configure
// ({"Re1.name": "Garage up", ...}: the board's rules, all kept or none),
// Hold (["Re1", "Re3"]), Release and Watch, with
// "com": COM where it is meant only for the window on that COM (refused with
// OtherPort on the other, as the bus's per-COM objects do), and with
// "deadline": MICROSECONDS where its caller waits for the reply only until
// then, QueryPerformanceCounter's count in microseconds (ScriptInterface::
// monotonicMicroseconds()): one read later is refused (TooLate) and moves
// nothing. Each request has
// one reply, in order: {} when done, {"properties": {...}} for GetAll,
// {"error": NAME, "message": TEXT} when refused. GetAll and Watch carry the
// rules too, as the bus's properties (Re1Name, ..., InterlockWait). After
// Watch the client is sent
// {"changed": {...}} for each change the window shows, for as long as it
// stays; a change may come before the reply to the request that made it.
// The holder of a Hold is its connection: Release on it, or its end however
// the client ends, switches off what the hold switched on and is still on
// through it.
// A request that is no such line, or longer than longestRequest, gets the
// BadRequest error and the connection is closed; so is a client that sends
// no whole request for idleLimit (unless it watches or holds) or reads
// nothing while unsentLimit bytes wait for it. All of the window's I/O is
// overlapped: no client can hold it up.
namespace ScriptPipe {

inline constexpr int longestRequest = 4096;        // bytes, the \n not counted
inline constexpr int longestReply = 1024 * 1024;   // what dravelsundctl takes from a window
inline constexpr int idleLimit = 10000;            // ms
inline constexpr int unsentLimit = 256 * 1024;     // bytes
inline constexpr char badRequest[] = "invalid.dravelsund.Dravelsund.Error.BadRequest";

// The SID of the user this process runs as, in its text form; empty where it
// cannot be had.
QString userSid();

// A new name for a window's pipe, with 128 random bits no one can guess.
QString newPipeName(const QString &sid);

// The window's pipe named where its user's dravelsundctl looks, under
// HKEY_CURRENT_USER, which only that user (and the system) may write; and
// taken away again. Names whose pipe has gone (a window that crashed) are
// taken away as another is published.
void publish(const QString &name);
void withdraw(const QString &name);

// The names published for the user `sid`: only those of that user's form.
QStringList publishedNames(const QString &sid);

// Whether a pipe of that name exists, whoever made it.
bool pipeExists(const QString &name);

// Whether the pipe `handle` leads to is owned by the user `sid`.
bool ownedBy(void *handle, const QString &sid);

} // namespace ScriptPipe
