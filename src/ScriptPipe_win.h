// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

// How scripts reach a window on Windows: its named pipe, and what goes over it.
//
// Names. Each window takes the first free one of a few numbered names,
// \\.\pipe\Dravelsund-<user's SID>-<n>, and keeps it while it runs, whatever
// port it is on; dravelsundctl tries every number, which needs no listing of
// \\.\pipe\ (Wine cannot list it) and nothing opened but pipes. A pipe per COM
// would hide a second window on the same COM, which must make a request
// without --com ambiguous, as on Linux. A window creates its first instance
// with FILE_FLAG_FIRST_PIPE_INSTANCE, so that no other process can have made
// the name first (Windows refuses; Wine does not check, so a free name is
// also looked for first), and keeps an instance open from then on. Only the
// user's SID has access (and is the owner, which dravelsundctl checks: a
// name that another user made first is not a window), and remote clients are
// refused.
//
// Lines. Every message is one line of compact JSON in UTF-8, ending in \n:
// JSON escapes the newlines a status may hold, and carries true, false,
// numbers and texts as D-Bus does, so both sides keep Linux's names, checks
// and errors. A request is {"method": M, "args": [...]}, M one of GetAll,
// Set ({"Re1": true, ...}), Toggle (relay), Pulse (relay, milliseconds),
// AllOff, ChoosePort (COM) and Watch. Each request has one reply, in order:
// {} when done, {"properties": {...}} for GetAll, {"error": NAME,
// "message": TEXT} when refused. After Watch the client is sent
// {"changed": {...}} for each change the window shows, for as long as it
// stays; a change may come before the reply to the request that made it.
// A request that is no such line, or longer than longestRequest, gets the
// BadRequest error and the connection is closed; so is a client that sends
// no whole request for idleLimit (unless it watches) or reads nothing while
// unsentLimit bytes wait for it. All of the window's I/O is overlapped:
// no client can hold it up.
namespace ScriptPipe {

inline constexpr int windowNames = 16;             // windows that scripts can reach at once
inline constexpr int longestRequest = 4096;        // bytes, the \n not counted
inline constexpr int longestReply = 1024 * 1024;   // what dravelsundctl takes from a window
inline constexpr int idleLimit = 10000;            // ms
inline constexpr int unsentLimit = 256 * 1024;     // bytes
inline constexpr char badRequest[] = "invalid.dravelsund.Dravelsund.Error.BadRequest";

// The SID of the user this process runs as, in its text form; empty where it
// cannot be had.
QString userSid();

// The window name number `n` (1 to windowNames) of that user.
QString pipeName(const QString &sid, int n);

// Whether a pipe of that name exists, whoever made it.
bool pipeExists(const QString &name);

// Whether the pipe `handle` leads to is owned by the user `sid`.
bool ownedBy(void *handle, const QString &sid);

} // namespace ScriptPipe
