/*
 * Turns the bytes of a roster into records to import, and says why others are refused or will give
 * trouble later. readRoster() turns away spreadsheet formats and settles the encoding, and
 * recogniseSeparator() picks the separator from the first record. RecordChecks then needs its
 * calls in order: header() first, as it sets the columns that check() reads, then check() for each
 * record, and finishNames() after the last record and the last tableName(). Names are compared
 * through NameIndex, which files them under a folded key, so that equal names and look-alikes are
 * found together.
 */
#include "records.h"

#include "csv.h"
#include "output.h"

#include "engine/value.h"

#include <QStringEncoder>

#include <algorithm>
#include <map>

namespace admin {

using engine::Database;

namespace {

const QStringList &wantedColumns()
{
    // The order counts: likelyColumn() and header() use 0, 1 and 2 as the name, the number and the
    // level. The list is built on the first call, so it does not depend on the order in which
    // global constants are set up.
    static const QStringList wanted = {Database::NameColumn, Database::NumberColumn, Database::LevelColumn};
    return wanted;
}

const char *const SaveAsCsv =
    "save it as CSV: in LibreOffice Calc, File > Save As with the file type \"Text CSV (.csv)\" and the "
    "character set \"Unicode (UTF-8)\"; in Excel, File > Save As with \"CSV UTF-8 (Comma delimited) (*.csv)\"; "
    "then import that file";

// The edit distance between two short texts.
int distance(const QString &a, const QString &b)
{
    // One row of the usual edit-distance table is enough. After round i, row[j] is the number of
    // insertions, removals and replacements that turn the first i characters of `a` into the first
    // j of `b`. It starts as 0, 1, 2, ... because an empty `a` needs j insertions.
    std::vector<int> row(size_t(b.size()) + 1);
    for (size_t j = 0; j < row.size(); ++j)
        row[j] = int(j);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        // The value that row[j - 1] had before this round overwrote it, which the replacement step
        // needs.
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const int up = row[size_t(j)];
            row[size_t(j)] = std::min({up + 1, row[size_t(j - 1)] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row.back();
}

bool printableAscii(char c)
{
    // Through uchar, because a plain char may be signed and a byte from 0x80 up would then be
    // negative.
    return uchar(c) >= 0x20 && uchar(c) <= 0x7E;
}

// A number as a spreadsheet shows a long one in scientific notation: one digit, a decimal part
// or a signed exponent, "E" and the exponent (2.02E+07, 2.0250005E7).
bool scientific(QByteArrayView n)
{
    // Says no past the end of the text, so the loops below need no bounds test of their own.
    const auto digit = [&](qsizetype i) { return i < n.size() && n[i] >= '0' && n[i] <= '9'; };
    qsizetype i = 0;
    // One digit from 1 to 9 starts the number, as a spreadsheet writes it; 0E+5 is left as an
    // ordinary number.
    if (!digit(i) || n[i] == '0')
        return false;
    ++i;
    bool mark = false;   // a decimal point or a sign, without which 1E5 may be a number of its own
    if (i < n.size() && n[i] == '.') {
        mark = true;
        if (!digit(++i))
            return false;
        while (digit(i))
            ++i;
    }
    if (i >= n.size() || (n[i] != 'E' && n[i] != 'e'))
        return false;
    ++i;
    if (i < n.size() && (n[i] == '+' || n[i] == '-')) {
        mark = true;
        ++i;
    }
    if (!digit(i))
        return false;
    while (digit(i))
        ++i;
    // Nothing may follow the exponent. 2.02E+07 and 1E+5 pass, 1E5 fails for want of a mark, and
    // 2.02E+07x fails because text is left over.
    return mark && i == n.size();
}

// Characters that take no room and show nothing: format characters (zero-width spaces and
// joiners, the word joiner, the byte-order mark, the soft hyphen, ...) and the fillers and
// selectors that Unicode counts as ignorable.
bool invisible(char32_t c)
{
    // The format category leaves out the Hangul fillers, which count as letters, and the variation
    // selectors, which count as marks, so those are listed by number.
    return QChar::category(c) == QChar::Other_Format || c == 0x034F || c == 0x115F || c == 0x1160 || c == 0x17B4
        || c == 0x17B5 || (c >= 0x180B && c <= 0x180F) || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFFA0
        || (c >= 0xE0100 && c <= 0xE01EF);
}

// Calls `f` with each code point of `text`.
template <class F>
void forEachCodePoint(const QString &text, F f)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A surrogate without its partner is handed on as it stands, so damaged text still gives
        // one call for each unit and none is skipped.
        char32_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        f(c);
    }
}

} // namespace

QString untypeable(QByteArrayView utf8)
{
    // Null means that the text can be typed, and typeable() tests for exactly that. An empty text
    // passes here too: all_of() holds for no bytes at all, and scientific() wants at least one
    // digit.
    if (std::all_of(utf8.begin(), utf8.end(), printableAscii))
        return scientific(utf8) ? QStringLiteral("scientific notation: the spreadsheet changed the number") : QString();
    // The values index both `words` and `found`, and their order is the order in which the kinds
    // are said, so a new kind needs its words at the same place.
    enum Found { LineBreak, Tab, FullWidthDigits, FullWidth, Control, Invisible, Other, FoundCount };
    static const char *const words[FoundCount] = {
        "a line break", "a tab", "full-width digits", "full-width characters", "a control character",
        "an invisible character", "characters other than printable ASCII",
    };
    bool found[FoundCount] = {};
    forEachCodePoint(engine::textFromUtf8(utf8), [&](char32_t c) {
        if (c >= 0x20 && c <= 0x7E)
            return;
        // The narrow tests come before the wide ones: a line feed and a tab are control characters
        // as well, and full-width digits lie inside the range of full-width characters. Each
        // character counts for one kind only, so "１２" gives "full-width digits" alone.
        if (c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029)
            found[LineBreak] = true;
        else if (c == '\t')
            found[Tab] = true;
        else if (c >= 0xFF10 && c <= 0xFF19)
            found[FullWidthDigits] = true;
        else if ((c >= 0xFF01 && c <= 0xFF5E) || c == 0x3000)
            found[FullWidth] = true;
        else if (QChar::category(c) == QChar::Other_Control)
            found[Control] = true;
        else if (invisible(c))
            found[Invisible] = true;
        else
            found[Other] = true;
    });
    QStringList said;
    for (int k = 0; k < FoundCount; ++k) {
        if (found[k])
            said << QString::fromUtf8(words[k]);
    }
    return said.join(QStringLiteral(", "));
}

bool formulaLike(QByteArrayView utf8)
{
    // The characters that start a formula are ASCII: only a cell that starts with one is decoded.
    return !utf8.isEmpty() && QByteArrayView("=+-@\t\r").contains(utf8.front())
        && csv::startsLikeFormula(engine::textFromUtf8(utf8));
}

QString levelHint(const QString &text)
{
    // Each step takes one fault out of `s` and notes it, and what is left is parsed at the end.
    // "３.0 " loses its width, then the blank, then ".0", and gives "it has full-width digits,
    // blanks at the start or end, a decimal point (write 3)". Null when no fault was found, and
    // then check() adds no hint.
    QStringList found;
    QString s = text;
    // Width comes first, because a full-width full stop turns into the "." that the step for the
    // decimal point looks for.
    if (std::any_of(s.begin(), s.end(), [](QChar c) { return c.unicode() >= 0xFF01 && c.unicode() <= 0xFF5E; })) {
        found << QStringLiteral("full-width digits");
        s = s.normalized(QString::NormalizationForm_KC);
    }
    if (s.trimmed() != s) {
        found << QStringLiteral("blanks at the start or end");
        s = s.trimmed();
    }
    // Something must stand before the point, so ".5" is not reported here. "3." counts as 3, since
    // no decimals at all pass the test for zeros.
    if (const qsizetype point = s.indexOf(u'.'); point > 0) {
        found << QStringLiteral("a decimal point");
        // 3.0 meant 3; 3.5 meant nothing that can be told.
        const QStringView decimals = QStringView(s).sliced(point + 1);
        if (std::all_of(decimals.begin(), decimals.end(), [](QChar c) { return c == u'0'; }))
            s.truncate(point);
    }
    if (found.isEmpty())
        return {};
    // 3.5 has kept its point and does not parse, so its hint names the fault without proposing a
    // number.
    const std::optional<qint32> meant = engine::parseInt32(s.toUtf8());
    return QStringLiteral("it has ") + found.join(QStringLiteral(", "))
        + (meant ? QStringLiteral(" (write %1)").arg(*meant) : QString());
}

QString foldName(const QString &name, unsigned kept)
{
    // Each bit of `kept` stands for one NameDifference that is left in the name; with no bit set
    // all of them are erased. nameDifferences() relies on this to look at one kind at a time.
    const auto erased = [&](NameDifference d) { return !(kept & (1u << unsigned(d))); };
    QString s;
    s.reserve(name.size());
    forEachCodePoint(name, [&](char32_t c) {
        if (erased(NameDifference::Invisible) && invisible(c))
            return;
        // Only compatibility decompositions count as width. A canonical one, such as an accented
        // letter taken apart, belongs to Composition, so that the two kinds can be kept or erased
        // separately.
        const QChar::Decomposition tag = QChar::decompositionTag(c);
        if (erased(NameDifference::Width) && tag != QChar::NoDecomposition && tag != QChar::Canonical)
            s += QChar::decomposition(c);
        else
            s += QStringView(QChar::fromUcs4(c));
    });
    // After the width step, which can leave pieces to join: a half-width ｶ and its voicing mark ﾞ
    // become カ and a combining mark there, and only composing them gives ガ.
    if (erased(NameDifference::Composition))
        s = s.normalized(QString::NormalizationForm_C);
    if (erased(NameDifference::Blanks))
        s.removeIf([](QChar c) { return c.isSpace(); });
    if (erased(NameDifference::Case))
        s = s.toCaseFolded();
    return s;
}

namespace {

// The look-alike key of a name that is not its own key; nullopt for one that is.
std::optional<QByteArray> otherKey(QByteArrayView utf8)
{
    // Printable ASCII and the common Chinese characters (U+4000 to U+9FFF, which no fold
    // changes), as most names of a roster are: only ASCII blanks and capitals to erase.
    bool own = true;
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const uchar b = uchar(utf8[i]);
        if (b >= 0x21 && b <= 0x7E && !(b >= 'A' && b <= 'Z'))
            continue;
        // Lead bytes E4 to E9 with two continuation bytes cover U+4000 to U+9FFF; the bounds test
        // keeps a character cut off at the end out of this branch.
        if (b >= 0xE4 && b <= 0xE9 && i + 2 < utf8.size() && (uchar(utf8[i + 1]) & 0xC0) == 0x80
            && (uchar(utf8[i + 2]) & 0xC0) == 0x80) {
            i += 2;
            continue;
        }
        // The scan goes on after a blank or a capital, because a later byte may still call for the
        // full fold.
        if (b == ' ' || (b >= 'A' && b <= 'Z')) {
            own = false;
            continue;
        }
        return foldName(engine::textFromUtf8(utf8)).toUtf8();
    }
    if (own)
        return std::nullopt;
    // Only blanks and capitals are left to erase: "Li Ming" gives "liming". The bytes of Chinese
    // characters are copied as they are, since none of them falls between A and Z.
    QByteArray key;
    key.reserve(utf8.size());
    for (const char c : utf8) {
        if (c != ' ')
            key += c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
    }
    return key;
}

} // namespace

