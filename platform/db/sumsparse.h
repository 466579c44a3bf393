#pragma once
// Inside of the sums (sqlsums.h): the reader of a summation text. It takes only the tokens and
// the shape it is sure of; anything else reads as nothing, which hands the text to SQLite.

#include <QString>
#include <QStringView>

#include <optional>
#include <string>
#include <vector>

namespace db::sqlsums {

enum class Op { Eq, Ne, Lt, Le, Gt, Ge };

struct Atom {
    QStringView field;
    Op op = Op::Eq;
    bool text = false;   // a quoted literal, else a whole number
    std::string bytes;
    qint64 number = 0;
    int col = -1;        // the field's index, once the table is known
};

// And/Or over children, or one atom. Brackets leave no trace: an And inside an And is merged.
struct Node {
    enum Kind { And, Or, Leaf } kind = Leaf;
    int atom = -1;
    std::vector<int> kids;
};

struct Parsed {
    QString table;
    QStringView sumField;
    QString column;
    std::vector<Atom> atoms;
    std::vector<Node> nodes;
    int root = -1; // -1: no WHERE
};

// The text's parts when it is of the form
//     SELECT SUM(f) [AS] name FROM '<table>' [WHERE <AND, OR and brackets of "field op literal">] [;]
// The views point into text, which must outlive the answer.
std::optional<Parsed> parseText(QStringView text);

} // namespace db::sqlsums
