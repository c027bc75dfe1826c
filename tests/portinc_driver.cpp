// SPDX-License-Identifier: MIT
// Runs serial-line operations named on the command line, for tests that watch
// the process from outside (strace): "open=COM1:1200,N,8,1", "rts=1",
// "txd=0", "dtr=1". Before each it writes "@<operation>" to stdout, which
// marks where the operation's system calls begin. "pause" waits for a line on
// stdin, so that a test can change the device between two operations.
// "crash" dereferences a null pointer and "abort" calls abort(), with the
// program's own crash handling installed.
#include "ExitSignals.h"
#include "PORTINC.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char *argv[])
{
    releaseLinesOnFatalSignals();
    for (int i = 1; i < argc; ++i) {
        const std::string op = argv[i];
        const std::string marker = "@" + op + "\n";
        if (::write(STDOUT_FILENO, marker.data(), marker.size()) < 0)
            return 2;
        const size_t eq = op.find('=');
        const std::string name = op.substr(0, eq);
        const std::string arg = eq == std::string::npos ? "" : op.substr(eq + 1);
        if (name == "open") {
            const std::string result = "=" + std::to_string(OPENCOM(arg.c_str())) + "\n";
            if (::write(STDOUT_FILENO, result.data(), result.size()) < 0)
                return 2;
        } else if (name == "pause") {
            char c = 0;
            while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
            }
        } else if (name == "crash") {
            *static_cast<volatile int *>(nullptr) = 1;
        } else if (name == "abort") {
            std::abort();
        } else if (name == "rts") {
            RTS(std::stoi(arg));
        } else if (name == "txd") {
            TXD(std::stoi(arg));
        } else if (name == "dtr") {
            DTR(std::stoi(arg));
        } else {
            return 2;
        }
    }
    const char end[] = "@end\n";
    return ::write(STDOUT_FILENO, end, std::strlen(end)) < 0 ? 2 : 0;
}
