#pragma once

// The engine's driver interface: all a database has to offer is a connection that runs one
// statement with one text parameter and hands back typed rows. Everything else (settings, the
// key of the default index, exact matching, type rules) lives above it, once.

#include "engine/settings.h"
#include "engine/value.h"

#include <functional>
#include <memory>
#include <vector>

namespace engine::detail {

using Row = std::vector<Value>;
// Receives one row; returns false to stop reading further rows.
using RowSink = std::function<bool(Row &&)>;

class Driver
{
public:
    virtual ~Driver() = default;

    // Runs `sql`, whose one parameter is written `placeholder()`, with `parameter` bound to it
    // as a protocol parameter. Raises engine::Error with the driver's message on any failure.
    virtual void query(const QString &sql, const QString &parameter, const RowSink &sink) = 0;

    // How the one parameter is written in SQL text.
    virtual QString placeholder() const = 0;

    // A statement with the table name as its parameter that yields one row per column of that
    // table, in column order: the column name (text) and its position in the primary key
    // (integer, 1-based; 0 when not part of it). No rows when there is no such table.
    virtual QString columnsQuery() const = 0;
};

// Connects to the database of the alias, read-only. Raises engine::Error.
std::unique_ptr<Driver> connect(const AliasSettings &settings);

std::unique_ptr<Driver> connectSqlite(const AliasSettings &settings);
std::unique_ptr<Driver> connectPostgresql(const AliasSettings &settings);

// "name" with embedded quotes doubled.
QString quoteIdentifier(const QString &name);

} // namespace engine::detail
