#pragma once

// The lookup helper's core: one request read from a pipe, one lookup as the login window makes
// it, one answer, and the delay that keeps a refusal from saying anything by its timing.
//
// Request, on standard input up to its end: the name and the password as UTF-8, each as its
// length in bytes in decimal, a newline, then the bytes ("5\nalice8\nSecret01").
// Answer, on standard output: "unknown\n", "wrong\n", "accepted LEVEL\n", or "failed\n" followed
// by the engine's cause up to the end.

#include "engine/clock.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>

namespace verify {

// The bounds of a request: the name box takes 32767 UTF-16 code units (at most 3 bytes of UTF-8
// each), the password box 8 characters (at most 4 bytes each).
inline constexpr qsizetype MaxNameBytes = 98304;
inline constexpr qsizetype MaxPasswordBytes = 32;
// The most a well-formed request can be: two lengths of at most 5 digits, their newlines, the bytes.
inline constexpr qsizetype MaxRequestBytes = MaxNameBytes + MaxPasswordBytes + 2 * 6;

struct Request
{
    QString name;
    QString password;
};

// The request in `bytes`, or why it is refused (one line, never the input).
struct Parsed
{
    std::optional<Request> request;
    QString refusal;
};
Parsed parseRequest(const QByteArray &bytes);

// The request as the window writes it.
QByteArray encodeRequest(const QString &name, const QString &password);

// What a lookup found.
struct Answer
{
    enum class Kind { Unknown, Wrong, Accepted, Failed };
    Kind kind = Kind::Failed;
    int level = -1;   // Accepted
    QString cause;    // Failed: the engine's account, which holds no secret

    // Whether the answer is written only after the refusal delay: every one but an accepted
    // level other than -1 (a level of -1 is a refusal too; answered at once, it would confirm
    // the student number).
    bool delayed() const { return kind != Kind::Accepted || level == -1; }
};

// Looks the name up in "user_info" of the alias "book" as the login window does: a TTable
// opened, its key set to the name, gone to, the student number compared exactly, the level read,
// and closed on every path. Raises nothing: a failure is an answer.
Answer lookUp(const QString &name, const QString &password);

// The answer as written on standard output, and read back; an answer that is none of the four
// reads as Failed with the reason.
QByteArray encodeAnswer(const Answer &answer);
Answer decodeAnswer(const QByteArray &bytes);

// Reads a request from `fd` up to its end, taking at most MaxRequestBytes + 1 bytes: nothing
// when the reading fails (a closed pipe, an error), with the reason.
struct Input
{
    std::optional<QByteArray> bytes;
    QString refusal;
};
Input readRequest(int fd);

// Writes all of `bytes` to `fd`; false when it cannot.
bool writeAll(int fd, const QByteArray &bytes);

// One run of the helper: reads the request from `in`, looks it up with `look`, waits on `clock`
// until `start` plus `delay` where the answer is delayed, and writes it to `out`. Returns the
// exit status: 0 with an answer written, 2 with no lookup made (a bad request; `refusal` says
// why) or with the answer not written.
struct Outcome
{
    int status = 2;
    QString refusal;
    bool delayed = true;   // false only where the answer was an accepted level, written at once
};
using LookUp = Answer (*)(const QString &name, const QString &password);
Outcome serve(int in, int out, engine::Clock &clock, engine::Clock::time_point start,
              engine::Clock::duration delay, LookUp look = &lookUp);

// A user's turn, kept in that user's lock file (held by the caller): the earliest time, on the
// clock's own scale (a monotonic one, which no user sets), at which that user's next lookup may
// begin. A helper sets it to the time its lookup begins plus the delay, before it looks up, and
// clears it only once it has answered "accepted" at once; so a helper ended while it waits
// (killed, its cgroup killed, frozen until its alarm) leaves the next helper of that user the
// rest of its delay. takeTurn waits on `clock` until the time stored in `fd`, but no longer than
// `delay` from now (a stamp it cannot read counts as now plus `delay`), stores the time then plus
// `delay`, and returns the time then, at which the lookup begins; or why it cannot (one line).
struct Turn
{
    std::optional<engine::Clock::time_point> start;
    QString refusal;
};
Turn takeTurn(int fd, engine::Clock &clock, engine::Clock::duration delay);
// Clears the stamp: the next lookup may begin at once. Why it cannot, or nothing.
QString freeTurn(int fd);

} // namespace verify
