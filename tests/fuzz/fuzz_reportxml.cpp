// libFuzzer target for report.xml, a file users edit by hand: loaded as the reports program
// loads it, every definition listed and read.
#include "reports/app/reportfile.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("report.xml"));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        f.write(reinterpret_cast<const char *>(data), qsizetype(size));
    }
    try {
        reports::ReportFile file(path);
        file.load();
        for (int kind = 1; kind <= 4; ++kind)
            (void)file.names(kind);
        for (const auto &entry : file.entries()) {
            try {
                (void)file.read(entry.name);
            } catch (const reports::ReportFileError &) {
            }
        }
    } catch (const reports::ReportFileError &) {
    }
    return 0;
}