QByteArray lookAlikeKey(const QByteArray &utf8)
{
    return otherKey(utf8).value_or(utf8);
}

void NameIndex::reserve(qsizetype names)
{
    m_byKey.reserve(names);
    m_entries.reserve(size_t(names));
}

NameIndex::Found NameIndex::add(QByteArrayView name, int line)
{
    // `key` may be a view into `other`, which therefore has to live until the function ends.
    const std::optional<QByteArray> other = otherKey(name);
    const QByteArrayView key = other ? QByteArrayView(*other) : name;
    // The place the new entry will take. The map holds the first entry for a hash, and each entry
    // points to the next one with that hash, -1 ending the chain.
    const qint32 index = qint32(m_entries.size());
    Found found;
    const auto it = m_byKey.find(qHash(key, m_seed));
    if (it == m_byKey.end()) {
        m_byKey.insert(qHash(key, m_seed), index);
    } else {
        // The names whose keys share this hash: this one, one of the same key, or others.
        qint32 last = *it;
        // The same name ends the search and nothing is added, so the index keeps the line where a
        // name was first seen. `alike` keeps the first match in the chain: after "Li" and "LI",
        // adding "li" reports "Li". It can be set together with `same`, so callers look at `same`
        // first.
        for (qint32 i = *it; i >= 0; i = m_entries[size_t(i)].next) {
            const Entry &e = m_entries[size_t(i)];
            if (view(e) == name) {
                found.same = this->name(e);
                return found;
            }
            if (!found.alike) {
                // Entries hold names, not keys, so the key is worked out again here. It has to be
                // compared, as different keys can share a hash.
                const std::optional<QByteArray> k = otherKey(view(e));
                if ((k ? QByteArrayView(*k) : view(e)) == key)
                    found.alike = this->name(e);
            }
            last = i;
        }
        // New entries go to the end of the chain, which keeps it in the order of adding; first()
        // depends on that to return the earliest name.
        m_entries[size_t(last)].next = index;
    }
    // The entry is made before the bytes are appended, while m_bytes.size() is still the offset at
    // which this name will start.
    m_entries.push_back(Entry{m_bytes.size(), int(name.size()), line, -1});
    m_bytes.append(name);
    return found;
}

