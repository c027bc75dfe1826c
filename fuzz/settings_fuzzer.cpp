// SPDX-License-Identifier: MIT
// libFuzzer target for the settings-text reader, checked against an
// independent reading of the same grammar by regular expression.
#include "ComSettings.h"

#include <cstdlib>
#include <regex>
#include <string>

namespace {

std::optional<ComSettings> reference(const std::string &text)
{
    static const std::regex grammar("[Cc][Oo][Mm]([1-9][0-9]{0,2}):([1-9][0-9]{0,8}),([NnEeOoMmSs]),([5-8]),(1|1\\.5|2)");
    std::smatch m;
    if (!std::regex_match(text, m, grammar))
        return std::nullopt;
    const long port = std::stol(m[1]);
    const long baud = std::stol(m[2]);
    if (port > 255 || baud > 100'000'000)
        return std::nullopt;
    ComSettings s;
    s.port = int(port);
    s.baudRate = int(baud);
    switch (std::toupper(static_cast<unsigned char>(m[3].str()[0]))) {
    case 'N': s.parity = ComSettings::NoParity; break;
    case 'E': s.parity = ComSettings::EvenParity; break;
    case 'O': s.parity = ComSettings::OddParity; break;
    case 'M': s.parity = ComSettings::MarkParity; break;
    default: s.parity = ComSettings::SpaceParity; break;
    }
    s.dataBits = m[4].str()[0] - '0';
    s.stopBits = m[5] == "1" ? ComSettings::OneStop : m[5] == "2" ? ComSettings::TwoStop : ComSettings::OneAndHalfStop;
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // OPENCOM receives a zero-terminated text: what follows a NUL is never seen.
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    const std::optional<ComSettings> parsed = parseComSettings(text);
    const std::optional<ComSettings> expected = reference(text);
    if (parsed.has_value() != expected.has_value() || (parsed && !(*parsed == *expected)))
        std::abort();
    return 0;
}
