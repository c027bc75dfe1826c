// SPDX-License-Identifier: MIT
#include <string>

bool systemOperation(const std::string &)
{
    return false;
}
