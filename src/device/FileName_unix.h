// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

// A file name's bytes as text and back, without loss: a name need not be
// UTF-8 (one from the environment may be anything), and Qt's own decoding
// turns each stray byte into U+FFFD, after which the name no longer opens.
// Each byte that is not part of valid UTF-8 becomes U+DC80..U+DCFF, which no
// valid text holds on its own, and turns back into that byte.
QString decodeFileName(const QByteArray &name);
QByteArray encodeFileName(const QString &name);
