// Fuzzes the CSV reader of logingate-db and the decoding of its fields.

#include "csv.h"

#include <QStringDecoder>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto records = csv::parse(bytes);
    int line = 0;
    qsizetype total = 0;
    for (const csv::Record &r : records) {
        // Records start on ascending lines, each has at least one field, and no field holds
        // more bytes than the input.
        if (r.line <= line || r.fields.empty())
            std::abort();
        line = r.line;
        for (const QByteArray &field : r.fields) {
            total += field.size();
            for (const char *codec : {"UTF-8", "GBK", "GB18030"}) {
                QStringDecoder decoder(codec, QStringDecoder::Flag::Stateless);
                (void)decoder.decode(field);
            }
        }
    }
    if (total > bytes.size())
        std::abort();
    return 0;
}
