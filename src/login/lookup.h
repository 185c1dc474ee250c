#pragma once

// The login window's lookup, in one of two places: in the lookup helper (logingate-verify), which
// may read what the desk's user may not, when the settings the window would read are the
// system's and the helper is installed; otherwise in the window's own process, with the user's
// own rights.

#include "verify/verify.h"

#include <QString>

#include <chrono>

namespace login {

// The lookup helper the window runs: where the package installs it, unless a test points the
// window elsewhere (an empty path: none, the lookup stays in the process); and when: whenever
// the settings the window would read are the system's, or, for a test on its own settings, always.
enum class HelperUse { WithSystemSettings, Always };
QString verifyHelper();
void setVerifyHelper(const QString &path, HelperUse use = HelperUse::WithSystemSettings);

// Whether the next lookup goes through the helper: the settings the window would read are the
// system's (their lock is on, or the user has none of their own), and the helper is there to run.
bool usesHelper();

// One lookup, through the helper or in the process as usesHelper() says. Raises nothing.
verify::Answer lookUp(const QString &name, const QString &password);

// One lookup through the helper at `path`: the request written on its standard input, which is
// then closed, and its answer read, within `bound`. Past it, the helper is sent SIGKILL (which the
// installed helper, a user of its own, does not take from the window's user), its pipes closed,
// and it is waited for no longer than `grace`, then left behind. A helper that does not start,
// ends otherwise than with an answer, or answers with none of the four, is a failure with its
// account, which says what became of it.
verify::Answer askHelper(const QString &path, const QString &name, const QString &password,
                         std::chrono::milliseconds bound, std::chrono::milliseconds grace = std::chrono::seconds(9));

} // namespace login
