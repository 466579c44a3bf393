#include "reports/app/mainform.h"

#include "common/functions.h"
#include "platform/instance/instance.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Ovimetra"));

    // A second copy ends at once.
    instance::SingleInstance single(QStringLiteral("Ovimetra"));
    if (!single.acquire())
        return 0;

    reports::TMainForm form;
    common::setMainWindow(&form);
    form.show();
    return app.exec();
}
