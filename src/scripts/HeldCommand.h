// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

// What `dravelsundctl hold` runs while the relays are held, and the
// interrupts it ends at: a command run as a shell runs one in the foreground,
// with this process's standard streams, terminal and process group, so that
// it reads the terminal and Ctrl+C reaches both. From its construction on,
// SIGINT and SIGTERM (on Windows Ctrl+C, Ctrl+Break and the console's close)
// no longer end this process: they are told, and passed on to the command
// where it would not have them otherwise (sent to this process alone).
class HeldCommand : public QObject
{
    Q_OBJECT

public:
    HeldCommand();
    ~HeldCommand() override;

    // The command's program as it would run: found on PATH where it is a
    // bare name. Empty where there is no such program.
    static QString programOf(const QString &name);

    // Starts `command` (its program as programOf() found it, then its
    // arguments). Where it cannot, false, with the shell's status for it
    // (127 not found, 126 not runnable) and the system's words.
    bool start(const QString &program, const QStringList &command, int *status, QString *why);

    bool isRunning() const;

signals:
    // SIGINT or SIGTERM (on Windows, SIGINT for Ctrl+C, SIGTERM for
    // Ctrl+Break and the console's close).
    void interrupted(int signal);
    // The command has ended, with its status as a shell's $? has it: its
    // exit status, or 128 + N where signal N ended it.
    void ended(int status);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
