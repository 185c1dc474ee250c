// Fuzzes the settings parser: any bytes either parse or raise engine::Error, nothing else.

#include "engine/error.h"
#include "engine/settings.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The length is passed explicitly, so zero bytes inside the input reach the parser too.
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const auto sections = engine::parseIni(bytes, QStringLiteral("fuzz.ini"));
        for (const auto &s : sections) {
            if (s.name.isEmpty() || s.name != s.name.trimmed())
                std::abort();
            // Each key must be non-empty and end before the first equals sign: from a=b=c, a key
            // of a=b would abort here.
            for (const auto &[key, value] : s.entries) {
                if (key.isEmpty() || key.contains(u'='))
                    std::abort();
                (void)value;
            }
        }
    } catch (const engine::Error &) {
    }
    return 0;
}