std::optional<NameIndex::Name> NameIndex::first(QByteArrayView key) const
{
    // `key` must already be folded, as finishNames() does with otherKey(). contains() differs: it
    // takes a name and folds it itself.
    const auto it = m_byKey.constFind(qHash(key, m_seed));
    for (qint32 i = it == m_byKey.constEnd() ? -1 : *it; i >= 0; i = m_entries[size_t(i)].next) {
        const Entry &e = m_entries[size_t(i)];
        const std::optional<QByteArray> k = otherKey(view(e));
        if ((k ? QByteArrayView(*k) : view(e)) == key)
            return name(e);
    }
    return std::nullopt;
}

bool NameIndex::contains(QByteArrayView name) const
{
    // The folded key only finds the right chain; the comparison below is on the name's own bytes,
    // so a look-alike does not count.
    const std::optional<QByteArray> other = otherKey(name);
    const auto it = m_byKey.constFind(qHash(other ? QByteArrayView(*other) : name, m_seed));
    for (qint32 i = it == m_byKey.constEnd() ? -1 : *it; i >= 0; i = m_entries[size_t(i)].next) {
        if (view(m_entries[size_t(i)]) == name)
            return true;
    }
    return false;
}

QStringList nameDifferences(const QString &a, const QString &b)
{
    // Indexed by NameDifference, so the phrases have to stay in the order of its values.
    static const char *const words[int(NameDifference::Count)] = {
        "blanks",
        "letter case",
        "full-width against half-width characters",
        "the same letters, one written with a combining accent",
        "invisible characters (zero-width spaces and the like)",
    };
    // The blanks inside a name, between its first and last character that is not one.
    const auto innerBlanks = [](const QString &name) {
        QString blanks = name.trimmed();
        blanks.removeIf([](QChar c) { return !c.isSpace(); });
        return blanks;
    };
    const auto word = [&](int d) {
        // Narrows down what differs about the blanks. Equal blanks inside leave only the ends; a
        // tab in one name alone is said as such; the same number of blanks means that they are of
        // different kinds. Otherwise the plain word "blanks" is used, as for "Li Ming" and
        // "LiMing".
        if (d == int(NameDifference::Blanks)) {
            const QString inA = innerBlanks(a), inB = innerBlanks(b);
            if (inA == inB)
                return QStringLiteral("blanks at the start or end");
            if (inA.contains(u'\t') != inB.contains(u'\t'))
                return QStringLiteral("a tab where the other has a blank");
            if (inA.size() == inB.size())
                return QStringLiteral("blanks of another kind (a full-width or no-break blank against an ASCII one)");
        }
        // A byte-order mark that a spreadsheet or an editor left at the start of a cell.
        if (d == int(NameDifference::Invisible) && a.startsWith(QChar(0xFEFF)) != b.startsWith(QChar(0xFEFF)))
            return QStringLiteral("a byte-order mark (U+FEFF, a zero-width no-break space) at the start");
        return QString::fromUtf8(words[d]);
    };
    QStringList kinds;
    constexpr int count = int(NameDifference::Count);
    // Erases every kind but one; if the names still differ, that kind is part of the difference.
    // "Li Ming" and "liming" differ with blanks kept and with case kept, which gives "blanks" and
    // "letter case". This only tells something about names that share a look-alike key, since
    // others differ even when all kinds are erased.
    for (int d = 0; d < count; ++d) {
        if (foldName(a, 1u << d) != foldName(b, 1u << d))
            kinds << word(d);
    }
    // Two kinds that erase the same thing (a full-width blank at the end): each alone changes
    // nothing; name the first that changes either name.
    for (int d = 0; kinds.isEmpty() && d < count; ++d) {
        // Now the reverse: only kind d is erased. Take two names with a full-width and an ASCII
        // blank in the middle. Above, erasing width made the blanks equal, and erasing blanks
        // removed both, so no kind was found. Here erasing blanks alone changes the names, and
        // word() says "blanks of another kind".
        const unsigned others = ((1u << count) - 1) & ~(1u << d);
        if (foldName(a, others) != a || foldName(b, others) != b)
            kinds << word(d);
    }
    return kinds;
}

