#include "tools/sample-db/sampledb.h"

#include "common/tables.h"

#include <QDir>

namespace sample {

void createSampleDatabase(const QString &dir, int comPort)
{
    QDir().mkpath(dir);
    for (const tables::Layout *l : {&tables::spCount(), &tables::spDoor(), &tables::spArea()})
        tables::createTable(dir, *l);

    using db::Value;
    {
        db::Table t = tables::openDirectoryTable(dir, tables::spArea());
        const struct {
            const char *number, *name;
        } halls[] = {{"01", "Вестибюль"}, {"02", "Выставочный зал"}, {"03", "Лекторий"},
                     {"99", "Включение контроллеров"}};
        for (const auto &h : halls)
            t.appendRow({Value(QString::fromUtf8(h.number)), Value(QString::fromUtf8(h.name)),
                         Value(QStringLiteral("00:00")), Value(true), Value(false)});
    }
    {
        db::Table t = tables::openDirectoryTable(dir, tables::spCount());
        t.appendRow({Value("01"), Value(QStringLiteral("Вход в выставочный зал")), Value("000001"), Value(comPort),
                     Value(false)});
        t.appendRow({Value("02"), Value(QStringLiteral("Вход в лекторий")), Value("000002"), Value(comPort),
                     Value(false)});
    }
    {
        db::Table t = tables::openDirectoryTable(dir, tables::spDoor());
        const struct {
            const char *count, *door, *name, *area1, *area2;
        } doors[] = {{"01", "1", "Главный вход", "01", "02"},
                     {"01", "2", "Боковой вход", "01", "02"},
                     {"02", "1", "Из вестибюля", "01", "03"},
                     {"02", "2", "Из выставочного зала", "02", "03"}};
        for (const auto &d : doors)
            t.appendRow({Value(d.count), Value(d.door), Value(QString::fromUtf8(d.name)), Value(d.area1),
                         Value(d.area2), Value(0), Value(60), Value(QStringLiteral("00:00")), Value(true),
                         Value(false), Value(0), Value(0), Value(2), Value(3), Value(128), Value(128), Value(0),
                         Value(0)});
    }
}

} // namespace sample
