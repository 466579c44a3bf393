// libFuzzer target for report.xml, a file users edit by hand: loaded as the reports program
// loads it, every definition listed and read. Then an append, a rename and a removal, each saved
// on its own copy of the input: a save either writes a file in which a fresh reading finds the
// change and every other definition as it was, or it writes nothing.
#include "reports/app/reportfile.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

struct Seen {
    QString name;
    int kind = 0;
    std::optional<reports::Report> report;
    bool refused = false;
    bool placeOnly = false;   // compared by place and kind alone
};

// Every definition in file order, each as read() gives it. Throws ReportFileError when the file
// does not read.
std::vector<Seen> look(const QString &path)
{
    reports::ReportFile file(path);
    file.load();
    for (int kind = 1; kind <= 4; ++kind)
        (void)file.names(kind);
    std::vector<Seen> seen;
    for (const auto &entry : file.entries()) {
        Seen s{entry.name, entry.kind, std::nullopt, false, false};
        try {
            s.report = file.read(entry.name);
        } catch (const reports::ReportFileError &) {
            s.refused = true;
        }
        seen.push_back(s);
    }
    return seen;
}

bool put(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QByteArray get(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

[[noreturn]] void broken(const char *what, const QByteArray &written)
{
    std::fprintf(stderr, "report.xml save broke the file: %s\n--- written:\n%s\n", what, written.constData());
    std::abort();
}

// A name that appeared more than once read as its first definition, whichever was meant: only
// its place and kind are compared.
bool same(const std::vector<Seen> &before, const std::vector<Seen> &expected, const std::vector<Seen> &found)
{
    if (expected.size() != found.size())
        return false;
    for (size_t i = 0; i < expected.size(); ++i) {
        const Seen &a = expected[i], &b = found[i];
        if (a.name != b.name || a.kind != b.kind)
            return false;
        const auto count = std::count_if(before.begin(), before.end(), [&](const Seen &s) { return s.name == a.name; });
        if (count <= 1 && !a.placeOnly && (a.refused != b.refused || a.report != b.report))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    static int serial = 0;
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    // A new name each time: no reading this process keeps stands for another input.
    const auto fresh = [&] { return dir.filePath(QStringLiteral("report%1.xml").arg(++serial)); };
    const QString path = fresh();
    if (!put(path, input))
        return 0;
    std::vector<Seen> before;
    try {
        before = look(path);
    } catch (const reports::ReportFileError &) {
        QFile::remove(path);
        return 0;
    }
    QFile::remove(path);

    reports::Report added;
    added.name = QStringLiteral("Новый ✓ <&'\">").remove(u'&');
    added.type = 3;
    added.doorArea = QStringList{QStringLiteral("01:1: Вход >")};
    const QString newName = QStringLiteral("Переименован ✓");
    for (int op = 0; op < 3; ++op) {
        if (op > 0 && before.empty())
            break;
        const QString copy = fresh();
        if (!put(copy, input))
            return 0;
        std::vector<Seen> expected = before;
        try {
            reports::ReportFile file(copy);
            file.load();
            if (op == 0) {
                file.append(added);
                expected.push_back({added.name, added.type, added, false, false});
            }
            else if (op == 1) {
                const QString target = before.front().name;
                file.rename(target, newName);
                Seen &s = *std::find_if(expected.begin(), expected.end(), [&](const Seen &e) { return e.name == target; });
                s.name = newName;
                // A definition refused for its name (too long, say) may read under the new one.
                s.placeOnly = s.refused;
                if (s.report)
                    s.report->name = newName;
            }
            else {
                const QString target = before.back().name;
                file.remove(target);
                expected.erase(std::find_if(expected.begin(), expected.end(), [&](const Seen &e) { return e.name == target; }));
            }
            file.save();
        } catch (const reports::ReportFileError &) {
            // Refused: nothing written.
            if (get(copy) != input)
                broken("a refused save changed the file", get(copy));
            QFile::remove(copy);
            continue;
        }
        const QByteArray written = get(copy);
        QFile::remove(copy);
        const QString reread = fresh();
        put(reread, written);
        try {
            if (!same(before, expected, look(reread)))
                broken("the definitions read back differ", written);
        } catch (const reports::ReportFileError &) {
            broken("the written file does not read", written);
        }
        QFile::remove(reread);
    }
    return 0;
}
