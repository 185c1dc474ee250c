#pragma once

#include <QString>

namespace toolkit {

// Text typed by the user, made safe to embed in a message: when it holds bidirectional controls
// (overrides, embeddings, isolates, marks), it is wrapped in a first-strong isolate, so those
// controls cannot reorder the message around it. Other text is returned as it is.
QString isolated(const QString &text);

} // namespace toolkit