Roster readRoster(QByteArray bytes, const QString &encoding)
{
    Roster r;
    // Every name but utf-8 is read as GB18030, gbk included; `readAs` below tells the user so.
    r.encoding = encoding == u"utf-8" ? QStringLiteral("utf-8") : QStringLiteral("gb18030");
    const QString saveAsCsv = QString::fromUtf8(SaveAsCsv);
    if (bytes.startsWith("PK\x03\x04")) {
        r.refusal = QStringLiteral("it is a spreadsheet in its own format (a zip archive, as .xlsx and .ods files are), "
                                   "not CSV text");
        r.hint = saveAsCsv;
        return r;
    }
    if (bytes.startsWith("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) {
        r.refusal = QStringLiteral("it is a spreadsheet in its own format (an .xls file), not CSV text");
        r.hint = saveAsCsv;
        return r;
    }
    // The byte-order mark overrides the encoding asked for, and the text is handed on as UTF-8.
    // Later steps must therefore go by r.encoding and not by what the user chose. This comes
    // before the NUL test, which would refuse most UTF-16 text, as each ASCII character in it has
    // a zero byte.
    if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF")) {
        const bool little = bytes.startsWith("\xFF\xFE");
        QStringDecoder decoder(little ? QStringDecoder::Utf16LE : QStringDecoder::Utf16BE, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(QByteArrayView(bytes).sliced(2));
        if (decoder.hasError()) {
            r.refusal = QStringLiteral("it starts with a UTF-16 byte-order mark, but is not UTF-16 text throughout");
            r.hint = saveAsCsv;
            return r;
        }
        r.data = text.toUtf8();
        r.encoding = QStringLiteral("utf-8");
        r.readAs = QStringLiteral("UTF-16%1, by its byte-order mark").arg(little ? QStringLiteral("LE") : QStringLiteral("BE"));
        return r;
    }
    // Text in these encodings holds no NUL byte; a spreadsheet's own format does, early on.
    if (QByteArrayView(bytes).first(std::min<qsizetype>(bytes.size(), 4096)).contains('\0')) {
        r.refusal = QStringLiteral("it is not text (it holds NUL bytes): a spreadsheet or other program's own format, "
                                   "or text in UTF-16 without a byte-order mark");
        r.hint = saveAsCsv;
        return r;
    }
    if (r.encoding == u"utf-8") {
        // Left in place, the mark would stick to the first column's name, as trimming does not
        // remove it. Under GB18030 it does stay, and encodingHint() recognises it there.
        const bool bom = bytes.startsWith("\xEF\xBB\xBF");
        if (bom)
            bytes.remove(0, 3);
        r.readAs = bom ? QStringLiteral("UTF-8, with a byte-order mark") : QStringLiteral("UTF-8");
    } else {
        r.readAs = encoding == u"gbk" ? QStringLiteral("GB18030, the superset of GBK") : QStringLiteral("GB18030");
    }
    r.data = std::move(bytes);
    return r;
}

QString likelyColumn(const QString &name)
{
    // Three tries, from strict to loose: the column's own name once width, case and blanks are
    // gone, then the names listed below, then a small edit distance. Null when none fits. The
    // result is only a suggestion: header() accepts no column on the strength of it.
    QString n = name.normalized(QString::NormalizationForm_KC).toCaseFolded();
    n.removeIf([](QChar c) { return c.isSpace(); });
    const QStringList &wanted = wantedColumns();
    if (wanted.contains(n))
        return n;
    // Other names that rosters give the columns.
    static const std::pair<const char *, int> others[] = {
        {"名字", 0}, {"名称", 0}, {"用户名", 0}, {"用户", 0}, {"学生姓名", 0}, {"name", 0}, {"username", 0},
        {"学号", 1}, {"学生号", 1}, {"学生证", 1}, {"证号", 1}, {"学籍号", 1}, {"密码", 1}, {"口令", 1},
        {"password", 1}, {"number", 1}, {"studentnumber", 1}, {"id", 1},
        {"级别", 2}, {"级", 2}, {"权限", 2}, {"年级", 2}, {"level", 2}, {"grade", 2},
    };
    for (const auto &[other, column] : others) {
        if (n == QString::fromUtf8(other))
            return wanted[column];
    }
    QString best;
    int bestDistance = 0;
    for (const QString &w : wanted) {
        const int d = distance(n, w);
        // The limit grows with the length of the wanted name: 1 for the four characters of 学生证号, 0
        // for the two of 姓名 and 等级. So 学生证好 is taken for 学生证号, while a short name with one wrong
        // character is not guessed at. On equal distances the earlier column stays.
        if (d <= (w.size() - 1) / 2 && (best.isNull() || d < bestDistance)) {
            best = w;
            bestDistance = d;
        }
    }
    return best;
}

Separator recogniseSeparator(const QByteArray &data, const QString &encoding)
{
    const bool gb18030 = encoding != u"utf-8";
    const char *codec = gb18030 ? "GB18030" : "UTF-8";
    struct Candidate
    {
        QString text;
        const char *name;
    };
    const Candidate candidates[] = {
        {QStringLiteral(","), "commas"},
        {QStringLiteral(";"), "semicolons"},
        {QStringLiteral("\t"), "tabs"},
        {QStringLiteral("\uFF0C"), "full-width commas (\uFF0C)"},
    };
    Separator best;
    best.name = QStringLiteral("commas");
    // Starts below any real score, so the first candidate is always taken and an empty file still
    // gets a complete dialect, that of commas.
    std::tuple<int, int, size_t> bestScore{-1, -1, 0};
    for (const Candidate &c : candidates) {
        // The separator is encoded as the file is, because the records are split as bytes: a
        // full-width comma is three bytes in UTF-8 and two in GB18030.
        csv::Dialect dialect{QStringEncoder(codec).encode(c.text), gb18030};
        std::vector<QByteArray> fields;
        csv::forEachRecord(data, dialect, [&](csv::Record &r) {
            fields = std::move(r.fields);
            // Stops after the first record; the header alone decides.
            return false;
        });
        int exact = 0, near = 0;
        for (const QByteArray &f : fields) {
            QStringDecoder decoder(codec, QStringDecoder::Flag::Stateless);
            const QString name = QString(decoder.decode(f)).trimmed();
            if (wantedColumns().contains(name))
                ++exact;
            else if (!likelyColumn(name).isNull())
                ++near;
        }
        // Tuples compare from the left: exact names first, then likely ones, then the number of
        // fields. 姓名;学生证号;等级 scores (0, 0, 1) with commas and (3, 0, 3) with semicolons. Only a
        // higher score replaces the best, so a tie goes to the earlier candidate.
        const std::tuple<int, int, size_t> score{exact, near, fields.size()};
        if (score > bestScore) {
            bestScore = score;
            best = {dialect, QString::fromUtf8(c.name)};
        }
    }
    return best;
}

QStringList RecordWarnings::lines() const
{
    // Indexed by the kind of warning, like m_seen, so the texts have to follow the order of the
    // kinds.
    static const char *const what[KindCount] = {
        "with an empty student number log in with an empty password",
        "with a student number longer than 8 characters can never log in",
        "with a student number that does not read as text are always refused",
        "with a level that does not read as a 32-bit integer are always refused",
        "with level -1 are always refused",
        "with blanks at the start or end of the name or student number must be typed with them",
        "whose name the login gate's lookup does not find can never log in (a name must be stored "
        "as UTF-8 text: delete these records with the database's own tools, then import them again)",
        "with a student number that cannot be typed in the password box, which takes printable ASCII "
        "only (the input method is off there), can never log in",
        "with a name or student number that a spreadsheet runs as a formula (it starts with =, +, -, @, "
        "a tab or a carriage return) are run so when a spreadsheet opens the roster or an export",
        "whose name looks like another name and is not the same to the login gate, which compares "
        "names character for character: a student who types one finds only that record",
    };
    QStringList lines;
    for (int k = 0; k < KindCount; ++k) {
        const Kinds &seen = m_seen[k];
        if (seen.count == 0)
            continue;
        // The last two texts go in with one arg() call, so a "%1" in a student's name is not taken
        // for a place to fill.
        QString line = QStringLiteral("%1 record(s) %2: %3")
                           .arg(seen.count)
                           .arg(QString::fromUtf8(what[k]), seen.named.join(QStringLiteral(", ")));
        // `count` covers all the records of the kind, `named` only those listed: 12 counted with 5
        // named ends in "and 7 more".
        if (seen.count > seen.named.size())
            line += QStringLiteral(" and %1 more").arg(seen.count - seen.named.size());
        lines << line;
    }
    return lines;
}

QString RecordWarnings::lookAlike(const QByteArray &name, int line, const QString &label, const QByteArray &other,
                                  int otherLine)
{
    const QString a = engine::textFromUtf8(name), b = engine::textFromUtf8(other);
    // The sign of a line number tells where a name comes from: above 0 it is a line of the file,
    // below 0 the table, as tableName() and finishNames() pass -1, and at 0 the other name is
    // shown without a place. Without a line of its own, the first name is shown by its label
    // alone.
    const QString shown = line > 0 ? QStringLiteral("%1 %2").arg(label, printable(a, 30)) : label;
    const QString like = otherLine > 0   ? QStringLiteral("line %1 %2").arg(otherLine).arg(printable(b, 30))
                         : otherLine < 0 ? QStringLiteral("%1 of the table").arg(printable(b, 30))
                                         : printable(b, 30);
    return QStringLiteral("%1 (like %2: %3)").arg(shown, like, nameDifferences(a, b).join(QStringLiteral(", ")));
}

bool RecordWarnings::typeable(QByteArrayView utf8)
{
    // The length is counted in UTF-16 units, and this cheap count spares longer texts the look at
    // each character.
    return utf16Length(utf8) <= MaxNumberLength && untypeable(utf8).isNull();
}

namespace {

// The character of UTF-8 text that starts at byte `at`, or U+FFFD where the bytes there are not
// one whole character in its shortest form (as QString::fromUtf8 reads them).
char32_t characterAt(QByteArrayView utf8, qsizetype at)
{
    const uchar lead = uchar(utf8[at]);
    if (lead < 0x80)
        return lead;
    // The high bits of the first byte give the length. A continuation byte in its place gives 0
    // and is answered with U+FFFD. `at` has to lie inside the text.
    const int length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || at + length > utf8.size())
        return 0xFFFD;
    // The mask leaves the lead byte's share of the value, four bits for a length of 3. E3 80 80
    // starts as 3, and two shifts by six bits make it 0x3000, the full-width blank.
    char32_t c = lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        const uchar next = uchar(utf8[at + i]);
        if ((next & 0xC0) != 0x80)
            return 0xFFFD;
        c = (c << 6) | (next & 0x3F);
    }
    // The smallest value that needs each length; places 0 and 1 are not used. C0 A0 would decode
    // to 0x20, which is below 0x80, so it does not pass for a blank.
    static constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < shortest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0xFFFD;
    return c;
}

} // namespace

