// SPDX-License-Identifier: MIT
#include "FileName_unix.h"

namespace {

// The length of the valid UTF-8 sequence at the start of `s` (of `n` bytes),
// or 0: no overlong forms, no surrogates, nothing above U+10FFFF.
int utf8Length(const unsigned char *s, qsizetype n)
{
    const unsigned char c = s[0];
    int length = 0;
    char32_t min = 0, cp = 0;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (n < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (s[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return length;
}

bool isEscapedByte(char16_t c)
{
    return c >= 0xDC80 && c <= 0xDCFF;
}

} // namespace

QString decodeFileName(const QByteArray &name)
{
    if (QByteArrayView(name).isValidUtf8())
        return QString::fromUtf8(name);
    QString text;
    const auto *s = reinterpret_cast<const unsigned char *>(name.constData());
    for (qsizetype i = 0; i < name.size();) {
        if (const int length = utf8Length(s + i, name.size() - i)) {
            text += QString::fromUtf8(name.constData() + i, length);
            i += length;
        } else {
            text += QChar(char16_t(0xDC00 + s[i]));
            ++i;
        }
    }
    return text;
}

QByteArray encodeFileName(const QString &name)
{
    QByteArray bytes;
    const qsizetype n = name.size();
    qsizetype plain = 0;  // start of the text not yet encoded
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = name.at(i).unicode();
        // A low surrogate right after a high one is half of a pair.
        if (!isEscapedByte(c) || (i > 0 && QChar::isHighSurrogate(name.at(i - 1).unicode())))
            continue;
        bytes += QStringView(name).mid(plain, i - plain).toUtf8();
        bytes += char(c - 0xDC00);
        plain = i + 1;
    }
    return plain == 0 ? name.toUtf8() : bytes + QStringView(name).mid(plain).toUtf8();
}
