#pragma once

// COPY ... FROM STDIN on a PostgreSQL connection, fed as rows come: the server stores them while
// the caller reads on.

#include "engine/driver.h"
#include "engine/pgio.h"

#include <functional>
#include <memory>

namespace engine::detail {

// Starts the COPY into the table's columns on the wire; each wait ends by the deadline that
// `bound` gives as it starts. Raises engine::Error.
std::unique_ptr<Driver::Loader> startCopy(PgWire &wire, std::function<Deadline()> bound, const QString &table,
                                          const QStringList &columns);

// One row of COPY's text format: tab-separated, with backslash escapes.
void appendCopyLine(QByteArray &out, const std::vector<Driver::LoadValue> &row);

} // namespace engine::detail
