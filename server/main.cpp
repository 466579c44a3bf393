#include "server/core/mainform.h"

#include "common/functions.h"
#include "platform/instance/instance.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ServerOvimetra"));

    // A second copy ends at once.
    instance::SingleInstance single(QStringLiteral("ServerOvimetra"));
    if (!single.acquire())
        return 0;

    server::TMainForm form;
    common::setMainWindow(&form);
    form.show();
    return app.exec();
}
