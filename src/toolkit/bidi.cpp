/*
 * One bidirectional control anywhere in the text is enough to wrap the whole of it, once, between
 * U+2068 and U+2069.
 */
#include "toolkit/bidi.h"

namespace toolkit {

namespace {

bool isBidiControl(char16_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E)
        || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

QString isolated(const QString &text)
{
    for (QChar c : text) {
        if (isBidiControl(c.unicode()))
            return QChar(0x2068) + text + QChar(0x2069);
    }
    return text;
}

} // namespace toolkit
