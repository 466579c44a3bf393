/*
 * Reads a summation text into a Parsed, or into nothing when it falls outside what is taken. A
 * lexer yields tokens of a narrow ASCII subset of SQLite's, and a recursive-descent parser checks
 * the shape SELECT SUM(field) [AS name] FROM 'table' [WHERE ...] over them. The parser keeps one
 * lookahead token and advances only once a check holds. Atoms and And/Or nodes go into flat
 * vectors and refer to each other by index. Views in the result point into the input text.
 */
#include "platform/db/sumsparse.h"

#include <sqlite3.h>

#include <limits>

namespace db::sqlsums {

namespace {

struct Token {
    enum Kind { End, Ident, String, Integer, Punct, Bad } kind = End;
    qsizetype begin = 0;
    qsizetype end = 0;
    QStringView text;  // Ident, Punct
    // Doubled quotes inside the literal are already reduced to one here.
    std::string bytes; // String: the value (ASCII only)
    qint64 number = 0; // Integer
};

bool isSpace(char16_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool isIdentStart(char16_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool isIdentPart(char16_t c)
{
    return isIdentStart(c) || (c >= '0' && c <= '9');
}

// SQLite's tokens that this reader takes; anything else (comments, other quotes, parameters,
// non-ASCII names, reals, hex numbers) is Bad, which hands the text to SQLite.
class Lexer {
public:
    explicit Lexer(QStringView s) : s_(s) {}

    Token next()
    {
        while (i_ < s_.size() && isSpace(s_[i_].unicode()))
            ++i_;
        Token t;
        t.begin = i_;
        if (i_ >= s_.size())
            return t;
        const char16_t c = s_[i_].unicode();
        if (isIdentStart(c)) {
            while (i_ < s_.size() && isIdentPart(s_[i_].unicode()))
                ++i_;
            // A name running into '$', a digit-less tail such as "ab$", or non-ASCII is Bad, since
            // SQLite would read those characters as part of it.
            t.kind = follows() ? Token::Bad : Token::Ident;
        } else if (c >= '0' && c <= '9') {
            quint64 v = 0;
            while (i_ < s_.size() && s_[i_] >= u'0' && s_[i_] <= u'9') {
                v = v * 10 + (s_[i_].unicode() - '0');
                if (v > quint64(std::numeric_limits<qint64>::max()))
                    return bad(t);
                ++i_;
            }
            t.number = qint64(v);
            // "1.5" and "12ab" are Bad: reals and suffixed numbers are left to SQLite.
            t.kind = follows() || (i_ < s_.size() && s_[i_] == u'.') ? Token::Bad : Token::Integer;
        } else if (c == '\'') {
            t.kind = Token::String;
            for (++i_;; ++i_) {
                if (i_ >= s_.size())
                    return bad(t);
                const char16_t x = s_[i_].unicode();
                if (x == '\'') {
                    // A doubled quote stands for one: in 'it''s' the first quote is skipped, and
                    // the second is kept as a character below.
                    if (i_ + 1 < s_.size() && s_[i_ + 1] == u'\'') {
                        ++i_;
                    } else {
                        ++i_;
                        break;
                    }
                }
                // NUL and non-ASCII characters make the whole literal Bad, so bytes holds ASCII
                // only.
                if (x == 0 || x >= 0x80)
                    return bad(t);
                t.bytes.push_back(char(x));
            }
        } else {
            // two-character operators first, then one-character ones
            const char16_t d = i_ + 1 < s_.size() ? s_[i_ + 1].unicode() : 0;
            // The pairs ==, <>, <=, != and >= are taken whole; a lone '!' falls to the Bad branch.
            const bool pair = (c == '=' && d == '=') || (c == '<' && (d == '>' || d == '='))
                              || (c == '!' && d == '=') || (c == '>' && d == '=');
            if (pair)
                i_ += 2;
            else if (c == '(' || c == ')' || c == ';' || c == '=' || c == '<' || c == '>')
                i_ += 1;
            else
                return bad(t);
            t.kind = Token::Punct;
        }
        t.end = i_;
        t.text = s_.mid(t.begin, t.end - t.begin);
        return t;
    }

private:
    // A name or number that runs on into characters SQLite reads as part of it.
    bool follows() const
    {
        if (i_ >= s_.size())
            return false;
        const char16_t c = s_[i_].unicode();
        return isIdentPart(c) || c == '$' || c >= 0x80;
    }
    Token bad(Token &t)
    {
        t.kind = Token::Bad;
        return t;
    }

    QStringView s_;
    qsizetype i_ = 0;
};

// word: upper-case letters only.
bool isWord(const Token &t, const char *word)
{
    if (t.kind != Token::Ident)
        return false;
    qsizetype i = 0;
    for (; word[i]; ++i) {
        // Clearing bit 0x20 folds lower-case ASCII letters onto the upper-case word, so "from"
        // matches "FROM".
        if (i >= t.text.size() || (t.text[i].unicode() & ~char16_t(0x20)) != char16_t(word[i]))
            return false;
    }
    // The lengths must match too, so "SUMS" is not "SUM".
    return i == t.text.size();
}

bool isPunct(const Token &t, char c)
{
    return t.kind == Token::Punct && t.text.size() == 1 && t.text[0] == QLatin1Char(c);
}

bool isKeyword(QStringView ident)
{
    char b[32]; // longer than any keyword
    // A name longer than the buffer is taken as no keyword.
    if (ident.size() > qsizetype(sizeof b))
        return false;
    for (qsizetype i = 0; i < ident.size(); ++i)
        b[i] = char(ident[i].unicode()); // ASCII: the lexer took nothing else
    // SQLite's own keyword list decides, so a field or alias named like a keyword is refused by
    // the callers.
    return sqlite3_keyword_check(b, int(ident.size())) != 0;
}

class Parser {
public:
    explicit Parser(QStringView s) : lex_(s), s_(s) { t_ = lex_.next(); }

    std::optional<Parsed> parse()
    {
        Parsed p;
        // SUM is checked without being consumed, so its start is still known for the default
        // column name.
        if (!take("SELECT") || !isWord(t_, "SUM"))
            return std::nullopt;
        const qsizetype sumBegin = t_.begin;
        advance();
        if (!takePunct('(') || t_.kind != Token::Ident || isKeyword(t_.text))
            return std::nullopt;
        p.sumField = t_.text;
        advance();
        if (!isPunct(t_, ')'))
            return std::nullopt;
        // With no alias, the column is named by the text as written from SUM through ')', e.g.
        // "sum( Amt )" with its spaces.
        p.column = s_.mid(sumBegin, t_.end - sumBegin).toString();
        advance();
        const bool as = take("AS");
        // An alias is optional; AS followed directly by FROM is refused.
        if (!isWord(t_, "FROM")) {
            if (t_.kind != Token::Ident || isKeyword(t_.text))
                return std::nullopt;
            p.column = t_.text.toString();
            advance();
        } else if (as) {
            return std::nullopt;
        }
        // The table must be a quoted literal, not a bare name.
        if (!take("FROM") || t_.kind != Token::String)
            return std::nullopt;
        p.table = QString::fromLatin1(t_.bytes.data(), qsizetype(t_.bytes.size()));
        advance();
        if (take("WHERE")) {
            p.root = orExpr(p);
            if (p.root < 0)
                return std::nullopt;
        }
        // Any number of trailing semicolons may follow; anything else after them refuses the text.
        while (isPunct(t_, ';'))
            advance();
        if (t_.kind != Token::End)
            return std::nullopt;
        return p;
    }

private:
    void advance() { t_ = lex_.next(); }
    bool take(const char *word)
    {
        if (!isWord(t_, word))
            return false;
        advance();
        return true;
    }
    bool takePunct(char p)
    {
        if (!isPunct(t_, p))
            return false;
        advance();
        return true;
    }

    // Parts joined by a word: one part stands alone, several make a node, taking in the parts
    // of the same kind (brackets leave no trace).
    template <class Part>
    int joined(Parsed &p, Node::Kind kind, const char *word, Part part)
    {
        // "a=1 AND (b=2 AND c=3)" gives one And with three leaf kids, because a bracketed child of
        // the same kind gives its kids instead of itself.
        const int first = part();
        if (first < 0 || !isWord(t_, word))
            return first;
        Node n;
        n.kind = kind;
        for (int k = first;;) {
            const Node &child = p.nodes[size_t(k)];
            if (child.kind == kind)
                n.kids.insert(n.kids.end(), child.kids.begin(), child.kids.end());
            else
                n.kids.push_back(k);
            if (!take(word))
                break;
            // A word with no valid part after it refuses the whole condition.
            if ((k = part()) < 0)
                return -1;
        }
        p.nodes.push_back(std::move(n));
        return int(p.nodes.size() - 1);
    }

    int orExpr(Parsed &p)
    {
        return joined(p, Node::Or, "OR", [&] { return andExpr(p); });
    }

    int andExpr(Parsed &p)
    {
        return joined(p, Node::And, "AND", [&] { return primary(p); });
    }

    int primary(Parsed &p)
    {
        // More than 64 nested brackets refuse the text; depth_ is decremented on every path out.
        if (++depth_ > 64)
            return -1;
        int k = -1;
        if (takePunct('(')) {
            k = orExpr(p);
            if (k >= 0 && !takePunct(')'))
                k = -1;
        } else {
            k = atom(p);
        }
        --depth_;
        return k;
    }

    int atom(Parsed &p)
    {
        // The left side must be a field name that is not a keyword.
        if (t_.kind != Token::Ident || isKeyword(t_.text))
            return -1;
        Atom a;
        a.field = t_.text;
        advance();
        if (t_.kind != Token::Punct)
            return -1;
        // '<' alone is Lt, "<>" is Ne and "<=" is Le; ';', '(' and ')' reach the final else and
        // refuse.
        const char16_t c = t_.text[0].unicode(), d = t_.text.size() > 1 ? t_.text[1].unicode() : 0;
        if (c == '=' || (c == '!' && d == '='))
            a.op = c == '=' ? Op::Eq : Op::Ne;
        else if (c == '<')
            a.op = d == '>' ? Op::Ne : (d == '=' ? Op::Le : Op::Lt);
        else if (c == '>')
            a.op = d == '=' ? Op::Ge : Op::Gt;
        else
            return -1;
        advance();
        // Only a literal may stand on the right, never another field.
        if (t_.kind == Token::String) {
            a.text = true;
            a.bytes = std::move(t_.bytes);
        } else if (t_.kind == Token::Integer) {
            a.number = t_.number;
        } else {
            return -1;
        }
        advance();
        p.atoms.push_back(std::move(a));
        Node n;
        // The node keeps its default kind, Leaf, and points at the atom just added.
        n.atom = int(p.atoms.size() - 1);
        p.nodes.push_back(std::move(n));
        return int(p.nodes.size() - 1);
    }

    Lexer lex_;
    QStringView s_;
    Token t_;
    int depth_ = 0;
};

} // namespace

std::optional<Parsed> parseText(QStringView text)
{
    return Parser(text).parse();
}

} // namespace db::sqlsums
