// SPDX-License-Identifier: MIT
#include "Journal.h"

QString plainText(const QString &text)
{
    QString plain;
    plain.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text.at(i).unicode();
        const bool pair = QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        if (pair)
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
        switch (QChar::category(c)) {
        case QChar::Other_Control:        // C0, DEL and C1: ESC, CSI (U+009B), newlines
        case QChar::Other_Format:         // bidirectional overrides, zero-width joiners
        case QChar::Separator_Line:       // U+2028
        case QChar::Separator_Paragraph:  // U+2029
            plain += QChar::ReplacementCharacter;
            break;
        default:  // a lone surrogate too: a file name's stray byte, kept as it was
            plain += text.mid(i, pair ? 2 : 1);
        }
        i += pair ? 1 : 0;
    }
    return plain;
}