// Called for every name and number of a roster: it reads the two characters in place, with no
// text made for them.
bool RecordWarnings::hasEdgeBlank(QByteArrayView utf8)
{
    if (utf8.isEmpty())
        return false;
    // The last character starts at the last byte that is no continuation byte.
    qsizetype last = utf8.size() - 1;
    // Stops at the first byte even if all are continuation bytes, so `last` stays a valid
    // position.
    while (last > 0 && (uchar(utf8[last]) & 0xC0) == 0x80)
        --last;
    return QChar::isSpace(characterAt(utf8, 0)) || QChar::isSpace(characterAt(utf8, last));
}

qsizetype RecordWarnings::utf16Length(QByteArrayView utf8)
{
    qsizetype units = 0;
    for (const char c : utf8) {
        const uchar b = uchar(c);
        // Counts the bytes that start a character. A lead byte from F0 up starts a four-byte
        // character, which takes a surrogate pair in UTF-16 and so counts as two.
        if ((b & 0xC0) != 0x80)
            units += b >= 0xF0 ? 2 : 1;
    }
    return units;
}

// m_codec is made from m_utf8 and m_decoder from m_codec. Members are set up in the order the
// class declares them, so that order has to be kept there.
RecordChecks::RecordChecks(const QString &encoding, qsizetype sizeHint)
    : m_encoding(encoding == u"gbk" ? QStringLiteral("gb18030") : encoding),
      m_utf8(encoding == u"utf-8"),
      m_codec(m_utf8 ? QByteArray("UTF-8") : QByteArray("GB18030")),
      m_decoder(m_codec.constData(), QStringDecoder::Flag::Stateless)
{
    m_names.reserve(sizeHint / 24);
}

