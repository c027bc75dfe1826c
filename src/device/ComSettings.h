// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string_view>

// One port's settings as written in a settings text such as "COM1:1200,N,8,1".
struct ComSettings
{
    enum Parity { NoParity, EvenParity, OddParity, MarkParity, SpaceParity };
    enum StopBits { OneStop, OneAndHalfStop, TwoStop };

    int port = 0;                 // n of COMn, 1..255
    int baudRate = 0;
    Parity parity = NoParity;
    int dataBits = 8;             // 5..8
    StopBits stopBits = OneStop;

    friend bool operator==(const ComSettings &, const ComSettings &) = default;
};

// "COMn:baud,parity,databits,stopbits"; names and letters in any case, no spaces.
// Anything else, including trailing text, is malformed and gives nothing.
std::optional<ComSettings> parseComSettings(std::string_view text);
