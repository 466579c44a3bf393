#include "platform/db/sqltext.h"

#include <QStringList>

#include <algorithm>

namespace db::sqltext {

namespace {

enum class Tok { Word, String, QuotedId, Number, Punct };

struct Token {
    Tok type;
    qsizetype pos;
    qsizetype len;
    QString text;   // words upper-cased; strings and quoted names without their quotes
};

bool isWordChar(QChar c)
{
    return c.isLetterOrNumber() || c == u'_' || c == u'$';
}

// Splits sql into tokens, at most limit of them; blanks and comments are dropped. An
// unterminated quote runs to the end, which SQLite then reports itself.
std::vector<Token> tokenize(const QString &sql, size_t limit = size_t(-1))
{
    std::vector<Token> out;
    const qsizetype n = sql.size();
    qsizetype i = 0;
    while (i < n && out.size() < limit) {
        const QChar c = sql[i];
        if (c.isSpace()) {
            ++i;
            continue;
        }
        if (c == u'-' && i + 1 < n && sql[i + 1] == u'-') {
            while (i < n && sql[i] != u'\n')
                ++i;
            continue;
        }
        if (c == u'/' && i + 1 < n && sql[i + 1] == u'*') {
            const qsizetype end = sql.indexOf(QStringLiteral("*/"), i + 2);
            i = end < 0 ? n : end + 2;
            continue;
        }
        const qsizetype start = i;
        if (c == u'\'' || c == u'"' || c == u'`' || c == u'[') {
            const QChar close = c == u'[' ? QChar(u']') : c;
            QString body;
            ++i;
            while (i < n) {
                if (sql[i] == close) {
                    if (close != u']' && i + 1 < n && sql[i + 1] == close) {
                        body += close;
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                body += sql[i++];
            }
            out.push_back({c == u'\'' ? Tok::String : Tok::QuotedId, start, i - start, body});
            continue;
        }
        if (c.isDigit()) {
            while (i < n && (sql[i].isLetterOrNumber() || sql[i] == u'.'))
                ++i;
            out.push_back({Tok::Number, start, i - start, sql.mid(start, i - start)});
            continue;
        }
        if (isWordChar(c)) {
            while (i < n && isWordChar(sql[i]))
                ++i;
            out.push_back({Tok::Word, start, i - start, sql.mid(start, i - start).toUpper()});
            continue;
        }
        ++i;
        out.push_back({Tok::Punct, start, 1, QString(c)});
    }
    return out;
}

bool isPunct(const Token &t, char16_t c)
{
    return t.type == Tok::Punct && t.text.size() == 1 && t.text[0] == c;
}

bool isWord(const Token &t, const char *w)
{
    return t.type == Tok::Word && t.text == QLatin1String(w);
}

Statement refused(const QString &why)
{
    Statement s;
    s.kind = Kind::Refused;
    s.reason = why;
    return s;
}

// ADD [COLUMN] name type[(n[,m])]; returns false when the words do not have that form.
bool parseAddField(const std::vector<Token> &t, size_t &i, FieldDef &f, QString &why)
{
    if (i >= t.size() || !isWord(t[i], "ADD")) {
        why = QStringLiteral("expected ADD");
        return false;
    }
    ++i;
    if (i < t.size() && isWord(t[i], "COLUMN"))
        ++i;
    if (i >= t.size() || (t[i].type != Tok::Word && t[i].type != Tok::QuotedId)) {
        why = QStringLiteral("expected a field name after ADD");
        return false;
    }
    f.name = t[i].type == Tok::Word ? t[i].text : t[i].text.toUpper();
    ++i;
    if (f.name.isEmpty() || f.name.size() > 10) {
        why = QStringLiteral("a field name has 1 to 10 characters");
        return false;
    }
    if (i >= t.size() || t[i].type != Tok::Word) {
        why = QStringLiteral("expected the type of field %1").arg(f.name);
        return false;
    }
    const QString type = t[i++].text;
    std::vector<int> size;
    if (i < t.size() && isPunct(t[i], u'(')) {
        ++i;
        while (i < t.size() && t[i].type == Tok::Number) {
            bool ok = false;
            size.push_back(t[i++].text.toInt(&ok));
            if (!ok)
                break;
            if (i < t.size() && isPunct(t[i], u','))
                ++i;
        }
        if (i >= t.size() || !isPunct(t[i], u')') || size.empty() || size.size() > 2) {
            why = QStringLiteral("bad size of field %1").arg(f.name);
            return false;
        }
        ++i;
    }
    const QStringList numeric{QStringLiteral("NUMERIC"), QStringLiteral("NUMBER"), QStringLiteral("DECIMAL"),
                              QStringLiteral("N")};
    const QStringList character{QStringLiteral("CHAR"), QStringLiteral("CHARACTER"), QStringLiteral("VARCHAR"),
                                QStringLiteral("C")};
    if (numeric.contains(type)) {
        f.type = 'N';
        f.width = size.empty() ? 10 : size[0];
        f.decimals = size.size() > 1 ? size[1] : 0;
        if (f.width < 1 || f.width > 20 || f.decimals < 0 || f.decimals >= f.width) {
            why = QStringLiteral("bad size of numeric field %1").arg(f.name);
            return false;
        }
    } else if (character.contains(type)) {
        f.type = 'C';
        f.width = size.empty() ? 1 : size[0];
        if (size.size() > 1 || f.width < 1 || f.width > 254) {
            why = QStringLiteral("bad size of character field %1").arg(f.name);
            return false;
        }
    } else if ((type == u"LOGICAL" || type == u"BOOLEAN" || type == u"L") && size.empty()) {
        f.type = 'L';
        f.width = 1;
    } else if ((type == u"DATE" || type == u"D") && size.empty()) {
        f.type = 'D';
        f.width = 8;
    } else {
        why = QStringLiteral("type %1 of field %2 is not supported").arg(type, f.name);
        return false;
    }
    return true;
}

Statement classifyAlter(const std::vector<Token> &t)
{
    // ALTER TABLE name ADD ... [, ADD ...] [;]
    if (t.size() < 3 || !isWord(t[1], "TABLE"))
        return refused(QStringLiteral("only ALTER TABLE ... ADD field type(size) is supported"));
    if (t[2].type != Tok::Word && t[2].type != Tok::String && t[2].type != Tok::QuotedId)
        return refused(QStringLiteral("ALTER TABLE needs a table name"));
    Statement s;
    s.kind = Kind::AddFields;
    s.table = t[2].text; // the caller puts back the spelling of a bare word
    size_t i = 3;
    for (;;) {
        FieldDef f;
        QString why;
        if (!parseAddField(t, i, f, why))
            return refused(QStringLiteral("only ALTER TABLE ... ADD field type(size) is supported: ") + why);
        s.fields.push_back(f);
        if (i < t.size() && isPunct(t[i], u',')) {
            ++i;
            continue;
        }
        break;
    }
    while (i < t.size() && isPunct(t[i], u';'))
        ++i;
    if (i != t.size())
        return refused(QStringLiteral("only ALTER TABLE ... ADD field type(size) is supported"));
    return s;
}

} // namespace

Statement classify(const QString &sql)
{
    // The first keyword decides; only ALTER is read to its end.
    std::vector<Token> t = tokenize(sql, 16);
    const auto lead = std::find_if(t.begin(), t.end(), [](const Token &k) { return !isPunct(k, u';'); });
    if (lead == t.end() ? t.size() == 16 : isWord(*lead, "ALTER"))
        t = tokenize(sql);
    size_t first = 0;
    while (first < t.size() && isPunct(t[first], u';'))
        ++first;
    if (first == t.size())
        return {};
    const Token &k = t[first];
    if (k.type == Tok::Punct && k.text == u"(") {
        Statement s;
        s.kind = Kind::Select;
        return s;
    }
    if (k.type != Tok::Word)
        return refused(QStringLiteral("a statement begins with a keyword"));
    Statement s;
    if (k.text == u"SELECT" || k.text == u"VALUES" || k.text == u"WITH") {
        s.kind = Kind::Select;
        return s;
    }
    if (k.text == u"INSERT" || k.text == u"UPDATE" || k.text == u"DELETE" || k.text == u"REPLACE") {
        s.kind = Kind::Modify;
        return s;
    }
    if (k.text == u"ALTER") {
        const std::vector<Token> rest(t.begin() + qsizetype(first), t.end());
        Statement a = classifyAlter(rest);
        if (a.kind == Kind::AddFields) {
            // keep the table name as written
            const Token &nameTok = rest[2];
            a.table = nameTok.type == Tok::Word ? sql.mid(nameTok.pos, nameTok.len) : nameTok.text;
        }
        return a;
    }
    return refused(QStringLiteral("%1 statements are not supported on the tables; only SELECT, INSERT, "
                                  "UPDATE, DELETE and ALTER TABLE ... ADD run here")
                       .arg(k.text));
}

QString keepJoinOrder(const QString &sql)
{
    if (!sql.contains(u','))
        return sql;
    const std::vector<Token> t = tokenize(sql);
    // One entry per open parenthesis level: whether that level is inside a FROM list.
    std::vector<bool> inFrom{false};
    std::vector<qsizetype> commas;
    for (const Token &tok : t) {
        if (isPunct(tok, u'(')) {
            inFrom.push_back(false);
            continue;
        }
        if (isPunct(tok, u')')) {
            if (inFrom.size() > 1)
                inFrom.pop_back();
            continue;
        }
        if (tok.type == Tok::Word) {
            static const QStringList ends{
                QStringLiteral("WHERE"), QStringLiteral("GROUP"), QStringLiteral("HAVING"),
                QStringLiteral("ORDER"), QStringLiteral("LIMIT"), QStringLiteral("UNION"),
                QStringLiteral("EXCEPT"), QStringLiteral("INTERSECT"), QStringLiteral("WINDOW"),
                QStringLiteral("ON"), QStringLiteral("USING"), QStringLiteral("SET"),
                QStringLiteral("RETURNING"), QStringLiteral("SELECT"), QStringLiteral("VALUES")};
            if (tok.text == u"FROM")
                inFrom.back() = true;
            else if (ends.contains(tok.text))
                inFrom.back() = false;
            continue;
        }
        if (isPunct(tok, u',') && inFrom.back())
            commas.push_back(tok.pos);
    }
    if (commas.empty())
        return sql;
    QString out = sql;
    for (auto it = commas.rbegin(); it != commas.rend(); ++it)
        out.replace(*it, 1, QStringLiteral(" CROSS JOIN "));
    return out;
}

QString quoteIdentifier(const QString &name)
{
    QString q = name;
    q.replace(u'"', QStringLiteral("\"\""));
    return u'"' + q + u'"';
}

} // namespace db::sqltext