void RecordChecks::tableName(const QString &name)
{
    // The line -1 marks a name of the table, which has no line in the file.
    m_tableNames.add(name.toUtf8(), -1);
}

void RecordChecks::finishNames()
{
    m_tableNames.forEach([&](QByteArrayView name, int) {
        // The very same name in the file and the table is no look-alike, so it is left out before
        // the keys are compared.
        if (m_names.contains(name))
            return;
        const std::optional<QByteArray> other = otherKey(name);
        if (const std::optional<NameIndex::Name> file = m_names.first(other ? QByteArrayView(*other) : name)) {
            m_warnings.noteLookAlike(file->name, file->line, [&] { return QStringLiteral("line %1").arg(file->line); },
                                     {-1, name.toByteArray()});
        }
    });
    // Both indexes are emptied here. A record checked after this would no longer be found to
    // repeat an earlier name, so this call comes last.
    m_tableNames = {};
    m_names = {};
}

QString RecordChecks::decode(const QByteArray &bytes, bool &ok)
{
    m_decoder.resetState();
    QString text = m_decoder.decode(bytes);
    ok = !m_decoder.hasError();
    // The error stays with the decoder; the next field gets one of its own.
    if (!ok)
        m_decoder = QStringDecoder(m_codec.constData(), QStringDecoder::Flag::Stateless);
    return text;
}

