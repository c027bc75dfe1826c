// SPDX-License-Identifier: MIT
#include <string>
#include <sys/wait.h>
#include <unistd.h>

bool systemOperation(const std::string &name)
{
    if (name == "_exit")
        ::_exit(1);
    if (name != "fork_exit" && name != "fork_crash")
        return false;
    const pid_t child = ::fork();
    if (child == 0) {
        if (name == "fork_crash")
            *static_cast<volatile int *>(nullptr) = 1;
        ::_exit(1);
    }
    ::waitpid(child, nullptr, 0);
    return true;
}
