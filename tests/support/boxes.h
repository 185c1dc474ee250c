#pragma once

// Answers the program's modal message boxes as a user would (Enter), recording what each showed.

#include <QString>
#include <QStringList>
#include <QTimer>
#include <optional>
#include <ostream>
#include <vector>

struct SeenBox
{
    QString kind;       // "error" or "information"
    QString caption;
    QString text;
    bool standardIcon = false;   // the style's icon for that kind
    QStringList buttons;
    bool fitsScreen = false;

    bool operator==(const SeenBox &) const = default;
};

// What a box of the error or information kind with this text looks like to the user.
SeenBox errorBox(const QString &text);
SeenBox infoBox(const QString &text);

void PrintTo(const SeenBox &box, std::ostream *os);

class BoxAnswerer
{
public:
    BoxAnswerer();
    ~BoxAnswerer();
    std::vector<SeenBox> seen;
    // What a screen reader met in each box: its role, name and value, as "role|name|value".
    QStringList heard;

private:
    QTimer m_timer;
};
