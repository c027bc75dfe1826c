// SPDX-License-Identifier: MIT
// Runs serial-line operations named on the command line, for tests that watch
// the process from outside (strace): "open=COM1:1200,N,8,1", "rts=1",
// "txd=0", "dtr=1". Before each it writes "@<operation>" to stdout, which
// marks where the operation's system calls begin. "problem" writes why the
// port cannot be reached: "=<reason> <error>", e.g. "=NoUart 5". "list"
// writes the serial ports present, "=<name> <device> <description>" each. "pause" waits for a line on
// stdin, so that a test can change the device between two operations.
// "crash" dereferences a null pointer, "overflow" overflows the stack and
// "abort" calls abort(), with the program's own crash handling installed. On
// Unix, "_exit" ends the process as Qt's Wayland client does when the
// compositor goes, "fork_exit" does the same in a forked child and goes on
// once the child has ended, and "fork_crash" crashes a forked child.
#include "ExitSignals.h"
#include "PORTINC.h"
#include "SerialPorts.h"

#include <cstdio>
#include <cstdlib>
#include <string>

// The operations only one system has; false for a name it does not know.
bool systemOperation(const std::string &name);

namespace {

// Deeper until the stack runs out; the call through a volatile pointer is no
// tail call the compiler could turn into a loop.
int (*volatile descend)(int);
int overflow(int depth)
{
    volatile char frame[4096];
    frame[0] = char(depth);
    return descend(depth + 1) + frame[0];
}

// One write to stdout, at once.
bool say(const std::string &text)
{
    return std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
}

} // namespace

int main(int argc, char *argv[])
{
    releaseLinesOnFatalSignals();
    for (int i = 1; i < argc; ++i) {
        const std::string op = argv[i];
        if (!say("@" + op + "\n"))
            return 2;
        const size_t eq = op.find('=');
        const std::string name = op.substr(0, eq);
        const std::string arg = eq == std::string::npos ? "" : op.substr(eq + 1);
        if (name == "open") {
            if (!say("=" + std::to_string(OPENCOM(arg.c_str())) + "\n"))
                return 2;
        } else if (name == "problem") {
            static const char *const reasons[] = {"None", "NoPermission", "Missing", "Disconnected",
                                                  "NoUart", "Held", "Other", "LineRefused",
                                                  "BadName", "Console", "Login"};
            const PortProblem p = portProblem();
            if (!say("=" + std::string(reasons[p.reason]) + " " + std::to_string(p.error) + "\n"))
                return 2;
        } else if (name == "list") {
            for (const SerialPortInfo &port : serialPorts()) {
                if (!say("=" + port.name.toStdString() + " " + port.device.toStdString() + " "
                         + port.description.toStdString() + "\n"))
                    return 2;
            }
        } else if (name == "pause") {
            int c = 0;
            while ((c = std::getchar()) != EOF && c != '\n') {
            }
        } else if (systemOperation(name)) {
        } else if (name == "crash") {
            *static_cast<volatile int *>(nullptr) = 1;
        } else if (name == "overflow") {
            descend = overflow;
            descend(0);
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
    return say("@end\n") ? 0 : 2;
}