// A field as UTF-8: a UTF-8 file's own bytes once they are checked, others converted.
QByteArray RecordChecks::toUtf8(const QByteArray &bytes, bool &ok)
{
    if (m_utf8) {
        ok = bytes.isValidUtf8();
        // The bytes are returned even when they are not valid, so the caller has to look at `ok`
        // before using them.
        return bytes;
    }
    return decode(bytes, ok).toUtf8();
}

// Which encoding a header that does not decode to the column names looks like, if not the one
// chosen.
QString RecordChecks::encodingHint(const csv::Record &rec) const
{
    // Both flags are needed because pure ASCII is valid UTF-8 and reads the same in GB18030: it
    // says nothing about the encoding, and no hint is given for it.
    bool utf8 = true, ascii = true;
    for (const QByteArray &field : rec.fields) {
        utf8 = utf8 && field.isValidUtf8();
        ascii = ascii && std::all_of(field.begin(), field.end(), [](char c) { return uchar(c) < 0x80; });
    }
    if (m_utf8)
        return utf8 ? QString() : QStringLiteral("; the file is not UTF-8 text: try --encoding gb18030");
    if (!rec.fields.empty() && rec.fields.front().startsWith("\xEF\xBB\xBF"))
        return QStringLiteral("; the file starts with a UTF-8 byte-order mark: use --encoding utf-8");
    if (utf8 && !ascii)
        return QStringLiteral("; the file looks like UTF-8 text: use --encoding utf-8");
    return {};
}

