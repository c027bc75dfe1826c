// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QFile>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryFile>

#include <cstdio>
#include <unistd.h>

// What the program writes to stderr while it is alive.
class StderrCapture
{
public:
    StderrCapture()
    {
        // Text buffered earlier goes to the real stderr before descriptor 2 is turned to the file.
        std::fflush(stderr);
        m_saved = ::dup(2);
        if (m_file.open())
            ::dup2(m_file.handle(), 2);
    }
    ~StderrCapture()
    {
        // What is still buffered goes into the file before descriptor 2 is given back.
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
    }
    QStringList lines()
    {
        std::fflush(stderr);
        // A second handle reads from the start and leaves descriptor 2's write position alone.
        QFile f(m_file.fileName());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)
                                           : QStringList{"(unreadable)"};
    }

private:
    QTemporaryFile m_file;
    int m_saved = -1;
};
