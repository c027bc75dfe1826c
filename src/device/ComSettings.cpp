// SPDX-License-Identifier: MIT
#include "ComSettings.h"

#include <cctype>

namespace {

char upper(char c)
{
    return char(std::toupper(static_cast<unsigned char>(c)));
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Consumes a decimal number without sign or leading zero, at most `max`.
bool takeNumber(std::string_view &s, long long max, long long *value)
{
    if (s.empty() || !isDigit(s.front()) || (s.front() == '0' && s.size() > 1 && isDigit(s[1])))
        return false;
    long long v = 0;
    while (!s.empty() && isDigit(s.front())) {
        v = v * 10 + (s.front() - '0');
        if (v > max)
            return false;
        s.remove_prefix(1);
    }
    *value = v;
    return true;
}

bool takeChar(std::string_view &s, char c)
{
    if (s.empty() || upper(s.front()) != c)
        return false;
    s.remove_prefix(1);
    return true;
}

// Consumes the whole field up to the next comma (or the end).
std::string_view takeField(std::string_view &s)
{
    const size_t comma = s.find(',');
    const std::string_view field = s.substr(0, comma);
    s.remove_prefix(comma == std::string_view::npos ? s.size() : comma);
    return field;
}

} // namespace

std::optional<ComSettings> parseComSettings(std::string_view s)
{
    ComSettings settings;
    long long n = 0;

    if (!takeChar(s, 'C') || !takeChar(s, 'O') || !takeChar(s, 'M'))
        return std::nullopt;
    if (!takeNumber(s, 255, &n) || n < 1)
        return std::nullopt;
    settings.port = int(n);
    if (!takeChar(s, ':'))
        return std::nullopt;

    // Far above any UART's rate, but keeps the value inside an int.
    if (!takeNumber(s, 100'000'000, &n) || n < 1 || !takeChar(s, ','))
        return std::nullopt;
    settings.baudRate = int(n);

    const std::string_view parity = takeField(s);
    if (parity.size() != 1 || !takeChar(s, ','))
        return std::nullopt;
    switch (upper(parity.front())) {
    case 'N': settings.parity = ComSettings::NoParity; break;
    case 'E': settings.parity = ComSettings::EvenParity; break;
    case 'O': settings.parity = ComSettings::OddParity; break;
    case 'M': settings.parity = ComSettings::MarkParity; break;
    case 'S': settings.parity = ComSettings::SpaceParity; break;
    default: return std::nullopt;
    }

    const std::string_view dataBits = takeField(s);
    if (dataBits.size() != 1 || dataBits.front() < '5' || dataBits.front() > '8' || !takeChar(s, ','))
        return std::nullopt;
    settings.dataBits = dataBits.front() - '0';

    const std::string_view stopBits = takeField(s);
    if (!s.empty())
        return std::nullopt;
    if (stopBits == "1")
        settings.stopBits = ComSettings::OneStop;
    else if (stopBits == "1.5")
        settings.stopBits = ComSettings::OneAndHalfStop;
    else if (stopBits == "2")
        settings.stopBits = ComSettings::TwoStop;
    else
        return std::nullopt;

    return settings;
}
