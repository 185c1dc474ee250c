// Fuzzes the engine's value conversions against a plain reference.

#include "engine/error.h"
#include "engine/value.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// The reference rule: [+-]?[0-9]+ within the 32-bit range.
bool reference(const QString &s, qint32 &out)
{
    // Only one leading sign is skipped, so +-5 fails at its second character, and a lone sign or
    // empty text has no digits left and is refused.
    qsizetype i = (s.startsWith(u'+') || s.startsWith(u'-')) ? 1 : 0;
    if (i >= s.size())
        return false;
    __int128 v = 0;
    for (qsizetype j = i; j < s.size(); ++j) {
        if (s[j] < u'0' || s[j] > u'9')
            return false;
        v = v * 10 + (s[j].unicode() - u'0');
        // Stopping here keeps a long run of digits from overflowing v. The bound of 2^40 lies far
        // beyond both 32-bit limits, so no value in range is lost, and leading zeros leave v at 0.
        if (v > (__int128(1) << 40))
            return false;
    }
    if (s.startsWith(u'-'))
        v = -v;
    // Checked after the sign is applied, as the range is lopsided: -2147483648 passes and
    // 2147483648 does not.
    if (v < std::numeric_limits<qint32>::min() || v > std::numeric_limits<qint32>::max())
        return false;
    out = qint32(v);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    qint32 expected = 0;
    const bool valid = reference(text, expected);
    try {
        const qint32 got = engine::Value::text(text).toInt32();
        if (!valid || got != expected)
            std::abort();
    } catch (const engine::Error &) {
        if (valid)
            std::abort();
    }
    // The same rule on the raw bytes, as the import reads a file's fields.
    const std::optional<qint32> fromBytes =
        engine::parseInt32(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    // The reference leaves expected untouched when it refuses, so the numbers are compared only
    // for valid text.
    if (fromBytes.has_value() != valid || (valid && *fromBytes != expected))
        std::abort();
    if (size >= sizeof(qint64)) {
        qint64 n;
        // Copied because data may not be aligned for a qint64.
        std::memcpy(&n, data, sizeof n);
        const engine::Value v = engine::Value::integer(n);
        if (v.toText() != QString::number(n))
            std::abort();
        const bool inRange = n >= std::numeric_limits<qint32>::min() && n <= std::numeric_limits<qint32>::max();
        try {
            // Returning at all is wrong for n out of range, even if the result were a truncated
            // number; there only the exception passes.
            if (v.toInt32() != n || !inRange)
                std::abort();
        } catch (const engine::Error &) {
            if (inRange)
                std::abort();
        }
    }
    return 0;
}
