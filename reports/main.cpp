#include "reports/app/mainform.h"

#include "common/functions.h"
#include "platform/instance/instance.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Ovimetra"));

    // A second copy ends at once; a lock that cannot be had says why.
    instance::SingleInstance single(QStringLiteral("Ovimetra"));
    if (const instance::Acquire held = single.acquire(); held != instance::Acquire::Held) {
        if (held == instance::Acquire::Failed)
            std::fprintf(stderr, "Ovimetra: %s\n", qPrintable(single.error()));
        return held == instance::Acquire::Failed ? 1 : 0;
    }

    reports::TMainForm form;
    common::setMainWindow(&form);
    form.show();
    return app.exec();
}