QString RecordChecks::header(const csv::Record &rec)
{
    const QStringList &wanted = wantedColumns();
    // Where each wanted column stands. A second column of the same name goes to `repeated` and
    // leaves the first position alone. The members are set only once the whole header is accepted;
    // a refused one returns its message and changes none of them.
    std::map<QString, size_t> position;
    QStringList others, repeated;   // the other names, and the names given twice, each quoted
    std::vector<QString> otherNames;
    bool undecodable = false;   // a name not in the chosen encoding, which would be shown garbled
    for (size_t c = 0; c < rec.fields.size(); ++c) {
        bool ok = true;
        const QString name = decode(rec.fields[c], ok).trimmed();
        undecodable = undecodable || !ok;
        if (!wanted.contains(name)) {
            others << printable(name, 30);
            otherNames.push_back(name);
        } else if (position.count(name)) {
            repeated << printable(name, 30);
        } else {
            position[name] = c;
        }
    }
    QStringList missing;
    for (const QString &w : wanted) {
        if (position.count(w))
            continue;
        // Looks among the other columns for one that may have been meant. A header with 学号 in
        // place of 学生证号 gets "did you mean 学生证号?" beside the missing column.
        QString meant;
        for (const QString &other : otherNames) {
            if (likelyColumn(other) == w) {
                meant = QStringLiteral(" (%1: did you mean %2?)").arg(printable(other, 30), w);
                break;
            }
        }
        missing << w + meant;
    }
    if (!rec.error.isEmpty() || !repeated.isEmpty() || !missing.isEmpty()) {
        QString why = QStringLiteral("the header must name the columns 姓名, 学生证号 and 等级");
        if (!missing.isEmpty())
            why += QStringLiteral("; missing: ") + missing.join(QStringLiteral(", "));
        if (!repeated.isEmpty())
            why += QStringLiteral("; repeated: ") + repeated.join(QStringLiteral(", "));
        if (!others.isEmpty() && !undecodable)
            why += QStringLiteral("; other columns: ") + others.join(QStringLiteral(", "));
        if (rec.fields.size() == 1 && missing.size() > 1)
            why += QStringLiteral("; it reads as one column: separate the columns with commas, semicolons, tabs or "
                                  "full-width commas");
        return why + encodingHint(rec);
    }
    m_ignored = others;
    // The wanted columns may stand in any order: 等级,姓名,学生证号 gives the positions 1, 2, 0.
    for (int c = 0; c < 3; ++c)
        m_column[c] = position[wanted[c]];
    // Counts the ignored columns too, as each record has to have them all.
    m_expected = rec.fields.size();
    return {};
}

RecordChecks::Verdict RecordChecks::check(csv::Record &rec)
{
    // Comes back with either a refusal or a user filled in. The tests run from the shape of the
    // record to its content, and the first that fails is the one reported.
    Verdict v;
    if (!rec.error.isEmpty()) {
        v.refusal = rec.error;
        return v;
    }
    // Has to come before the fields are read: m_column holds positions from the header, and a
    // shorter record may not have them.
    if (rec.fields.size() != m_expected) {
        v.refusal = QStringLiteral("%1 (expected %2 fields, found %3)")
                        .arg(rec.fields.size() < m_expected ? QStringLiteral("missing field") : QStringLiteral("too many fields"))
                        .arg(m_expected)
                        .arg(rec.fields.size());
        return v;
    }
    QByteArray values[3];
    bool valid = true;
    for (int c = 0; c < 3 && valid; ++c) {
        values[c] = toUtf8(rec.fields[m_column[c]], valid);
        // Tested separately, because a NUL byte is valid in both encodings and would pass the
        // decoding.
        if (valid && values[c].contains('\0'))
            valid = false;
    }
    if (!valid) {
        v.refusal = QStringLiteral("invalid text in the chosen encoding (%1)").arg(m_encoding);
        return v;
    }
    // Only the name must not be empty; an empty student number is let through, and lines() has a
    // warning for such records.
    if (values[0].isEmpty()) {
        v.refusal = QStringLiteral("empty name");
        return v;
    }
    const std::optional<qint32> level = engine::parseInt32(values[2]);
    if (!level) {
        const QString text = engine::textFromUtf8(values[2]);
        const QString hint = levelHint(text);
        v.refusal = QStringLiteral("level %1 is not a 32-bit integer%2")
                        .arg(printable(text, 30), hint.isNull() ? QString() : QStringLiteral(": ") + hint);
        return v;
    }
    const NameIndex::Found seen = m_names.add(values[0], rec.line);
    if (seen.same) {
        v.refusal = QStringLiteral("name %1 appears twice in the file (first on line %2)")
                        .arg(printable(engine::textFromUtf8(values[0]), 30))
                        .arg(seen.same->line);
        return v;
    }
    const auto label = [&] { return QStringLiteral("line %1").arg(rec.line); };
    // Only accepted records are noted for warnings. This and the look-alike note have to come
    // before the values are moved into v.user below.
    m_warnings.noteRecord(values[0], QByteArrayView(values[1]), *level, label);
    if (seen.alike)
        m_warnings.noteLookAlike(values[0], rec.line, label, *seen.alike);
    v.user = {rec.line, std::move(values[0]), std::move(values[1]), *level};
    return v;
}

} // namespace admin
