// SPDX-License-Identifier: MIT
#include "Termios_unix.h"

#include <algorithm>
#include <iterator>

namespace {

struct Speed
{
    int baud;
    tcflag_t code;
};

constexpr Speed standardSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

tcflag_t sizeFlag(int dataBits)
{
    switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

tcflag_t parityFlags(ComSettings::Parity parity)
{
    switch (parity) {
    case ComSettings::NoParity: return 0;
    case ComSettings::EvenParity: return PARENB;
    case ComSettings::OddParity: return PARENB | PARODD;
    case ComSettings::MarkParity: return PARENB | CMSPAR | PARODD;
    case ComSettings::SpaceParity: return PARENB | CMSPAR;
    }
    return 0;
}

} // namespace

std::optional<termios2> termiosFor(const ComSettings &settings, const termios2 &current)
{
    if (settings.stopBits == ComSettings::OneAndHalfStop)
        return std::nullopt;

    termios2 t = current;
    // Raw: nothing is translated, echoed or taken for a signal, and no flow control.
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~tcflag_t(CBAUD | CIBAUD | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD | HUPCL | sizeFlag(settings.dataBits) | parityFlags(settings.parity);
    if (settings.stopBits == ComSettings::TwoStop)
        t.c_cflag |= CSTOPB;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;

    // The input speed follows the output speed (CIBAUD left 0).
    const auto standard = std::find_if(std::begin(standardSpeeds), std::end(standardSpeeds),
                                       [&](const Speed &s) { return s.baud == settings.baudRate; });
    t.c_cflag |= standard != std::end(standardSpeeds) ? standard->code : BOTHER;
    t.c_ispeed = t.c_ospeed = speed_t(settings.baudRate);
    return t;
}

termios2 termiosPutBack(const termios2 &earlier)
{
    termios2 t = earlier;
    t.c_cflag &= ~tcflag_t(CRTSCTS);
    t.c_cflag |= HUPCL;
    return t;
}
