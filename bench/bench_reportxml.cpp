// The reports program's menus over a report.xml of 160,000 saved definitions (about 100 MB, laid
// out with line breaks and indentation): the first opening reads the file, every later one
// reuses that reading while the file is unchanged. Beside them: a definition opened from the
// menu, a save of a new one and the opening after it, and the floor of a plain read of the
// file's bytes. Goals: each opening after the first under 0.2 s, the program under 500 MB.
//
//     bench_reportxml [definitions]

#include "platform/db/aliases.h"
#include "platform/text/cp1251.h"
#include "reports/app/mainform.h"
#include "reports/app/reportfile.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double seconds(QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e9;
}

double minOf(std::vector<double> v)
{
    return *std::min_element(v.begin(), v.end());
}

double medianOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long peakRssMb()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

long rssMb()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> parts = f.readAll().split(' ');
    return parts.size() > 1 ? parts[1].toLong() * 4096 / (1024 * 1024) : -1;
}

// One definition as the earlier writer laid it out: two spaces a level, CR LF.
QByteArray definition(int i)
{
    const int kind = i % 4 + 1;
    QString s = QStringLiteral("  <report name=\"Отчет номер %1\">\r\n    <type>%2</type>\r\n"
                               "    <nullValue>True</nullValue>\r\n")
                    .arg(i)
                    .arg(kind);
    const auto group = [&](const char *tag, const QStringList &values) {
        s += QStringLiteral("    <%1>\r\n      <razd>False</razd>\r\n").arg(QLatin1String(tag));
        for (const QString &v : values)
            s += QStringLiteral("      <value>%1</value>\r\n").arg(v);
        s += QStringLiteral("    </%1>\r\n").arg(QLatin1String(tag));
    };
    if (kind <= 2) {
        group("periods", {QStringLiteral("01.2024-12.2024")});
    }
    else {
        s += QStringLiteral("    <nowPeriod>True</nowPeriod>\r\n");
        for (const char *last : {"lastM", "lastD", "lastT"})
            s += QStringLiteral("    <%1>\r\n      <razd>False</razd>\r\n      <value>3</value>\r\n      "
                                "<empty>%2</empty>\r\n    </%1>\r\n")
                     .arg(QLatin1String(last), last[4] == 'M' ? QStringLiteral("True") : QStringLiteral("False"));
    }
    const bool doors = kind == 1 || kind == 3;
    group("door_area", doors ? QStringList{QStringLiteral("01:1: Главный вход &gt;"), QStringLiteral("01:2: Склад &lt;")}
                             : QStringList{QStringLiteral("02: Выставочный зал &gt;")});
    group("weekdays", {QStringLiteral("1-5"), QStringLiteral("7")});
    group("days", {QStringLiteral("1-15")});
    group("times", {QStringLiteral("09:00-12:59"), QStringLiteral("18:00-20:59")});
    s += QStringLiteral("  </report>\r\n");
    return text::toCp1251(s);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 160000;
    QTemporaryDir program, work, base;
    qputenv("OVIMETRA_ALIASES", base.filePath(QStringLiteral("aliases.ini")).toLocal8Bit());
    QDir().mkpath(base.filePath(QStringLiteral("db")));
    db::AliasRegistry().setDirectory(QStringLiteral("Ovimetra"), base.filePath(QStringLiteral("db")));
    QDir().mkpath(program.filePath(QStringLiteral("Languages")));
    for (const char *name : {"Rus_rpt.ini", "Eng_rpt.ini"})
        QFile::copy(QStringLiteral(OVI_REPORT_LANGUAGES "/") + QLatin1String(name),
                    program.filePath(QStringLiteral("Languages/") + QLatin1String(name)));

    const QString path = work.filePath(QStringLiteral("report.xml"));
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("<?xml version=\"1.0\" encoding=\"windows-1251\" standalone=\"yes\" ?>\r\n<reports>\r\n");
        for (int i = 0; i < count; ++i)
            f.write(definition(i));
        f.write("</reports>\r\n");
    }
    const qint64 size = QFileInfo(path).size();
    // A file changed moments ago may change again unseen: it is kept only once left alone.
    QThread::msleep(2100);

    QApplication app(argc, argv);
    reports::ReportsEnvironment env;
    env.programDir = program.path();
    env.reportDir = work.path();
    env.workArea = [] { return QRect(0, 0, 1280, 1024); };
    int opened = 0;
    env.openMaster = [&](int, const std::optional<reports::Report> &saved) { opened += saved.has_value(); };
    reports::TMainForm form(env);
    const long startRss = rssMb();

    // The floor: a plain read of the file's bytes.
    std::vector<double> floor;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer t;
        t.start();
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        qint64 got = 0;
        while (true) {
            const QByteArray chunk = f.read(1 << 20);
            if (chunk.isEmpty())
                break;
            got += chunk.size();
        }
        floor.push_back(seconds(t));
        if (got != size)
            return 1;
    }

    // The file read as a stream alone: a copy made just before is never kept, so each load
    // reads it whole.
    std::vector<double> parse;
    for (int run = 0; run < 5; ++run) {
        const QString copy = work.filePath(QStringLiteral("copy%1.xml").arg(run));
        QFile::copy(path, copy);
        QElapsedTimer t;
        t.start();
        reports::ReportFile file(copy);
        file.load();
        parse.push_back(seconds(t));
        if (file.entries().size() != size_t(count))
            return 1;
        QFile::remove(copy);
    }
    const long afterParse = peakRssMb();

    const auto openBoth = [&] {
        QElapsedTimer t;
        t.start();
        form.pm1Popup();
        form.pm2Popup();
        return seconds(t);
    };
    const double first = openBoth();
    const long afterFirst = rssMb();
    std::vector<double> later;
    for (int run = 0; run < 7; ++run)
        later.push_back(openBoth());
    qsizetype items = 0;
    for (int kind = 1; kind <= 4; ++kind)
        items += form.SavedMenu(kind)->actions().size();

    // A definition opened from the menu of saved reports: its own bytes are read.
    std::vector<double> openOne;
    for (int run = 0; run < 5; ++run) {
        QAction *item = form.SavedMenu(run % 4 + 1)->actions().at(qsizetype(count / 8 * run / 5));
        QElapsedTimer t;
        t.start();
        form.ReportItemClick(item);
        openOne.push_back(seconds(t));
    }

    // A new definition saved as a master saves it, then the next opening of the menus.
    std::vector<double> saves, afterSave;
    for (int run = 0; run < 5; ++run) {
        reports::Report r;
        r.name = QStringLiteral("Новый %1").arg(run);
        r.type = 3;
        r.doorArea = QStringList{QStringLiteral("01:1: Главный вход >")};
        QElapsedTimer t;
        t.start();
        reports::ReportFile file(path);
        file.open();
        if (file.nameInUse(r.name))
            return 1;
        file.append(r);
        file.save();
        saves.push_back(seconds(t));
        afterSave.push_back(openBoth());
    }
    std::vector<double> settledAgain;
    QThread::msleep(2100);
    for (int run = 0; run < 5; ++run)
        settledAgain.push_back(openBoth());

    std::printf("report.xml: %d definitions, %.1f MB; %lld menu items\n", count, double(size) / 1e6,
                static_cast<long long>(items));
    std::printf("floor, plain read of the file's bytes: min %.3f s, median %.3f s (%.0f MB/s)\n", minOf(floor),
                medianOf(floor), double(size) / 1e6 / minOf(floor));
    std::printf("the file read as a stream alone: min %.3f s, median %.3f s (%.1f x the floor), peak %ld MB by then\n",
                minOf(parse), medianOf(parse), minOf(parse) / minOf(floor), afterParse);
    std::printf("first menu opening (reads the file, builds the items): %.3f s (%.1f x the floor)\n", first,
                first / minOf(floor));
    std::printf("later menu openings, unchanged file: min %.3f ms, median %.3f ms (%.4f x the floor; goal < 0.2 s)\n",
                minOf(later) * 1e3, medianOf(later) * 1e3, minOf(later) / minOf(floor));
    std::printf("a saved definition opened from the menu: min %.3f ms, median %.3f ms (%d opened)\n",
                minOf(openOne) * 1e3, medianOf(openOne) * 1e3, opened);
    std::printf("a new definition saved: min %.3f s, median %.3f s (%.1f x the floor)\n", minOf(saves),
                medianOf(saves), minOf(saves) / minOf(floor));
    std::printf("menu opening right after a save (the written bytes checked, one item added): min %.3f s, median %.3f s\n",
                minOf(afterSave), medianOf(afterSave));
    std::printf("menu opening once the saved file has settled: min %.3f ms, median %.3f ms\n",
                minOf(settledAgain) * 1e3, medianOf(settledAgain) * 1e3);
    std::printf("memory: %ld MB before the menus, %ld MB after the first opening, %ld MB now, peak %ld MB (goal < 500 MB)\n",
                startRss, afterFirst, rssMb(), peakRssMb());
    const bool ok = std::max(medianOf(later), medianOf(afterSave)) < 0.2 && peakRssMb() < 500 && opened == 5;
    std::printf("%s\n", ok ? "goals met" : "GOALS MISSED");
    return 0;
}
