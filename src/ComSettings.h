// SPDX-License-Identifier: MIT
#pragma once

#include <QtSerialPort/QSerialPort>

#include <optional>
#include <string_view>

// One port's settings as written in a settings text such as "COM1:1200,N,8,1".
struct ComSettings
{
    int port = 0;                 // n of COMn, 1..255
    qint32 baudRate = 0;
    QSerialPort::Parity parity = QSerialPort::NoParity;
    QSerialPort::DataBits dataBits = QSerialPort::Data8;
    QSerialPort::StopBits stopBits = QSerialPort::OneStop;

    friend bool operator==(const ComSettings &, const ComSettings &) = default;
};

// "COMn:baud,parity,databits,stopbits"; names and letters in any case, no spaces.
// Anything else, including trailing text, is malformed and gives nothing.
std::optional<ComSettings> parseComSettings(std::string_view text);
