// SPDX-License-Identifier: MIT
#include "Journal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

void printLine(const QString &line)
{
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    // A write to a pipe nobody reads raises SIGPIPE, whose default, and our
    // own fatal-signal handling, end the process. It is held back for the
    // write and taken away again if the write raised it; one sent from
    // outside meanwhile stays pending and ends the process as it would have.
    sigset_t pipe, previous;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previous);
    sigset_t pending;
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE);
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (errno == EPIPE && !alreadyPending) {
                const timespec none {0, 0};
                sigtimedwait(&pipe, nullptr, &none);
            }
            break;
        }
        data += n;
        left -= n;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void printOut(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

QString systemWords(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}
